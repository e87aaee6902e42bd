#pragma once

// The one interface through which every model call goes.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::providers {

using json::Json;

// A call the model asks for.
struct ToolCallRequest {
  std::string id;
  std::string name;
  Json arguments = Json::object();  // a JSON object; text that was not JSON becomes {"raw": text}
};

struct LLMResponse {
  std::optional<std::string> content;  // the model's text; on failure the user-facing error text
  std::vector<ToolCallRequest> tool_calls;
  std::string finish_reason = "stop";  // "error" for failures
  std::map<std::string, int64_t> usage;  // prompt_tokens, completion_tokens, total_tokens when reported
  std::optional<std::string> reasoning_content;
  bool is_error = false;

  bool has_tool_calls() const { return !tool_calls.empty(); }
};

// Awaited before each retry sleep: (attempt, max_retries, reason, error_detail).
using OnRetry = std::function<awaitable<void>(int, int, std::string, std::string)>;

struct ChatOptions {
  std::optional<Json> tools;           // OpenAI function definitions
  std::optional<std::string> model;    // absent or empty: the provider's default model
  int64_t max_tokens = 4096;
  double temperature = 0.7;
  OnRetry on_retry;                    // cloud mode only
  int max_retries = 3;
  // The answer's text while it arrives (called on the calling loop, in order, before `chat`
  // returns); the response holds the whole of it as an unstreamed call would. When a retry starts
  // after some text came, `on_text_restart` is called first: the text so far is void.
  std::function<void(std::string_view)> on_text;
  std::function<void()> on_text_restart;
};

// The only failure `chat` raises: the conversation no longer fits the model's context.
struct ContextOverflowError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class LLMProvider {
 public:
  virtual ~LLMProvider() = default;

  // `messages` is a JSON array of chat messages in the OpenAI format. Never throws except
  // ContextOverflowError and Cancelled: other failures come back as a response with is_error set.
  virtual awaitable<LLMResponse> chat(Json messages, ChatOptions options) = 0;
  virtual std::string get_default_model() const = 0;

  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
};

}  // namespace tavrel::providers
