#pragma once

#include <map>
#include <string>

#include "tavrel/providers/base.hpp"
#include "tavrel/providers/chat_client.hpp"

namespace tavrel::providers {

// The model provider of the system, in cloud mode (the maker's service, fixed model name, login
// token as key, retries with backoff) or custom mode (the user's own API, routed by model name,
// errors mapped to configuration hints).
class CompletionProvider : public LLMProvider {
 public:
  // Cloud mode.
  CompletionProvider();
  // Custom mode from {"api_base", "api_key", "model"}; missing members are empty ("gpt-3.5-turbo"
  // for the model).
  explicit CompletionProvider(const Json& custom);

  awaitable<LLMResponse> chat(Json messages, ChatOptions options) override;
  std::string get_default_model() const override { return default_model; }

  std::string _resolve_model(const std::string& model) const;
  // The request as `chat` would send it.
  ChatRequest _prepare(Json messages, const ChatOptions& options) const;

  std::string default_model;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  bool cloud_mode = true;
  // Scales retry sleeps (tests shorten them; 1.0 in the program).
  double retry_delay_scale = 1.0;
};

// "{cloud API base}/v1".
std::string cloud_base_url();

// Error classes of a failure text (patterns compared in lower case as substrings).
bool is_context_overflow(std::string_view error_text);
// "rate_limit", "server_error" or "" (not retryable).
std::string classify_error(std::string_view error_text);
// The user-facing text after the "[TAVREL]" marker on its line, or nullopt without a marker.
std::optional<std::string> parse_tavrel_marker(std::string_view error_text);
// The custom-mode user message for a failure text.
std::string custom_error_message(std::string_view error_text);
// Parses an OpenAI-shaped answer.
LLMResponse parse_response(const Json& answer);

}  // namespace tavrel::providers
