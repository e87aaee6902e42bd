// Which model answers a turn: the login gate, the desktop application's model choice file (cloud
// target model or the user's own API), and whole turns against the fake model service speaking
// the real wire format.

#include <gtest/gtest.h>

#include <fstream>

#include "support/agent_harness.hpp"
#include "support/fake_service.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/completion_provider.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using json::Json;
using tavrel::testing::answer;
using tavrel::testing::roles;

namespace {

// The stream truncates, so a second call replaces the earlier choice. The content goes in
// unchecked, which lets a test write broken JSON. The directory has to come first, since ofstream
// creates no parent directories.
void write_choice(const std::filesystem::path& home, const std::string& content) {
  std::filesystem::create_directories(home / ".tavrel");
  std::ofstream(home / ".tavrel" / "active_provider.json") << content;
}

}  // namespace

class AgentGate : public tavrel::testing::AgentFixture {};

// A missing, an empty and a null token are three different JSON shapes, and each must count as not
// logged in.
TEST_F(AgentGate, MessagesWithoutALoginTokenGetTheLoginPromptAndTouchNothing) {
  make_loop();
  Json no_token = Json::object();
  no_token["client_id"] = "c-1";
  Json empty_token = Json::object();
  empty_token["auth_token"] = "";
  Json null_token = Json::object();
  null_token["auth_token"] = nullptr;
  const std::vector<Json> metas = {no_token, empty_token, null_token};
  std::vector<bus::OutboundMessage> got;
  with_running_loop([&]() -> awaitable<void> {
    for (const Json& meta : metas) {
      // All three messages use chat u1, so the single session file check below covers them all.
      // Waiting for each reply before the next message keeps the replies in order.
      co_await bus_.publish_inbound(tavrel::testing::inbound("你好", "u1", meta));
      auto out = co_await bus_.consume_outbound_for(5s);
      // A timed-out wait adds nothing, so a lost reply shows up as a wrong size below.
      if (out) got.push_back(std::move(*out));
    }
  });
  ASSERT_EQ(got.size(), 3u);
  for (const auto& out : got) {
    EXPECT_EQ(out.content, "请先登录 tavrel 后再使用。");
    EXPECT_EQ(out.channel, "main");
    EXPECT_EQ(out.chat_id, "u1");
    EXPECT_EQ(out.metadata, Json::object());
    EXPECT_FALSE(out.is_error);
  }
  EXPECT_FALSE(session_file_exists("main:u1"));
  EXPECT_TRUE(provider_->requests.empty());

  // Direct turns carry the process-wide token, so nobody logged in means the same prompt.
  providers::set_auth_token(std::nullopt);
  EXPECT_EQ(direct("hi"), "请先登录 tavrel 后再使用。");
  EXPECT_FALSE(session_file_exists("cli:direct"));
  EXPECT_TRUE(provider_->requests.empty());
}

// Each row gives the choice file, the message's own target and the target expected after the turn.
// Every row starts from "prev", so "prev" as the result means the turn left the target alone. For
// example, the file ["cloud"] is not an object and is passed over, so the message's "m4" is taken.
TEST_F(AgentGate, ModelChoiceFileAndMessageDecideTheCloudTargetModel) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> metadata_target;
    std::optional<std::string> expected_target;
  };
  const std::vector<Case> cases = {
      {"no file: the message's choice", std::nullopt, "m1", "m1"},
      {"cloud file wins", R"({"type": "cloud", "model": "qwen-max", "extra": 1})", "m1", "qwen-max"},
      {"cloud file without model", R"({"type": "cloud", "model": ""})", "m2", "m2"},
      {"nothing chosen keeps the last value", std::nullopt, std::nullopt, "prev"},
      {"not JSON", "{oops", std::nullopt, "prev"},
      {"not an object", R"(["cloud"])", "m4", "m4"},
      {"no type", R"({"model": "x"})", std::nullopt, "prev"},
      {"custom without key stays in cloud mode", R"({"type": "custom", "api_base": "http://127.0.0.1:9/v1", "model": "llama-3"})",
       "m3", "m3"},
  };
  make_loop();
  // The optionals are stored even when empty, so a timed-out turn keeps its place and index i
  // still matches cases[i].
  std::vector<std::optional<bus::OutboundMessage>> got;
  std::vector<std::optional<std::string>> targets;
  with_running_loop([&]() -> awaitable<void> {
    int n = 0;
    for (const auto& c : cases) {
      // The file of the row before would otherwise still decide this one, above all in the rows
      // that expect no file.
      std::filesystem::remove(home_.path() / ".tavrel" / "active_provider.json");
      if (c.file) write_choice(home_.path(), *c.file);
      // The target model is process-wide state that outlives a turn, so it is reset before each
      // row.
      providers::set_target_model("prev");
      Json meta = Json::object();
      meta["auth_token"] = "tok";
      if (c.metadata_target) meta["target_model"] = *c.metadata_target;
      // The counter gives each row its own chat ("c1", "c2" and so on), so no row continues
      // another's conversation.
      co_await bus_.publish_inbound(tavrel::testing::inbound("hi", "c" + std::to_string(++n), meta));
      got.push_back(co_await bus_.consume_outbound_for(5s));
      // Read after the reply, when the turn has made its choice, and before the next row resets
      // the value.
      targets.push_back(providers::get_target_model());
    }
  });
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(got[i]->content, "done");
    EXPECT_EQ(targets[i], cases[i].expected_target);
  }
  // The loop's own provider answered every time.
  EXPECT_EQ(provider_->requests.size(), cases.size());
  for (const auto& m : provider_->models) EXPECT_EQ(m, "scripted-model");
}

// ---------------------------------------------------------------------------------------------
// Against the fake model service

class AgentWithFakeModel : public tavrel::testing::AgentFixture {
 protected:
  // The order matters: the base prepares the workspace, the fake must run before its address is
  // known, and the settings are reloaded only once the variable points at it.
  void SetUp() override {
    AgentFixture::SetUp();
    fake_ = std::make_unique<tavrel::testing::FakeService>("fake_llm.py");
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_CLOUD_API_BASE", fake_->url());
    config::reload_settings();
    notes_ = workspace_ / "notes.md";
    std::ofstream(notes_) << "第一行笔记";
  }
  void TearDown() override {
    // The loop's fixture is taken down first. The variable goes before the reload, so that the
    // settings do not keep the fake's address for later tests.
    AgentFixture::TearDown();
    env_.reset();
    config::reload_settings();
  }

  // Queues the fake's next replies. run_sync blocks until the service has accepted them, so a turn
  // started afterwards finds them in place.
  void script(const Json& replies) {
    run_sync([&]() -> awaitable<void> {
      auto r = co_await net::HttpClient::instance().post_json(fake_->url() + "/_control/script", replies, {});
      EXPECT_EQ(r.status, 200) << r.body;
    }());
  }
  // Fetches the requests the fake has logged so far. Reading or scripting does not clear the log,
  // so counts add up over a whole test.
  Json requests() {
    return run_sync([&]() -> awaitable<Json> {
      auto r = co_await net::HttpClient::instance().get(fake_->url() + "/_control/requests", {});
      co_return r.json();
    }());
  }
  // Scripts a turn of two model calls: the first reply asks for the notes file, the second ends
  // the turn with final_text. Such a turn therefore logs two requests.
  Json read_notes_then(const std::string& final_text) {
    Json call = {{"id", "call_1"}, {"name", "read_file"}, {"arguments", {{"path", notes_.string()}}}};
    return Json::array({Json{{"tool_calls", Json::array({call})}}, Json{{"content", final_text}}});
  }
  // Returns the first tool message of a request body, or a null value if there is none. In a turn
  // scripted by read_notes_then only the second request has one.
  static Json tool_message(const Json& body) {
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") return m;
    return nullptr;
  }

  std::unique_ptr<tavrel::testing::FakeService> fake_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
  std::filesystem::path notes_;
};

TEST_F(AgentWithFakeModel, CloudTurnWithAToolCallOverTheWire) {
  // The scripted provider is dropped and the loop is built by hand, so that a real
  // CompletionProvider sends its requests over HTTP.
  provider_ = nullptr;
  loop_ = std::make_unique<agent::AgentLoop>(bus_, std::make_shared<providers::CompletionProvider>(), workspace_,
                                             agent::AgentLoopOptions{});
  providers::set_auth_token("login-tok");
  write_choice(home_.path(), R"({"type": "cloud", "model": "deepseek-v3"})");
  script(read_notes_then("读完了"));

  EXPECT_EQ(direct("读一下笔记"), "读完了");
  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["path"], "/v1/chat/completions");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer login-tok");
    EXPECT_EQ(r["body"]["model"], "tavrel");
    // The chosen model travels as target_model, while the model field keeps the fixed name
    // "tavrel".
    EXPECT_EQ(r["body"]["target_model"], "deepseek-v3");
    EXPECT_EQ(r["body"]["max_tokens"], 8192);
    EXPECT_EQ(r["body"]["temperature"], 0.3);
    EXPECT_EQ(r["body"]["tools"].size(), loop_->tools().size());
  }
  // The second request carries the tool result back, tied to the call by the id "call_1" from the
  // script.
  const Json result = tool_message(reqs[1]["body"]);
  EXPECT_EQ(result["tool_call_id"], "call_1");
  EXPECT_TRUE(result["content"].get<std::string>().starts_with("第一行笔记\n\n<system-reminder>")) << result;
  EXPECT_EQ(roles(stored("cli:direct")), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));

  // A failure the provider turns into a user-facing text is answered but never stored.
  script(json::parse(R"([{"status": 400, "error": {"message": "bad request"}}])"));
  EXPECT_EQ(direct("再来"), "请求失败，请稍后再试");
  // The user's message stays in the session, which grows from four entries to five; only the
  // failure text is left out.
  EXPECT_EQ(roles(stored("cli:direct")),
            (std::vector<std::string>{"user", "assistant", "tool", "assistant", "user"}));

  // An overflow the recovery cannot cure ends the turn with an error after four attempts.
  script(json::parse(R"([{"status": 400, "repeat": 4,
    "error": {"message": "This model's maximum context length is 8192 tokens", "code": "context_length_exceeded"}}])"));
  // Starts empty, so a turn that returns without throwing fails the comparison below.
  std::string failure;
  try {
    direct("太长了");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, "Context still exceeds the model limit after reducing rich history and compressing the session.");
  // The log covers the whole test: two calls for the tool turn, one for the bad request and four
  // for the overflow, seven in all.
  EXPECT_EQ(requests().size(), 2u + 1u + 4u);
}

TEST_F(AgentWithFakeModel, CustomChoiceSendsTheTurnToTheUsersOwnApiForThatTurnOnly) {
  // The loop keeps its scripted provider, so an empty request list there proves that the turn went
  // elsewhere.
  make_loop();
  // A value is set beforehand so that the nullopt expected after the turn shows it was cleared,
  // not merely never set.
  providers::set_target_model("cloud-choice");
  write_choice(home_.path(), R"({"type": "custom", "api_base": ")" + fake_->url() +
                                 R"(/v1", "api_key": "sk-test", "model": "llama-3", "name": "我的模型"})");
  script(read_notes_then("custom answer"));

  EXPECT_EQ(direct("读一下"), "custom answer");
  EXPECT_TRUE(provider_->requests.empty());
  EXPECT_EQ(providers::get_target_model(), std::nullopt);
  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer sk-test");
  EXPECT_EQ(reqs[0]["body"]["model"], "llama-3");
  EXPECT_FALSE(reqs[0]["body"].contains("target_model"));
  EXPECT_TRUE(tool_message(reqs[1]["body"])["content"].get<std::string>().starts_with("第一行笔记\n\n<system-reminder>"));

  // Without the choice the loop's own provider answers again.
  std::filesystem::remove(home_.path() / ".tavrel" / "active_provider.json");
  // The same loop is used, so this also shows that the choice is looked up again for each turn.
  EXPECT_EQ(direct("again"), "done");
  EXPECT_EQ(provider_->requests.size(), 1u);
  EXPECT_EQ(provider_->models[0], "scripted-model");
}

// The login guards the maker's cloud only: a message without a token is answered by the user's own
// API, while a choice that lacks its key still meets the gate.
TEST_F(AgentWithFakeModel, OwnApiAnswersWithoutALogin) {
  make_loop();
  // With the process-wide token cleared and empty metadata in the message, no login can come from
  // either source.
  providers::set_auth_token(std::nullopt);
  write_choice(home_.path(), R"({"type": "custom", "api_base": ")" + fake_->url() +
                                 R"(/v1", "api_key": "sk-own", "model": "qwen"})");
  script(Json::array({Json{{"content", "mine answers"}}}));
  std::vector<bus::OutboundMessage> got;
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(tavrel::testing::inbound("你好", "u1", Json::object()));
    auto out = co_await bus_.consume_outbound_for(10s);
    if (out) got.push_back(std::move(*out));
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "mine answers");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["headers"]["authorization"], "Bearer sk-own");

  write_choice(home_.path(), R"({"type": "custom", "api_base": ")" + fake_->url() + R"(/v1", "model": "qwen"})");
  EXPECT_EQ(direct("hi"), "请先登录 tavrel 后再使用。");
  // The count stays at one: the gate answered before any request went out.
  EXPECT_EQ(requests().size(), 1u);
}
