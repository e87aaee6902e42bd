/*
 * Builds a temporary provider from the given settings, sends it one short chat message and reduces
 * the outcome to a small JSON object. Error responses and exceptions both become a failure with a
 * text, so callers need to handle cancellation only.
 */
#include "tavrel/channels/web/model_check.hpp"

#include "tavrel/core/text.hpp"
#include "tavrel/providers/completion_provider.hpp"

namespace tavrel::channels::web {

awaitable<json::Json> check_custom_model(std::string api_base, std::string api_key, std::string model) {
  json::Json result = json::Json::object();
  std::string failure;
  try {
    json::Json custom = json::Json::object();
    custom["api_base"] = std::move(api_base);
    custom["api_key"] = std::move(api_key);
    custom["model"] = std::move(model);
    providers::CompletionProvider provider(custom);
    json::Json messages = json::Json::array();
    json::Json hi = json::Json::object();
    hi["role"] = "user";
    hi["content"] = "hi";
    messages.push_back(hi);
    providers::ChatOptions options;
    options.max_tokens = 1;
    auto response = co_await provider.chat(std::move(messages), options);
    // A provider can report failure in its response without throwing, so a call that returns is
    // not yet a success.
    if (response.is_error || response.finish_reason == "error") {
      result["success"] = false;
      const std::string text = response.content.value_or("");
      result["error"] = text.empty() ? std::string("测试失败") : text;
    } else {
      result["success"] = true;
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    result["success"] = false;
    // Exception texts are cut to 200, while a response's error text above is passed on whole.
    result["error"] = text::prefix(failure, 200);
  }
  co_return result;
}

}  // namespace tavrel::channels::web
