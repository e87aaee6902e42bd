#pragma once

// Our chat-completion client: speaks the OpenAI-compatible protocol (and through it every provider
// that offers such an endpoint) and Anthropic's Messages protocol, chosen by the route prefix of the
// model name ("openai/gpt-4o", "deepseek/deepseek-chat", "anthropic/claude-...").
//
// Failures are thrown as ChatClientError whose text starts with "tavrel_llm." followed by a class
// word, the HTTP status when there was one ("status_code: 429"), the provider and the service's own
// message, e.g.
//   tavrel_llm.RateLimitError: status_code: 429, OpenAIException - Rate limit reached
//   tavrel_llm.APIConnectionError: DeepseekException - Connection error: Failed to connect ...
// so that callers can classify them by substring.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::providers {

inline constexpr const char* CHAT_CLIENT_PREFIX = "tavrel_llm.";

struct ChatClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChatRequest {
  std::string model;  // with its route prefix when it has one
  json::Json messages = json::Json::array();
  int64_t max_tokens = 4096;
  double temperature = 0.7;
  std::optional<json::Json> tools;
  std::optional<std::string> tool_choice;
  std::string api_key;   // empty: none
  std::string api_base;  // empty: the provider's default
  std::vector<std::pair<std::string, std::string>> extra_headers;
  json::Json extra_body = json::Json::object();  // merged into the top level of the body
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Asks for the answer as an event stream ("stream": true), unless this endpoint refused that
  // before. A service that answers with a plain body anyway is read as usual.
  bool stream = true;
  // The answer's text while it arrives, on the loop that awaits `complete`, in order and before
  // `complete` returns; pieces that arrive faster than the loop takes them come joined.
  std::function<void(std::string_view)> on_text;
  // The most the answer may hold, streamed or not.
  int64_t max_body_bytes = int64_t{64} << 20;
};

// Where a request goes and how it is spoken.
struct Route {
  enum class Protocol { openai, anthropic } protocol = Protocol::openai;
  std::string url;         // full endpoint URL
  std::string wire_model;  // the model name sent in the body
  std::string provider;    // "OpenAI", "Deepseek", ... (used in error texts)
};

// Throws ChatClientError ("... LLM Provider NOT provided ...") when the name cannot be routed.
Route route_request(const std::string& model, const std::string& api_base);

// The HTTP body for a request on a route (OpenAI format, or converted to Anthropic's).
json::Json build_body(const ChatRequest& request, const Route& route);

// An Anthropic Messages answer in the OpenAI response shape.
json::Json anthropic_to_openai(const json::Json& answer);

// The service's own words from an error body, whatever its shape.
std::string service_message(const std::string& body, int status);

// Whether an endpoint refused a streamed request earlier in this process (its requests then go
// unstreamed); `forget` is for tests.
bool refuses_streaming(const std::string& url);
void forget_streaming_refusals();

// The body text as sent: build_body in compact JSON. Touches nothing shared, so it runs on any thread.
std::string request_body(const ChatRequest& request, const Route& route);

// Sends the request; returns the answer in the OpenAI response shape. The body is written on a
// worker thread (a long conversation's takes the loop milliseconds); a shared request is read there
// and never copied, so a caller that sends one request several times (retries) shares it.
awaitable<json::Json> complete(ChatRequest request);
awaitable<json::Json> complete(std::shared_ptr<const ChatRequest> request);

}  // namespace tavrel::providers
