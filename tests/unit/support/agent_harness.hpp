#pragma once

// What the agent loop tests share: a model that answers from a script inside the process, tools
// whose behaviour a test chooses, and helpers that run the loop's main loop around a test body.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_home.hpp"
#include "tavrel/agent/loop.hpp"
#include "tavrel/agent/tools/base.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/base.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::testing {

using json::Json;
using providers::ChatOptions;
using providers::LLMResponse;
using providers::ToolCallRequest;

inline LLMResponse answer(std::optional<std::string> content) {
  LLMResponse r;
  r.content = std::move(content);
  return r;
}

inline ToolCallRequest tool_call(std::string id, std::string name, Json arguments) {
  ToolCallRequest c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

inline LLMResponse calls(std::vector<ToolCallRequest> tool_calls, std::optional<std::string> content = std::nullopt) {
  LLMResponse r;
  r.content = std::move(content);
  r.tool_calls = std::move(tool_calls);
  r.finish_reason = "tool_calls";
  return r;
}

inline LLMResponse with_tokens(LLMResponse r, int64_t total) {
  r.usage["total_tokens"] = total;
  return r;
}

// One scripted model call.
struct Step {
  LLMResponse response = answer("done");
  std::exception_ptr error;               // thrown instead of answering
  Clock::duration delay{};                // cancellable wait before answering
  int rate_limit_retries = 0;             // on_retry calls made before answering
};

inline Step reply(LLMResponse r) {
  Step s;
  s.response = std::move(r);
  return s;
}
inline Step slow(LLMResponse r, Clock::duration d) {
  Step s = reply(std::move(r));
  s.delay = d;
  return s;
}
template <class E>
Step raise(E e) {
  Step s;
  s.error = std::make_exception_ptr(std::move(e));
  return s;
}

// A model inside the process: turn calls are answered from `steps` ("done" once they run out);
// compression prompts are answered on their own, valid or not as `compression_fails` says.
class ScriptedProvider : public providers::LLMProvider {
 public:
  std::deque<Step> steps;
  std::vector<Json> requests;                       // messages of every turn call
  std::vector<std::optional<std::string>> models;   // model asked for per turn call
  std::vector<Json> tool_definitions;
  std::function<void(const Json&)> on_call;
  int compression_calls = 0;
  bool compression_fails = false;
  int in_flight = 0;
  int max_in_flight = 0;

  awaitable<LLMResponse> chat(Json messages, ChatOptions options) override {
    if (is_compression_prompt(messages)) {
      ++compression_calls;
      co_return compression_fails ? answer("no json here")
                                  : answer(R"({"today_summary": "今天聊了很多", "keywords": {}})");
    }
    requests.push_back(messages);
    models.push_back(options.model);
    tool_definitions.push_back(options.tools.value_or(Json::array()));
    if (on_call) on_call(messages);
    struct InFlight {
      int& n;
      explicit InFlight(int& c, int& max) : n(c) {
        if (++n > max) max = n;
      }
      ~InFlight() { --n; }
    } in(in_flight, max_in_flight);
    if (steps.empty()) co_return answer("done");
    Step step = std::move(steps.front());
    steps.pop_front();
    for (int i = 1; i <= step.rate_limit_retries; ++i)
      co_await options.on_retry(i, options.max_retries, "rate_limit", "Rate limit reached for requests");
    if (step.delay.count() > 0) co_await sleep_for(step.delay);
    if (step.error) std::rethrow_exception(step.error);
    co_return step.response;
  }
  std::string get_default_model() const override { return "scripted-model"; }

  static bool is_compression_prompt(const Json& messages) {
    return messages.size() == 1 && messages[0].value("content", "").starts_with("你是一个对话整理助手");
  }
};

// A tool whose result (and pace) the test decides; it records the context of its latest call.
class FakeTool : public agent::tools::Tool {
 public:
  FakeTool(std::string name, std::function<std::string(const Json&)> fn, Clock::duration delay = {})
      : name_(std::move(name)), fn_(std::move(fn)), delay_(delay) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "A test tool."; }
  Json parameters() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
  awaitable<std::string> execute(Json args, const agent::tools::TurnContext& turn_context) override {
    ++runs;
    started = true;
    turn = turn_context;
    context = turn.channel + ":" + turn.chat_id;
    if (delay_.count() > 0) co_await sleep_for(delay_);
    ++finished;
    co_return fn_(args);
  }
  int runs = 0;
  int finished = 0;
  bool started = false;
  agent::tools::TurnContext turn;
  std::string context;  // "{channel}:{chat id}" of `turn`

 private:
  std::string name_;
  std::function<std::string(const Json&)> fn_;
  Clock::duration delay_;
};

// Plain arguments only (no braced defaults): these are called inside co_await statements.
inline bus::InboundMessage inbound(std::string content, std::string chat_id, Json metadata, std::string channel) {
  bus::InboundMessage m;
  m.channel = std::move(channel);
  m.sender_id = "user-1";
  m.chat_id = std::move(chat_id);
  m.content = std::move(content);
  m.metadata = std::move(metadata);
  return m;
}
inline bus::InboundMessage inbound(std::string content, std::string chat_id, Json metadata) {
  return inbound(std::move(content), std::move(chat_id), std::move(metadata), "main");
}
inline Json logged_in() {
  Json m = Json::object();
  m["auth_token"] = "tok";
  return m;
}
inline bus::InboundMessage inbound(std::string content, std::string chat_id) {
  return inbound(std::move(content), std::move(chat_id), logged_in());
}

// Waits (bounded) until `cond` holds; false on time-out.
inline awaitable<bool> eventually(std::function<bool()> cond, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}
inline awaitable<bool> eventually(std::function<bool()> cond) {
  co_return co_await eventually(std::move(cond), std::chrono::seconds(5));
}

// Everything the bus carried out of the loop, in order.
struct Drained {
  std::vector<bus::OutboundMessage> outbound;
  std::vector<bus::ToolProgressEvent> progress;

  std::vector<bus::OutboundMessage> replies() const {  // chat answers, events left out
    std::vector<bus::OutboundMessage> out;
    for (const auto& m : outbound)
      if (!m.metadata.contains("event_data")) out.push_back(m);
    return out;
  }
  std::vector<Json> events(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : outbound)
      if (m.metadata.value("type", "") == type && m.metadata.contains("event_data")) out.push_back(m.metadata["event_data"]);
    return out;
  }
};

inline void drain(bus::MessageBus& bus, Drained& into) {
  while (bus.outbound_size() > 0) into.outbound.push_back(run_sync(bus.consume_outbound()));
  while (bus.progress_size() > 0) into.progress.push_back(run_sync(bus.consume_progress()));
}

// A fresh HOME with a workspace, a bus, a scripted model and a loop built on them; the login token
// is set so direct turns pass the login gate.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(workspace_);
    providers::set_auth_token("tok");
    providers::set_target_model(std::nullopt);
  }
  void TearDown() override {
    loop_.reset();
    providers::set_auth_token(std::nullopt);
    providers::set_target_model(std::nullopt);
  }

  agent::AgentLoop& make_loop() { return make_loop(agent::AgentLoopOptions{}); }
  agent::AgentLoop& make_loop(agent::AgentLoopOptions options) {
    loop_ = std::make_unique<agent::AgentLoop>(bus_, provider_, workspace_, std::move(options));
    return *loop_;
  }

  std::shared_ptr<FakeTool> add_tool(std::string name, std::function<std::string(const Json&)> fn,
                                     Clock::duration delay = {}) {
    auto tool = std::make_shared<FakeTool>(std::move(name), std::move(fn), delay);
    loop_->tools().register_tool(tool);
    return tool;
  }

  // One direct turn, bounded in time.
  std::string direct(std::string content, std::string key = "cli:direct") {
    const auto sep = key.find(':');
    return run_sync(with_timeout(
        loop_->process_direct(std::move(content), key, key.substr(0, sep), key.substr(sep + 1), false),
        std::chrono::seconds(20)));
  }

  // Runs the main loop while `body` drives it, then stops it and waits (bounded) for its end.
  void with_running_loop(std::function<awaitable<void>()> body) {
    run_sync([&]() -> awaitable<void> {
      auto runner = Task<void>::spawn(co_await asio::this_coro::executor, loop_->run());
      std::exception_ptr error;
      try {
        co_await with_timeout(body(), std::chrono::seconds(20));
      } catch (...) {
        error = std::current_exception();
      }
      loop_->stop();
      const bool ended = co_await runner.wait_until(Clock::now() + std::chrono::seconds(3));
      EXPECT_TRUE(ended) << "run did not end after stop";
      if (error) std::rethrow_exception(error);
    }());
  }

  // The session as its live file holds it.
  std::vector<Json> stored(const std::string& key) {
    session::SessionManager fresh(workspace_);
    return fresh.get_or_create(key)->messages;
  }
  bool session_file_exists(const std::string& key) {
    return std::filesystem::exists(loop_->sessions().session_path(key));
  }

  // The whole outbound and progress traffic so far.
  Drained drained() {
    drain(bus_, drained_);
    return drained_;
  }

  TempHome home_;
  std::filesystem::path workspace_ = home_.path() / "workspace";
  bus::MessageBus bus_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::unique_ptr<agent::AgentLoop> loop_;
  Drained drained_;
};

inline std::vector<std::string> roles(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("role", ""));
  return out;
}

}  // namespace tavrel::testing
