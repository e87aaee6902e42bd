// The model provider: routing, request building, error classification and mapping, retries, and
// whole exchanges with a fake service that speaks the real wire formats.

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/providers/activity_reporter.hpp"

using namespace tavrel;
using namespace tavrel::providers;
using namespace std::chrono_literals;
using json::Json;
using tavrel::testing::FakeService;
using tavrel::testing::ScopedEnv;

namespace {

// Checks the model provider first step by step and then in whole exchanges with a fake service.
// The direct tests follow a request through _prepare, route_request and build_body, and an answer
// through parse_response, with the error texts checked separately. A provider built without
// arguments works in cloud mode, while one built from a settings object uses its own model, base
// and key. The login token and target model are process-wide, so tests that set them have to clear
// them again.
Json user_messages(const std::string& text) { return Json::array({Json{{"role", "user"}, {"content", text}}}); }

// Empty arguments are left out of the object, so the provider sees a missing key and not an empty
// string.
Json custom(const std::string& model, const std::string& base = "", const std::string& key = "") {
  Json c = Json::object();
  if (!model.empty()) c["model"] = model;
  if (!base.empty()) c["api_base"] = base;
  if (!key.empty()) c["api_key"] = key;
  return c;
}

}  // namespace

TEST(CompletionProvider, ConstructorsAndModelResolution) {
  CompletionProvider cloud;
  EXPECT_TRUE(cloud.cloud_mode);
  EXPECT_EQ(cloud.get_default_model(), "openai/tavrel");
  EXPECT_EQ(cloud.api_base, cloud_base_url());
  // No key is stored in cloud mode: the login token is picked up when a request is prepared, so a
  // login after construction still takes effect.
  EXPECT_FALSE(cloud.api_key.has_value());
  EXPECT_EQ(cloud._resolve_model("deepseek-chat"), "deepseek-chat");  // cloud names pass unchanged

  // An empty settings object is not the same as no argument. It selects custom mode, where the key
  // is an empty string and not an absent value, and the model falls back to a fixed default.
  CompletionProvider none(Json::object());
  EXPECT_EQ(none.get_default_model(), "gpt-3.5-turbo");
  EXPECT_EQ(none.api_base, "");
  EXPECT_EQ(none.api_key, "");

  CompletionProvider p(custom("deepseek-chat"));
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"deepseek-chat", "deepseek/deepseek-chat"},
      {"deepseek/deepseek-chat", "deepseek/deepseek-chat"},
      {"gpt-4o", "gpt-4o"},                       // the openai row has no route prefix
      {"llama-3", "llama-3"},                     // no provider
      {"openrouter/qwen-max", "openrouter/qwen-max"},  // dashscope skips this prefix
      {"Kimi-K2.5", "moonshot/Kimi-K2.5"},
      {"", "deepseek/deepseek-chat"},             // the default model
  };
  // The prefix follows from the name passed in, not from the configured model: this deepseek
  // provider still sends Kimi-K2.5 to moonshot. Matching ignores case but keeps the spelling, and
  // a prefix already present is not doubled.
  for (const auto& c : cases) EXPECT_EQ(p._resolve_model(c.in), c.out) << c.in;
}

TEST(CompletionProvider, RequestBuildingInBothModes) {
  // Both values outlive a test, so they are cleared before the checks that expect an empty key and
  // no target_model.
  set_auth_token(std::nullopt);
  set_target_model(std::nullopt);
  CompletionProvider cloud;
  ChatOptions opts;
  ChatRequest r = cloud._prepare(user_messages("hi"), opts);
  EXPECT_EQ(r.model, "openai/tavrel");
  EXPECT_EQ(r.api_key, "");  // no login yet: empty key
  EXPECT_FALSE(r.extra_body.contains("target_model"));
  EXPECT_FALSE(r.tools.has_value());
  EXPECT_EQ(r.timeout, 120s);

  set_auth_token("tok-1");
  set_target_model("qwen-max");
  opts.tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "read_file"}}}}});
  // The same provider object now yields the new token and target, which shows that both are read
  // at each _prepare and not at construction.
  r = cloud._prepare(user_messages("hi"), opts);
  EXPECT_EQ(r.api_key, "tok-1");
  EXPECT_EQ(r.extra_body["target_model"], "qwen-max");
  EXPECT_EQ(r.tool_choice, "auto");
  Route route = route_request(r.model, r.api_base);
  Json body = build_body(r, route);
  // The openai/ prefix only selects the protocol and is dropped from the wire name, while the
  // model the user chose travels separately in target_model.
  EXPECT_EQ(body["model"], "tavrel");
  EXPECT_EQ(route.url, cloud_base_url() + "/chat/completions");
  EXPECT_EQ(body["target_model"], "qwen-max");
  set_auth_token(std::nullopt);
  set_target_model(std::nullopt);

  CompletionProvider kimi(custom("kimi-k2.5-preview", "", "sk-1"));
  ChatOptions temp;
  temp.temperature = 0.2;
  r = kimi._prepare(user_messages("hi"), temp);
  EXPECT_EQ(r.model, "moonshot/kimi-k2.5-preview");
  // The caller asked for 0.2, but the override for this model replaces it, so a temperature in the
  // options is not guaranteed to be the one sent.
  EXPECT_EQ(r.temperature, 1.0);  // per-model override
  EXPECT_EQ(r.api_key, "sk-1");
  EXPECT_EQ(r.api_base, "");
}

TEST(CompletionProvider, RoutingOfNamesToProtocols) {
  struct Case {
    const char* model;
    const char* base;
    const char* url;      // nullptr: cannot be routed
    const char* wire;
  } cases[] = {
      {"openai/tavrel", "http://h/v1", "http://h/v1/chat/completions", "tavrel"},
      {"deepseek/deepseek-chat", "", "https://api.deepseek.com/chat/completions", "deepseek-chat"},
      {"gpt-4o", "", "https://api.openai.com/v1/chat/completions", "gpt-4o"},
      {"claude-3-5-sonnet", "", "https://api.anthropic.com/v1/messages", "claude-3-5-sonnet"},
      {"anthropic/claude-3", "http://h/v1/", "http://h/v1/messages", "claude-3"},
      {"llama-3", "http://local:8000/v1", "http://local:8000/v1/chat/completions", "llama-3"},
      {"hosted_vllm/llama", "http://local:8000/v1", "http://local:8000/v1/chat/completions", "llama"},
      {"llama-3", "", nullptr, nullptr},
      {"hosted_vllm/llama", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.url) {
      try {
        route_request(c.model, c.base);
        // Reached only when nothing was thrown. The try block stands in for EXPECT_THROW because
        // the text of the exception is checked as well.
        ADD_FAILURE() << c.model;
      } catch (const ChatClientError& e) {
        EXPECT_NE(std::string(e.what()).find("LLM Provider NOT provided"), std::string::npos) << e.what();
        // The message for the user is chosen from the wording of the exception, so rewording the
        // routing error would also change what the user reads.
        EXPECT_EQ(custom_error_message(e.what()), "模型名称无效，请检查自定义模型配置");
      }
      continue;
    }
    Route r = route_request(c.model, c.base);
    EXPECT_EQ(r.url, c.url) << c.model;
    EXPECT_EQ(r.wire_model, c.wire) << c.model;
  }
}

TEST(CompletionProvider, AnthropicConversion) {
  ChatRequest req;
  req.model = "claude-3";
  req.messages = json::parse(R"([
    {"role": "system", "content": "be brief"},
    {"role": "user", "content": "list files"},
    {"role": "assistant", "content": "Looking. ", "tool_calls": [
      {"id": "c1", "type": "function", "function": {"name": "list_dir", "arguments": "{\"path\": \".\"}"}},
      {"id": "c2", "type": "function", "function": {"name": "exec", "arguments": "not json"}}]},
    {"role": "tool", "tool_call_id": "c1", "name": "list_dir", "content": "a.txt"},
    {"role": "tool", "tool_call_id": "c2", "name": "exec", "content": "ok"},
    {"role": "user", "content": "thanks"}])");
  req.tools = json::parse(R"([{"type": "function", "function": {"name": "list_dir", "description": "d",
                              "parameters": {"type": "object"}}}])");
  Json body = build_body(req, route_request(req.model, ""));
  EXPECT_EQ(body["system"], "be brief");
  // Six messages become three: the system text moves to its own field, and the two tool results
  // join the user message that follows them.
  ASSERT_EQ(body["messages"].size(), 3u);
  // The space at the end of "Looking. " is trimmed in the conversion.
  EXPECT_EQ(body["messages"][1]["content"][0], (Json{{"type", "text"}, {"text", "Looking."}}));
  EXPECT_EQ(body["messages"][1]["content"][1]["input"], (Json{{"path", "."}}));
  // Arguments that are not valid JSON become an empty object here, since input has to be an
  // object; the original text is not carried over.
  EXPECT_EQ(body["messages"][1]["content"][2]["input"], Json::object());
  // The merged message keeps the original order: the results for c1 and c2, then the user's text.
  const Json& last = body["messages"][2]["content"];
  EXPECT_EQ(last[0]["type"], "tool_result");
  EXPECT_EQ(last[1]["tool_use_id"], "c2");
  EXPECT_EQ(last[2]["text"], "thanks");
  EXPECT_EQ(body["tools"][0]["input_schema"], (Json{{"type", "object"}}));
  // The request left tool_choice at its default; this protocol takes an object where the OpenAI
  // form has the plain string "auto".
  EXPECT_EQ(body["tool_choice"], (Json{{"type", "auto"}}));

  Json answer = json::parse(R"({"id": "m1", "content": [{"type": "text", "text": "Sure"},
    {"type": "tool_use", "id": "t1", "name": "read_file", "input": {"path": "a"}}],
    "stop_reason": "tool_use", "usage": {"input_tokens": 10, "output_tokens": 3}})");
  // Answers in this protocol are first converted to the OpenAI shape, so parse_response is the one
  // parser for both.
  LLMResponse r = parse_response(anthropic_to_openai(answer));
  EXPECT_EQ(r.content, "Sure");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"path", "a"}}));
  EXPECT_EQ(r.finish_reason, "tool_calls");
  // The answer carries no total, so it is the sum of 10 input and 3 output tokens.
  EXPECT_EQ(r.usage.at("total_tokens"), 13);
}

TEST(CompletionProvider, ClassificationMarkerAndCustomMessages) {
  // An empty reason means the error fits neither retryable kind.
  struct Class {
    const char* text;
    bool overflow;
    const char* reason;
  } classes[] = {
      {"tavrel_llm.RateLimitError: status_code: 429, OpenAIException - slow down", false, "rate_limit"},
      {"RateLimitError and This model's maximum context length is 8192", true, "rate_limit"},
      {R"(upstream said {"code":429})", false, "rate_limit"},
      {"tavrel_llm.BadGatewayError: status_code: 502, OpenAIException - bad", false, "server_error"},
      {"tavrel_llm.Timeout: OpenAIException - Read timed out. (timeout=120.0)", false, "server_error"},
      {"tavrel_llm.APIConnectionError: OpenAIException - Connection error: refused", false, "server_error"},
      {"tavrel_llm.BadRequestError: status_code: 400, OpenAIException - 上下文超限", true, ""},
      {"tavrel_llm.AuthenticationError: status_code: 401, x", false, ""},
      {"", false, ""},
  };
  // Overflow and reason are judged independently, so the second text is both an overflow and a
  // rate limit. A caller that must not retry an overflow has to test for it as well as for the
  // reason.
  for (const auto& c : classes) {
    EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
    EXPECT_EQ(classify_error(c.text), c.reason) << c.text;
  }

  // The user's text runs from the marker to the end of that line; the words before it and the
  // stack trace after it are cut off.
  EXPECT_EQ(parse_tavrel_marker("err: [TAVREL] 余额不足，请充值\nstack trace"), "余额不足，请充值");
  EXPECT_EQ(parse_tavrel_marker("no marker here"), std::nullopt);

  struct Custom {
    const char* text;
    const char* message;
  } customs[] = {
      {"tavrel_llm.AuthenticationError: status_code: 401, OpenAIException - Invalid API Key",
       "API Key 无效，请检查自定义模型配置"},
      {"Invalid API Key provided", "API Key 无效，请检查自定义模型配置"},
      {"status 404 and then Connection refused", "无法连接到模型服务，请检查 API Base 地址"},  // connect wins over 404
      {"tavrel_llm.NotFoundError: status_code: 404, OpenAIException - model gone", "模型不存在，请检查模型名称是否正确"},
      {"tavrel_llm.BadRequestError: status_code: 400, OpenAIException - bad temperature",
       "BadRequestError: status_code: 400, OpenAIException - bad temperature"},
      {"something [TAVREL] 额度已用完", "额度已用完"},
      {"", "请求失败，请检查配置"},
  };
  // The order of the checks matters where a text fits several, as with 404 and a refused
  // connection. A text that fits none is shown as it is, without its "tavrel_llm." prefix, and an
  // empty one gets a general message.
  for (const auto& c : customs) EXPECT_EQ(custom_error_message(c.text), c.message) << c.text;
}

TEST(CompletionProvider, ParsingAnswers) {
  // The three calls carry their arguments in different forms: a JSON string, a string that is not
  // JSON, and a ready object.
  Json answer = json::parse(R"({"choices": [{"message": {"role": "assistant", "content": null,
    "reasoning_content": "thinking...",
    "tool_calls": [
      {"id": "a", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\": \"x\"}"}},
      {"id": "b", "type": "function", "function": {"name": "exec", "arguments": "not json"}},
      {"id": "c", "type": "function", "function": {"name": "list_dir", "arguments": {"path": "/"}}}]},
    "finish_reason": null}], "usage": {"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7}})");
  LLMResponse r = parse_response(answer);
  // A null content stays absent and does not turn into an empty string.
  EXPECT_FALSE(r.content.has_value());
  // A null finish reason becomes "stop" even though the answer has tool calls, so has_tool_calls()
  // and not the reason tells whether there are tools to run.
  EXPECT_EQ(r.finish_reason, "stop");
  EXPECT_EQ(r.reasoning_content, "thinking...");
  ASSERT_EQ(r.tool_calls.size(), 3u);
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"path", "x"}}));
  // Unreadable arguments are kept under "raw", unlike in the Anthropic request conversion, where
  // they become an empty object.
  EXPECT_EQ(r.tool_calls[1].arguments, (Json{{"raw", "not json"}}));
  EXPECT_EQ(r.tool_calls[2].arguments, (Json{{"path", "/"}}));
  EXPECT_EQ(r.usage.at("prompt_tokens"), 5);
  EXPECT_TRUE(r.has_tool_calls());
  // An answer without choices is reported as an error and not as an empty reply.
  EXPECT_THROW(parse_response(json::parse(R"({"choices": []})")), ChatClientError);
}

// ---- whole exchanges with the fake service ----

class ProviderExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<FakeService>("fake_llm.py");
    env_ = std::make_unique<ScopedEnv>("TAVREL_CLOUD_API_BASE", fake_->url());
    // Must follow the change of the variable, so that providers built in the test take the fake's
    // address as their cloud base.
    config::reload_settings();
    set_auth_token(std::nullopt);
    set_target_model(std::nullopt);
  }
  void TearDown() override {
    env_.reset();
    config::reload_settings();
    set_auth_token(std::nullopt);
    set_target_model(std::nullopt);
  }

  void script(const Json& replies) {
    // The closure is a temporary that the coroutine refers to through its captures. This holds
    // because run_sync blocks until the coroutine is done, within the same expression.
    run_sync([&]() -> awaitable<void> {
      auto r = co_await net::HttpClient::instance().post_json(fake_->url() + "/_control/script", replies, {});
      // EXPECT and not ASSERT, because a failing ASSERT expands to a plain return, which a
      // coroutine does not allow.
      EXPECT_EQ(r.status, 200) << r.body;
    }());
  }
  Json requests() {
    return run_sync([&]() -> awaitable<Json> {
      auto r = co_await net::HttpClient::instance().get(fake_->url() + "/_control/requests", {});
      co_return r.json();
    }());
  }
  // Takes the base interface, so the tests go through the same virtual-style entry as other
  // callers of a provider, and an exception from the chat reaches the test through run_sync.
  LLMResponse chat(LLMProvider& p, Json messages, ChatOptions options) {
    return run_sync(p.chat(std::move(messages), std::move(options)));
  }

  std::unique_ptr<FakeService> fake_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(ProviderExchange, CloudRequestCarriesTokenTargetModelAndToolsAndParsesTheAnswer) {
  script(json::parse(R"([{"content": "checking", "reasoning_content": "hmm",
    "tool_calls": [{"id": "call_1", "name": "read_file", "arguments": {"path": "notes.md"}}],
    "usage": {"prompt_tokens": 120, "completion_tokens": 8, "total_tokens": 128}}])"));
  // Both must be set before the chat starts, because the request takes them at that moment.
  set_auth_token("login-token");
  set_target_model("deepseek-v3");
  CompletionProvider cloud;
  ChatOptions opts;
  opts.tools = json::parse(R"([{"type": "function", "function": {"name": "read_file", "description": "Read",
                               "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}}}])");
  LLMResponse r = chat(cloud, user_messages("读一下笔记"), opts);
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, "checking");
  EXPECT_EQ(r.reasoning_content, "hmm");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].id, "call_1");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"path", "notes.md"}}));
  EXPECT_EQ(r.usage.at("total_tokens"), 128);

  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer login-token");
  const Json& body = reqs[0]["body"];
  // The cloud receives its own fixed model name; the choice made above appears only in
  // target_model.
  EXPECT_EQ(body["model"], "tavrel");
  EXPECT_EQ(body["target_model"], "deepseek-v3");
  EXPECT_EQ(body["tool_choice"], "auto");
  // The options leave this unset, so 4096 is the default.
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["messages"][0]["content"], "读一下笔记");
}

TEST_F(ProviderExchange, CloudRetriesRateLimitThenServerErrorThenStopsOnOtherErrors) {
  script(json::parse(R"([
    {"status": 429, "error": {"message": "Rate limit reached", "type": "rate_limit_error"}},
    {"status": 503, "error": {"message": "overloaded"}},
    {"status": 400, "error": {"message": "bad request"}}])"));
  CompletionProvider cloud;
  // Shrinks the waits between attempts to a hundredth, so the retries do not slow the test down.
  cloud.retry_delay_scale = 0.01;
  std::vector<std::tuple<int, int, std::string, std::string>> calls;
  ChatOptions opts;
  opts.max_retries = 5;
  // A coroutine, because the provider awaits it; the calls it collects show the limit, the reason
  // and the detail passed for each retry.
  opts.on_retry = [&](int attempt, int max, std::string reason, std::string detail) -> awaitable<void> {
    calls.emplace_back(attempt, max, reason, detail);
    co_return;
  };
  // Has to exist before the chat, or the lines checked below would not be captured.
  log::Capture logs;
  LLMResponse r = chat(cloud, user_messages("hi"), opts);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.finish_reason, "error");
  // The text belongs to the 503 in the middle. The 400 that ended the retries would by itself give
  // the general failure text, as the next test shows.
  EXPECT_EQ(r.content, "服务暂时异常，请稍后再试");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::get<2>(calls[0]), "rate_limit");
  EXPECT_EQ(std::get<2>(calls[1]), "server_error");
  EXPECT_EQ(std::get<3>(calls[0]), std::get<3>(calls[1]));  // both from the first error
  EXPECT_NE(std::get<3>(calls[0]).find("Rate limit reached"), std::string::npos);
  EXPECT_EQ(std::get<1>(calls[0]), 5);
  // One first request and two retries: the 400 ends the sequence although five retries were
  // allowed.
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_TRUE(logs.contains("[Retry] Attempt 2 got non-retryable error, stopping retry"));
  EXPECT_TRUE(logs.contains("info|[CreditCheck] Returning system error: 服务暂时异常，请稍后再试"));
}

TEST_F(ProviderExchange, CloudRetrySucceedsAndErrorTextsWithoutRetry) {
  CompletionProvider cloud;
  cloud.retry_delay_scale = 0.01;
  // The default options allow at least one retry, so the 500 is followed by a second request that
  // succeeds.
  script(json::parse(R"([{"status": 500, "error": {"message": "boom"}}, {"content": "recovered"}])"));
  LLMResponse ok = chat(cloud, user_messages("hi"), ChatOptions{});
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.content, "recovered");

  struct Case {
    const char* reply;
    const char* message;
  } cases[] = {
      {R"({"status": 400, "error": {"message": "[TAVREL] 积分不足，请充值\ntrace: x"}})", "积分不足，请充值"},
      {R"({"status": 400, "error": {"message": "plain failure"}})", "请求失败，请稍后再试"},
      {R"({"status": 429, "error": {"message": "Too many requests"}, "repeat": 2})", "当前使用人数过多，请稍后再试"},
  };
  for (const auto& c : cases) {
    script(json::parse(c.reply));
    ChatOptions opts;
    // With one retry the 429 needs two replies, hence its "repeat" of 2: the first try and the
    // retry are both refused. The 400 replies are not retried and use one each.
    opts.max_retries = 1;
    LLMResponse r = chat(cloud, user_messages("hi"), opts);
    EXPECT_TRUE(r.is_error) << c.reply;
    EXPECT_EQ(r.content, c.message) << c.reply;
  }
}

TEST_F(ProviderExchange, ContextOverflowIsRaisedInBothModes) {
  const Json overflow = json::parse(R"({"status": 400, "error": {"message":
      "This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.",
      "code": "context_length_exceeded"}})");
  script(overflow);
  CompletionProvider cloud;
  // Overflow leaves the chat as an exception, while the other failures in these tests come back as
  // a response with is_error set.
  EXPECT_THROW(chat(cloud, user_messages("hi"), ChatOptions{}), ContextOverflowError);
  // The first chat used up the scripted reply, so it is queued again for custom mode.
  script(overflow);
  CompletionProvider mine(custom("gpt-4o", fake_->url() + "/v1", "sk-x"));
  EXPECT_THROW(chat(mine, user_messages("hi"), ChatOptions{}), ContextOverflowError);
}

TEST_F(ProviderExchange, CustomModeRoutesCountsAndMapsErrors) {
  // The counter is shared by the whole process, so it starts from zero here for the exact counts
  // below.
  providers::activity::_reset();
  // The login token is needed only for the counting, which ignores requests without one; the
  // request itself carries the user's own key.
  set_auth_token("login");
  CompletionProvider mine(custom("deepseek-chat", fake_->url() + "/v1", "sk-user"));
  LLMResponse r = chat(mine, user_messages("hello"), ChatOptions{});
  // Nothing is scripted, and the fake then echoes the last user text.
  EXPECT_EQ(r.content, "echo: hello");
  Json reqs = requests();
  EXPECT_EQ(reqs[0]["body"]["model"], "deepseek-chat");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-user");
  EXPECT_FALSE(reqs[0]["body"].contains("target_model"));
  EXPECT_EQ(providers::activity::pending_count(), 1);  // custom-mode requests are counted

  script(json::parse(R"({"status": 401, "error": {"message": "Incorrect API key provided"}})"));
  EXPECT_EQ(chat(mine, user_messages("x"), ChatOptions{}).content, "API Key 无效，请检查自定义模型配置");
  script(json::parse(R"({"status": 404, "error": {"message": "The model does not exist"}})"));
  EXPECT_EQ(chat(mine, user_messages("x"), ChatOptions{}).content, "模型不存在，请检查模型名称是否正确");

  CompletionProvider unreachable(custom("gpt-4o", "http://127.0.0.1:9/v1", "k"));
  EXPECT_EQ(chat(unreachable, user_messages("x"), ChatOptions{}).content, "无法连接到模型服务，请检查 API Base 地址");
  // No known provider and no base: this fails in routing, before any request could be sent.
  CompletionProvider unroutable(custom("llama-3"));
  EXPECT_EQ(chat(unroutable, user_messages("x"), ChatOptions{}).content, "模型名称无效，请检查自定义模型配置");
  EXPECT_EQ(providers::activity::pending_count(), 1);  // failures are not counted
  providers::activity::_reset();
}

TEST_F(ProviderExchange, AnthropicModelsSpeakTheMessagesProtocol) {
  script(json::parse(R"([{"content": "Let me look.",
    "tool_calls": [{"id": "toolu_1", "name": "list_dir", "arguments": {"path": "."}}]}])"));
  // The base has no /v1 here, yet the path below is /v1/messages; the routing test gets the same
  // path from a base that already ends in /v1/.
  CompletionProvider mine(custom("claude-3-5-sonnet", fake_->url(), "sk-ant"));
  LLMResponse r = chat(mine, json::parse(R"([{"role": "system", "content": "sys"},
                                            {"role": "user", "content": "what is here?"}])"),
                       ChatOptions{});
  EXPECT_FALSE(r.is_error) << r.content.value_or("");
  EXPECT_EQ(r.content, "Let me look.");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].name, "list_dir");
  Json reqs = requests();
  EXPECT_EQ(reqs[0]["path"], "/v1/messages");
  // The key goes in x-api-key, where the OpenAI protocol uses a bearer authorization header.
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "sk-ant");
  EXPECT_EQ(reqs[0]["body"]["system"], "sys");
}

TEST_F(ProviderExchange, CancellingAChatStopsItPromptly) {
  // The 10 s delay is far above the 500 ms limit below, so the test passes only if the cancel
  // interrupts the wait for the answer.
  script(json::parse(R"({"content": "late", "delay": 10})"));
  CompletionProvider cloud;
  bool cancelled = false;
  auto elapsed = run_sync([&]() -> awaitable<Clock::duration> {
    auto task = co_await spawn(cloud.chat(user_messages("hi"), ChatOptions{}));
    // Gives the chat time to send its request, so the cancel meets an exchange that is already
    // waiting.
    co_await sleep_for(200ms);
    // The clock starts after the 200 ms pause, so only the time from the cancel to the end of the
    // task is measured.
    const auto started = Clock::now();
    task.cancel();
    try {
      co_await task.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    co_return Clock::now() - started;
  }());
  EXPECT_TRUE(cancelled);
  EXPECT_LT(elapsed, 500ms);
}
