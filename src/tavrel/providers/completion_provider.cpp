/*
 * Sends a chat request to a model endpoint and turns the result, good or bad, into an LLMResponse;
 * cancellation and context overflow leave as exceptions instead. `chat` has `_prepare` resolve the
 * model and fill in key, base and overrides, then holds that one immutable request for the first
 * attempt and the retries. An answer goes through `parse_response`, and a failure is carried on as
 * plain text. That text is checked for overflow first; cloud mode then classifies it for retry or
 * looks for the marker, while custom mode maps it to a configuration hint.
 */
#include "tavrel/providers/completion_provider.hpp"

#include <cmath>
#include <random>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/providers/activity_reporter.hpp"

namespace tavrel::providers {
namespace {

constexpr const char* CLOUD_MODEL = "openai/tavrel";
constexpr const char* MARKER = "[TAVREL]";
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(120);

// Entries in these three tables must be written in lower case, because `any_in` compares them with
// text that is already lowered; an entry with a capital letter would never match.
constexpr std::string_view kOverflowPatterns[] = {
    "context length exceeded", "maximum context length", "request_too_large", "prompt too long",
    "上下文过长", "上下文超出", "上下文超限", "this endpoint's maximum context length"};
constexpr std::string_view kRateLimitPatterns[] = {"ratelimiterror", "rate-limited", "\"code\":429", "'code':429",
                                                   "too many requests", "rate_limit"};
constexpr std::string_view kServerErrorPatterns[] = {
    "status_code: 500", "status_code: 502", "status_code: 503", "status_code: 504", "internalservererror",
    "badgateway", "serviceunavailable", "gatewaytimeout", "read timed out", "connectionerror",
    "apiconnectionerror", "api_connection_error", "server error", "service_unavailable"};

template <size_t N>
bool any_in(const std::string& lowered, const std::string_view (&patterns)[N]) {
  for (auto p : patterns)
    if (lowered.find(p) != std::string::npos) return true;
  return false;
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// A missing member and one of another type both read as an empty string, so callers cannot tell
// these cases from a member that is really empty.
std::string str_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The request, shared by its attempts (never copied) and freed on a worker thread: a long
// conversation's request costs the loop milliseconds to copy or free.
struct SharedRequest {
  std::shared_ptr<const ChatRequest> request;
  ~SharedRequest() {
    // Moving the pointer hands this owner's reference to the worker. If it is the last one, the
    // request is destroyed there and not on the thread that ends the coroutine.
    if (request) release_on_worker(std::move(request));
  }
};

}  // namespace

std::string cloud_base_url() { return config::settings().cloud_api_base + "/v1"; }

bool is_context_overflow(std::string_view error_text) { return any_in(text::lower(error_text), kOverflowPatterns); }

std::string classify_error(std::string_view error_text) {
  if (error_text.empty()) return "";
  const std::string lowered = text::lower(error_text);
  // Rate limits are tested first, so a text that matches both tables, such as "server error: too
  // many requests", yields "rate_limit" and later the message about heavy use.
  if (any_in(lowered, kRateLimitPatterns)) return "rate_limit";
  if (any_in(lowered, kServerErrorPatterns)) return "server_error";
  return "";
}

std::optional<std::string> parse_tavrel_marker(std::string_view error_text) {
  auto at = error_text.find(MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(error_text.substr(at + std::string_view(MARKER).size()));
  // Leading blanks go before the cut at the line end, and the rest is stripped afterwards: "x
  // [TAVREL]  Low balance \nmore" gives "Low balance". A marker with nothing after it counts as no
  // marker.
  rest = text::lstrip(rest);
  if (auto nl = rest.find('\n'); nl != std::string::npos) rest.resize(nl);
  rest = text::strip(rest);
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::string custom_error_message(std::string_view error_text) {
  const std::string head = text::prefix(error_text, 500);
  std::string message = head.empty() ? "请求失败，请检查配置" : head;
  const std::string lowered = text::lower(head);
  // The first matching branch wins, so the order matters: a text holding both "401" and "connect"
  // is reported as a key problem. The tests on `head` are case-sensitive, those on `lowered` are
  // not.
  if (contains(head, "NOT provided") || contains(head, "LLM Provider")) {
    message = "模型名称无效，请检查自定义模型配置";
  } else if (contains(head, "Authentication") || contains(head, "Invalid API Key") || contains(head, "401")) {
    message = "API Key 无效，请检查自定义模型配置";
  } else if (contains(lowered, "connect")) {
    message = "无法连接到模型服务，请检查 API Base 地址";
  } else if (contains(lowered, "not found") || contains(head, "404")) {
    message = "模型不存在，请检查模型名称是否正确";
  } else if (head.starts_with(CHAT_CLIENT_PREFIX)) {
    message = head.substr(std::string_view(CHAT_CLIENT_PREFIX).size());
  }
  // The marker is searched in the full text, not in the shortened `head`, and its message replaces
  // whatever the branches above chose.
  if (auto marked = parse_tavrel_marker(error_text)) {
    message = *marked;
    log::info("[CreditCheck] Found TAVREL error: {}", message);
  }
  return message;
}

LLMResponse parse_response(const Json& answer) {
  // The shape is checked before any indexing, since `answer` is const and `[]` on a missing key
  // cannot insert one. The exception is caught in `chat`, which treats such an answer as a failed
  // attempt.
  if (!answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty() ||
      !answer["choices"][0].is_object())
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: the answer holds no choices");
  const Json& choice = answer["choices"][0];
  const Json message = choice.value("message", Json::object());
  LLMResponse r;
  if (auto it = message.find("tool_calls"); it != message.end() && it->is_array()) {
    for (const auto& call : *it) {
      if (!call.is_object()) continue;
      ToolCallRequest tc;
      tc.id = str_member(call, "id");
      const Json fn = call.value("function", Json::object());
      tc.name = str_member(fn, "name");
      // Arguments may come as an object, as a string of JSON or as some other value. The string
      // {"a":1} becomes that object, while [1] is no object and is kept as {"raw": "[1]"}. Absent
      // arguments count as an empty string, so `tc.arguments` ends up an object in each case.
      const Json args = fn.contains("arguments") ? fn["arguments"] : Json("");
      if (args.is_object()) {
        tc.arguments = args;
      } else {
        const std::string raw = args.is_string() ? args.get<std::string>() : json::dumps(args);
        auto parsed = json::try_parse(raw);
        tc.arguments = parsed && parsed->is_object() ? *parsed : Json{{"raw", raw}};
      }
      r.tool_calls.push_back(std::move(tc));
    }
  }
  if (auto it = answer.find("usage"); it != answer.end() && it->is_object()) {
    // A count that is absent or does not convert to an integer is left out of `usage` rather than
    // stored as zero.
    for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"})
      if (auto v = it->find(key); v != it->end() && json::to_int(*v, 0)) r.usage[key] = *json::to_int(*v, 0);
  }
  if (auto it = message.find("reasoning_content"); it != message.end() && it->is_string())
    r.reasoning_content = it->get<std::string>();
  // Content given as a list of parts is joined from their text members without a separator, and
  // parts without text are passed over. Null content leaves `r.content` as it was constructed,
  // which is usual when the answer holds only tool calls.
  if (auto it = message.find("content"); it != message.end()) {
    if (it->is_string()) {
      r.content = it->get<std::string>();
    } else if (it->is_array()) {
      std::string joined;
      for (const auto& part : *it)
        if (part.is_object() && part.contains("text") && part["text"].is_string()) joined += part["text"].get<std::string>();
      r.content = joined;
    }
  }
  if (auto it = choice.find("finish_reason"); it != choice.end() && it->is_string()) r.finish_reason = it->get<std::string>();
  return r;
}

CompletionProvider::CompletionProvider() : default_model(CLOUD_MODEL), cloud_mode(true) {
  api_base = cloud_base_url();
}

CompletionProvider::CompletionProvider(const Json& custom) : cloud_mode(false) {
  const Json obj = custom.is_object() ? custom : Json::object();
  api_base = str_member(obj, "api_base");
  api_key = str_member(obj, "api_key");
  default_model = obj.contains("model") && obj["model"].is_string() ? obj["model"].get<std::string>() : "gpt-3.5-turbo";
}

// An empty `model` means the default. In custom mode the provider's route prefix is put in front
// unless the name already starts with one of its skip prefixes: with prefix "p" and skip prefix
// "p/", "m" becomes "p/m" and "p/m" stays as it is.
std::string CompletionProvider::_resolve_model(const std::string& model) const {
  const std::string name = model.empty() ? default_model : model;
  if (cloud_mode) return name;
  const ProviderSpec* row = find_by_model(name);
  if (!row || row->route_prefix.empty()) return name;
  for (const auto& skip : row->skip_prefixes)
    if (name.starts_with(skip)) return name;
  return row->route_prefix + "/" + name;
}

ChatRequest CompletionProvider::_prepare(Json messages, const ChatOptions& options) const {
  ChatRequest req;
  req.model = _resolve_model(options.model.value_or(""));
  req.messages = std::move(messages);
  req.max_tokens = options.max_tokens;
  req.temperature = options.temperature;
  req.timeout = REQUEST_TIMEOUT;
  if (const ProviderSpec* row = find_by_model(req.model)) {
    const std::string lowered = text::lower(req.model);
    // The first pattern found in the lowered name decides and the loop stops there, so specific
    // patterns must stand before general ones. Its parameters replace the values the caller asked
    // for.
    for (const auto& [pattern, params] : row->model_overrides) {
      if (lowered.find(pattern) == std::string::npos) continue;
      if (params.contains("temperature")) req.temperature = params["temperature"].get<double>();
      if (params.contains("max_tokens")) req.max_tokens = params["max_tokens"].get<int64_t>();
      break;
    }
  }
  // Token, base and target model are read anew for each request in cloud mode, so a changed login
  // applies from the next `chat` call. Retries within a call keep the token read here.
  if (cloud_mode) {
    req.api_key = get_auth_token().value_or("");
    req.api_base = cloud_base_url();
    if (auto target = get_target_model(); target && !target->empty()) req.extra_body["target_model"] = *target;
  } else {
    req.api_key = api_key.value_or("");
    req.api_base = api_base.value_or("");
  }
  req.extra_headers = extra_headers;
  if (options.tools && options.tools->is_array() && !options.tools->empty()) {
    req.tools = *options.tools;
    req.tool_choice = "auto";
  }
  return req;
}

awaitable<LLMResponse> CompletionProvider::chat(Json messages, ChatOptions options) {
  ChatRequest prepared = _prepare(std::move(messages), options);
  // Whether text of the current attempt reached the caller, so that a retry can void it.
  auto text_seen = std::make_shared<bool>(false);
  if (options.on_text) {
    // The flag is held through a shared pointer because this callback lives inside the request,
    // which may be freed on a worker after the coroutine has ended.
    prepared.on_text = [text_seen, on_text = options.on_text](std::string_view piece) {
      *text_seen = true;
      on_text(piece);
    };
  }
  // One request shared by every attempt and freed on a worker.
  SharedRequest shared{std::make_shared<const ChatRequest>(std::move(prepared))};
  const ChatRequest& req = *shared.request;
  log::info("[LLM] Sending request to {}, timeout=120.0s", req.model);
  if (log::enabled(log::Level::debug)) {
    Json shown = {{"model", req.model},         {"max_tokens", req.max_tokens}, {"temperature", req.temperature},
                  {"api_base", req.api_base},   {"api_key", req.api_key.empty() ? "" : "***"},
                  {"messages", req.messages.size()}, {"tools", req.tools ? req.tools->size() : 0}};
    if (!req.extra_body.empty()) shown["extra_body"] = req.extra_body;
    log::debug("[LLM] Request params: {}", json::dumps(shown));
  }

  // The failure is kept as text and handled after the try blocks, because C++ does not allow
  // `co_await` inside a catch handler and the retries below have to wait.
  std::string error_text;
  {
    const auto started = Clock::now();
    bool failed = false;
    Json answer;
    try {
      answer = co_await complete(shared.request);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failed = true;
      error_text = e.what();
    }
    if (!failed) {
      const double secs = std::chrono::duration<double>(Clock::now() - started).count();
      log::info("[LLM] Response received, took {:.2f}s", secs);
      try {
        LLMResponse parsed = parse_response(answer);
        if (!cloud_mode) {
          // Reporting errors are swallowed here. Without the inner try they would reach the
          // handler below and turn a good answer into a failure.
          try {
            providers::activity::record_request(get_auth_token());
          } catch (...) {
          }
        }
        co_return parsed;
      } catch (const std::exception& e) {
        error_text = e.what();
      }
    }
  }

  log::info("[CreditCheck] LLM exception occurred: {}", text::prefix(error_text, 500));
  if (is_context_overflow(error_text)) {
    log::warning("[CreditCheck] Context overflow detected, re-raising for retry logic");
    throw ContextOverflowError(error_text);
  }

  std::string user_message = error_text.empty() ? "请求失败" : text::prefix(error_text, 500);
  if (cloud_mode) {
    std::string reason = classify_error(error_text);
    log::warning("[Retry] Error classification: reason={}, error={}", reason.empty() ? "None" : reason,
                 text::prefix(error_text, 300));
    if (!reason.empty()) {
      log::info("[Retry] {} detected, will retry up to {} times", reason, options.max_retries);
      const std::string detail = text::prefix(error_text, 200);
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_real_distribution<double> uniform(0.0, 1.0);
      for (int attempt = 1; attempt <= options.max_retries; ++attempt) {
        // The base wait doubles from 500 ms and is capped at 32000 ms: attempt 1 gives 500,
        // attempt 4 gives 4000, and attempt 7 reaches the cap. Up to a quarter is added at random,
        // so attempt 1 waits 0.5 to 0.625 seconds before scaling, and clients that failed together
        // spread out.
        const double base = std::min(500.0 * std::pow(2.0, attempt - 1), 32000.0);
        const double delay = (base + uniform(rng) * 0.25 * base) / 1000.0;
        log::info("[Retry] Attempt {}/{}, waiting {:.1f}s", attempt, options.max_retries, delay);
        if (options.on_retry) co_await options.on_retry(attempt, options.max_retries, reason, detail);
        co_await sleep_for(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(delay * retry_delay_scale)));
        // Text already streamed by the failed attempt would be followed by the new attempt's text
        // from its beginning, so the caller is told to discard it before the request is sent
        // again.
        if (*text_seen && options.on_text_restart) options.on_text_restart();
        *text_seen = false;
        std::string retry_error;
        Json answer;
        bool ok = true;
        try {
          answer = co_await complete(shared.request);
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          ok = false;
          retry_error = e.what();
        }
        if (ok) {
          try {
            LLMResponse parsed = parse_response(answer);
            log::info("[Retry] Attempt {} succeeded", attempt);
            co_return parsed;
          } catch (const std::exception& e) {
            retry_error = e.what();
          }
        }
        // The new failure is classified afresh, so a rate limit may turn into a server error and
        // the retries go on. A text of neither class ends the loop and leaves `reason` at the last
        // retryable class.
        const std::string next = classify_error(retry_error);
        if (next.empty()) {
          log::info("[Retry] Attempt {} got non-retryable error, stopping retry", attempt);
          break;
        }
        reason = next;
        log::info("[Retry] Attempt {} still {}, will retry", attempt, reason);
      }
      // This is reached when the attempts run out, when the loop breaks off, and when
      // `max_retries` is zero; the last retryable reason picks the message.
      user_message = reason == "rate_limit" ? "当前使用人数过多，请稍后再试" : "服务暂时异常，请稍后再试";
      log::info("[Retry] All retries exhausted, returning error");
    } else if (auto marked = parse_tavrel_marker(error_text)) {
      user_message = *marked;
      log::info("[CreditCheck] Parsed TAVREL error: {}", user_message);
    } else {
      user_message = "请求失败，请稍后再试";
    }
  } else {
    user_message = custom_error_message(error_text);
  }
  log::info("[CreditCheck] Returning system error: {}", user_message);
  // The failure is returned as an ordinary response, so callers must look at `is_error` before
  // using `content` as model output.
  LLMResponse failure;
  failure.content = user_message;
  failure.finish_reason = "error";
  failure.is_error = true;
  co_return failure;
}

}  // namespace tavrel::providers
