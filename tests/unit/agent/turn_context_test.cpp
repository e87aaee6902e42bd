// Every tool call sees the context of the turn that made it: the chat, the session, the login token,
// the model and what started the turn, even while a later turn of another conversation runs.

#include <gtest/gtest.h>

#include "support/agent_harness.hpp"
#include "support/fake_service.hpp"
#include "tavrel/agent/subagent.hpp"
#include "tavrel/agent/tools/spawn.hpp"
#include "tavrel/agent/tools/turn_context.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/sandbox.hpp"
#include "tavrel/net/http_client.hpp"

using namespace tavrel;
using namespace tavrel::testing;
using json::Json;
using namespace std::chrono_literals;

namespace {

Json token_of(const std::string& token) { return Json{{"auth_token", token}}; }

// "probe" holds its call until `released`, then reports what it was told about its turn.
class Probe : public agent::tools::Tool {
 public:
  std::string name() const override { return "probe"; }
  std::string description() const override { return "Reports its turn."; }
  Json parameters() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
  awaitable<std::string> execute(Json, const agent::tools::TurnContext& turn) override {
    started = true;
    co_await eventually([this] { return released; }, 10s);
    co_return "token=" + turn.auth_token.value_or("-") + " chat=" + turn.channel + ":" + turn.chat_id +
        " session=" + turn.session_key.value_or("-");
  }
  bool started = false;
  bool released = true;
};

// The result of the latest tool call in a model request, without the time reminder.
std::string last_tool_result(const Json& request) {
  for (auto it = request.rbegin(); it != request.rend(); ++it) {
    if (it->value("role", "") != "tool") continue;
    const std::string content = it->value("content", "");
    return content.substr(0, content.find("\n\n<system-reminder>"));
  }
  return "<no tool result>";
}

}  // namespace

class TurnContextTest : public AgentFixture {};

// Two agents in one process (team members each run their own): a call of A's turn that is still
// running when B's turn starts and ends keeps A's token.
TEST_F(TurnContextTest, ARunningCallKeepsItsTurnsTokenWhileAnotherTurnRuns) {
  bus::MessageBus bus_b;
  auto provider_b = std::make_shared<ScriptedProvider>();
  auto& loop_a = make_loop();
  agent::AgentLoop loop_b(bus_b, provider_b, workspace_, agent::AgentLoopOptions{});
  auto probe_a = std::make_shared<Probe>();
  auto probe_b = std::make_shared<Probe>();
  probe_a->released = false;
  loop_a.tools().register_tool(probe_a);
  loop_b.tools().register_tool(probe_b);
  provider_->steps = {reply(calls({tool_call("a1", "probe", Json::object())})), reply(answer("A done"))};
  provider_b->steps = {reply(calls({tool_call("b1", "probe", Json::object())})), reply(answer("B done"))};

  std::string answer_a, answer_b;
  run_sync([&]() -> awaitable<void> {
    auto turn_a = co_await spawn(loop_a.process_direct_reply("a", "main:a", "main", "a", false));
    EXPECT_TRUE(co_await eventually([&] { return probe_a->started; }));
    providers::set_auth_token("tok-B");
    auto turn_b = co_await spawn(loop_b.process_direct_reply("b", "main:b", "main", "b", false));
    answer_b = (co_await turn_b.wait()).content;
    probe_a->released = true;
    answer_a = (co_await turn_a.wait()).content;
  }());
  EXPECT_EQ(answer_a, "A done");
  EXPECT_EQ(answer_b, "B done");
  ASSERT_EQ(provider_->requests.size(), 2u);
  EXPECT_EQ(last_tool_result(provider_->requests[1]), "token=tok chat=main:a session=main:a");
  ASSERT_EQ(provider_b->requests.size(), 2u);
  EXPECT_EQ(last_tool_result(provider_b->requests[1]), "token=tok-B chat=main:b session=main:b");
}

// A sub-agent carries the token of the turn that spawned it: its web search, made while a later
// message of another user is being answered, goes out with the spawner's login.
class SubagentTokenTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    cloud_ = std::make_unique<FakeService>("fake_cloud.py");
    env_ = std::make_unique<ScopedEnv>("TAVREL_CLOUD_API_BASE", cloud_->url());
    config::reload_settings();
  }
  void TearDown() override {
    AgentFixture::TearDown();
    env_.reset();
    config::reload_settings();
  }
  Json cloud_requests() {
    net::HttpRequest req;
    req.url = cloud_->url() + "/_control/requests";
    req.timeout = 5s;
    return net::HttpClient::instance().request_blocking(req).json();
  }
  std::unique_ptr<FakeService> cloud_;
  std::unique_ptr<ScopedEnv> env_;
};

// Answers by who is asking, waiting where the test needs a turn to be under way.
class RoutedProvider : public providers::LLMProvider {
 public:
  const LLMResponse search_call = calls({tool_call("w1", "web_search", Json{{"query", "tea"}})});
  const LLMResponse spawn_call = calls({tool_call("s1", "spawn", Json{{"task", "search tea"}, {"label", "tea"}})});
  bool b_in_flight = false;
  int subagent_calls = 0;
  awaitable<LLMResponse> chat(Json messages, ChatOptions) override {
    const std::string first = messages[0].value("content", "");
    const std::string last = messages.back().value("content", "");
    if (first.starts_with("# Subagent")) {
      if (++subagent_calls == 1) {
        co_await eventually([this] { return b_in_flight; }, 10s);
        co_return search_call;
      }
      co_return answer("found tea");
    }
    if (last.starts_with("from A")) {
      if (messages.back().value("role", "") == "user")
        co_return spawn_call;
    }
    if (last.find("from B") != std::string::npos && messages.back().value("role", "") == "user") {
      b_in_flight = true;
      co_await eventually([this] { return subagent_calls >= 2; }, 10s);
      co_return answer("B answered");
    }
    co_return answer("ok");
  }
  std::string get_default_model() const override { return "routed"; }
};

TEST_F(SubagentTokenTest, ASubagentSearchesWithTheSpawnersToken) {
  auto routed = std::make_shared<RoutedProvider>();
  loop_ = std::make_unique<agent::AgentLoop>(bus_, routed, workspace_, agent::AgentLoopOptions{});
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(inbound("from A", "desktop", token_of("tok-A")));
    EXPECT_TRUE(co_await eventually([&] {
      drain(bus_, drained_);
      return !drained_.replies().empty();
    }));
    co_await bus_.publish_inbound(inbound("from B", "other", token_of("tok-B")));
    EXPECT_TRUE(co_await eventually([&] { return routed->subagent_calls >= 2; }));
  });
  const Json sent = cloud_requests();
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["path"], "/api/web/search");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer tok-A");
}

// What each kind of turn tells its tools.
TEST_F(TurnContextTest, EachKindOfTurnTellsItsToolsItsOwnContext) {
  struct Case {
    std::string name;
    std::function<awaitable<void>()> turn;
    std::string channel, chat_id;
    std::optional<std::string> session_key, token;
    std::string origin;
  };
  auto& loop = make_loop();
  auto probe = add_tool("probe", [](const Json&) { return "seen"; });
  providers::set_auth_token("tok-login");
  const std::vector<Case> cases = {
      {"a user's message", [&]() -> awaitable<void> {
         bus::InboundMessage msg = inbound("hi", "desktop", token_of("tok-user"));
         co_await bus_.publish_inbound(std::move(msg));
         co_await eventually([&] { return bus_.outbound_size() > 0; });
       },
       "main", "desktop", "main:desktop", "tok-user", ""},
      {"a cron job", [&]() -> awaitable<void> {
         co_await loop.process_direct("job", "cron:j1", "weixin", "wx-1", true, "cron:j1");
       },
       "weixin", "wx-1", "cron:j1", "tok-login", "cron:j1"},
      {"the heartbeat", [&]() -> awaitable<void> {
         co_await loop.process_direct("beat", "heartbeat:main:desktop", "main", "desktop", true, "heartbeat");
       },
       "main", "desktop", "heartbeat:main:desktop", "tok-login", "heartbeat"},
      {"a sub-agent's announcement", [&]() -> awaitable<void> {
         bus::InboundMessage msg = inbound("[Subagent 'x' completed successfully]", "feishu:oc_1", Json::object(), "system");
         msg.sender_id = "subagent";
         co_await bus_.publish_inbound(std::move(msg));
         co_await eventually([&] { return bus_.outbound_size() > 0; });
       },
       "feishu", "oc_1", "feishu:oc_1", "tok-login", "system:subagent"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    provider_->steps.push_back(reply(calls({tool_call("p", "probe", Json::object())})));
    provider_->steps.push_back(reply(answer("fine")));
  }
  std::vector<agent::tools::TurnContext> told;
  const agent::tools::TurnContext not_called;
  with_running_loop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      probe->runs = 0;
      co_await c.turn();
      drain(bus_, drained_);
      told.push_back(probe->runs == 1 ? probe->turn : not_called);
    }
  });
  ASSERT_EQ(told.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(told[i].channel, c.channel);
    EXPECT_EQ(told[i].chat_id, c.chat_id);
    EXPECT_EQ(told[i].session_key, c.session_key);
    EXPECT_EQ(told[i].auth_token, c.token);
    EXPECT_EQ(told[i].model, "scripted-model");
    EXPECT_EQ(told[i].origin, c.origin);
  }
}

// The turn's model is the one it asks.
TEST_F(TurnContextTest, ToolsAreToldTheModelTheTurnAsks) {
  agent::AgentLoopOptions options;
  options.model = "configured-model";
  make_loop(options);
  auto probe = add_tool("probe", [](const Json&) { return "seen"; });
  provider_->steps = {reply(calls({tool_call("p", "probe", Json::object())})), reply(answer("fine"))};
  EXPECT_EQ(direct("hi"), "fine");
  EXPECT_EQ(probe->turn.model, "configured-model");
  EXPECT_EQ(probe->turn.origin, "");
}

// "spawn" reports back to the calling turn's conversation, "cli" "direct" for a call without one.
TEST_F(TurnContextTest, SpawnReportsToTheCallersConversation) {
  agent::SubagentOptions options;
  agent::SubagentManager manager(provider_, workspace_, bus_, options);
  agent::tools::SpawnTool spawn_tool(manager);
  agent::tools::TurnContext desktop;
  desktop.channel = "main";
  desktop.chat_id = "desktop";
  const std::vector<std::pair<agent::tools::TurnContext, std::string>> cases = {{{}, "cli:direct"},
                                                                                {desktop, "main:desktop"}};
  const Json args = {{"task", "count"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const bus::InboundMessage announced = run_sync([&]() -> awaitable<bus::InboundMessage> {
      const std::string started = co_await spawn_tool.execute(args, c.first);
      EXPECT_TRUE(started.starts_with("Subagent [count] started")) << started;
      co_return co_await with_timeout(bus_.consume_inbound(), 10s);
    }());
    EXPECT_EQ(announced.chat_id, c.second);
  }
  run_sync(manager.cancel_and_join(Clock::now() + 10s));
}

// The permission mode may change while the gateway runs (the desktop application switches it): every
// tool call is told the checker's restriction of that moment, and the built-in tools confine
// themselves by it, down to the kernel sandbox of "exec".
TEST_F(TurnContextTest, ConfinementFollowsThePermissionModeOfEachCall) {
  auto& loop = make_loop();
  auto& checker = loop.permission_checker();
  std::vector<std::optional<bool>> told;
  std::shared_ptr<FakeTool> probe;
  probe = add_tool("probe", [&](const Json&) {
    told.push_back(probe->turn.restrict_to_workspace);
    checker.set_restrict_to_workspace(!checker.restrict_to_workspace());  // switched between two calls
    return "seen";
  });
  provider_->steps = {reply(calls({tool_call("p1", "probe", Json::object()), tool_call("p2", "probe", Json{{"n", 2}})})),
                      reply(answer("fine"))};
  EXPECT_EQ(direct("hi"), "fine");
  EXPECT_EQ(told, (std::vector<std::optional<bool>>{false, true}));
  checker.set_restrict_to_workspace(false);

  if (!sandbox::support().landlock_files()) GTEST_SKIP() << "no Landlock on this kernel";
  // Written through a variable, or from Python code: neither the checker nor the command guard
  // sees a path, the sandbox (the setting "auto") does, in restrict mode only.
  const auto outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  const Json exec_args{{"command", "d=" + outside.string() + "; echo x > \"$d/planted.txt\""}};
  const Json python_args{{"code", "open('" + (outside / "planted.txt").string() + "', 'w').write('x')"}};
  for (bool restricted : {true, false, true}) {
    for (const char* tool : {"exec", "run_python"}) {
      SCOPED_TRACE(std::string(tool) + (restricted ? " restricted" : " open"));
      std::filesystem::remove(outside / "planted.txt");
      checker.set_restrict_to_workspace(restricted);
      provider_->steps = {reply(calls({tool_call("t", tool, tool == std::string("exec") ? exec_args : python_args)})),
                          reply(answer("done"))};
      provider_->requests.clear();
      EXPECT_EQ(direct("plant it"), "done");
      ASSERT_EQ(provider_->requests.size(), 2u);
      const std::string result = last_tool_result(provider_->requests[1]);
      EXPECT_EQ(std::filesystem::exists(outside / "planted.txt"), !restricted) << result;
      EXPECT_EQ(result.find(sandbox::refusal_note(sandbox::Mode::workspace)) != std::string::npos, restricted) << result;
    }
  }
}
