// Whole turns of the agent loop with a model scripted inside the process: what the session keeps,
// what the model and the desktop application see, interruption, and turns that never overlap.

#include <gtest/gtest.h>

#include <fstream>

#include "support/agent_harness.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using json::Json;
using tavrel::providers::LLMResponse;
using tavrel::testing::answer;
using tavrel::testing::calls;
using tavrel::testing::inbound;
using tavrel::testing::reply;
using tavrel::testing::roles;
using tavrel::testing::slow;
using tavrel::testing::tool_call;

namespace {

json::DumpOptions utf8() {
  json::DumpOptions o;
  o.ensure_ascii = false;
  return o;
}

// Counts pieces, not bytes: 150,000 times "é" is 150,000 characters but 300,000 bytes, which lets
// a test tell limits counted in characters from limits counted in bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The fixed part of the reminder, up to the time, which differs from run to run. Tests find this
// prefix and cut there, or check only the text on either side of the time.
const char* kReminderStart = "\n\n<system-reminder>\n[Current time: ";

// The tool message answering `call_id` in a request, without the time reminder the last message
// carries.
Json tool_message(const Json& request, const std::string& call_id) {
  // Iterates by value, so cutting the content below changes a copy and leaves the recorded request
  // whole for later checks. When several tool messages share an id, the first one is returned.
  for (Json m : request) {
    if (m.value("role", "") != "tool" || m.value("tool_call_id", "") != call_id) continue;
    const std::string content = m["content"];
    // Without a reminder, find gives npos and substr then keeps the whole content, so the same
    // line serves messages in the middle of the request and the last one.
    m["content"] = content.substr(0, content.find(kReminderStart));
    return m;
  }
  return nullptr;
}

// Joins tool name, status and content into one string, such as "read_file|start|...", so that a
// single comparison covers all three fields and a failure prints them together.
std::vector<std::string> progress_texts(const std::vector<bus::ToolProgressEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.tool_name + "|" + e.status + "|" + e.content);
  return out;
}

}  // namespace

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own. They
// drive turns through direct(), which returns the answer text, without a running bus loop.
class AgentTurn : public tavrel::testing::AgentFixture {};

// One turn with two model calls: the first response asks for two tools, the second answers. The
// same batch is then checked in three places, each with its own form of the tool result: the
// session file (short), the next request (whole) and the progress events (short, with a status
// mark).
TEST_F(AgentTurn, ToolBatchIsStoredWholeFedBackAndShownAsProgress) {
  auto& loop = make_loop();
  const auto notes = workspace_ / "notes.md";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the turn reads it. 300 characters is well over the 100 that the stored form keeps, which makes
  // the cut visible.
  std::ofstream(notes) << std::string(300, 'n');
  // The keys are deliberately in neither alphabetical nor display order: the progress line further
  // down has to show path first, then alpha, then zeta.
  const Json read_args = {{"zeta", 1}, {"path", notes.string()}, {"alpha", 2}};
  const Json list_args = {{"path", workspace_.string()}};
  provider_->steps = {
      reply(calls({tool_call("c1", "read_file", read_args), tool_call("c2", "list_dir", list_args)}, "Let me look")),
      reply(answer("读完了")),
  };

  EXPECT_EQ(direct("看看笔记"), "读完了");

  const std::vector<std::string> defaults = {"read_file", "write_file", "edit_file", "list_dir", "exec",
                                             "run_python", "web_search", "web_fetch", "browser", "message",
                                             "spawn", "recall", "vision"};
  // Order counts as well as content: the definitions sent to the model are indexed by position
  // below, with "exec" expected at 4.
  EXPECT_EQ(loop.tools().tool_names(), defaults);
  ASSERT_EQ(provider_->requests.size(), 2u);
  ASSERT_EQ(provider_->tool_definitions[0].size(), defaults.size());
  EXPECT_EQ(provider_->tool_definitions[0][4]["function"]["name"], "exec");
  EXPECT_EQ(provider_->models[0], "scripted-model");

  // The file holds the user message, the complete batch (assistant first, results in call order)
  // and the answer; tool results are stored short.
  const auto file = stored("cli:direct");
  ASSERT_EQ(roles(file), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  EXPECT_EQ(file[0]["content"], "看看笔记");
  EXPECT_FALSE(file[0].contains("auto_generated"));
  EXPECT_EQ(file[1]["content"], "Let me look");
  EXPECT_EQ(file[1]["tool_calls"][0]["id"], "c1");
  EXPECT_EQ(file[1]["tool_calls"][0]["type"], "function");
  // Arguments are stored as JSON text inside a string, not as a nested object, so the check
  // compares against a dump.
  EXPECT_EQ(file[1]["tool_calls"][0]["function"]["arguments"], json::dumps(read_args, utf8()));
  EXPECT_EQ(file[2]["tool_call_id"], "c1");
  EXPECT_EQ(file[2]["name"], "read_file");
  // 300 characters become the first 100 plus "...", 103 in all.
  EXPECT_EQ(file[2]["content"], std::string(100, 'n') + "...");
  EXPECT_EQ(file[3]["tool_call_id"], "c2");
  EXPECT_EQ(file[4]["content"], "读完了");
  // The reminder belongs to the requests alone. If it reached the file, outdated times would come
  // back to the model with the history of later turns.
  for (const auto& m : file) EXPECT_EQ(m["content"].get<std::string>().find("<system-reminder>"), std::string::npos);

  // The model sees the whole result on its next call, and the time reminder on the last message.
  const Json& second = provider_->requests[1];
  EXPECT_EQ(tool_message(second, "c1")["content"], std::string(300, 'n'));
  const std::string last = second.back()["content"];
  EXPECT_NE(last.find(kReminderStart), std::string::npos);
  EXPECT_TRUE(last.ends_with("stored conversation history.\n</system-reminder>")) << last;
  const std::string first_last = provider_->requests[0].back()["content"];
  // In the first request the last message is the user's own, and the reminder follows its text
  // directly. In the second request the last message is a tool result, which is why tool_message
  // has to cut the reminder off.
  EXPECT_TRUE(first_last.starts_with(std::string("看看笔记") + kReminderStart)) << first_last;

  const std::string args_shown = "{\"path\": \"" + notes.string() + "\", \"alpha\": 2, \"zeta\": 1}";
  const auto progress = progress_texts(drained().progress);
  // One event for the text that came along with the tool calls, then a start and a complete event
  // for each of the two calls, in call order: 1 + 2 * 2 = 5.
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress[0], "thinking|progress|Let me look");
  EXPECT_EQ(progress[1], "read_file|start|正在执行: read_file(" + args_shown + ")");
  EXPECT_EQ(progress[2], "read_file|complete|✅ 执行完成: " + std::string(100, 'n') + "...");
  EXPECT_TRUE(progress[3].starts_with("list_dir|start|正在执行: list_dir({\"path\": ")) << progress[3];
  EXPECT_TRUE(progress[4].starts_with("list_dir|complete|✅ 执行完成: ")) << progress[4];
}

// A conversation long enough to be held in several pieces of lines reaches the model whole in every
// request of a turn, rich versions included: the list is what the context builder makes of the
// session's history at that moment (the requests are made on a worker from a snapshot).
TEST_F(AgentTurn, ALongConversationReachesTheModelWholeInEveryRequest) {
  // 1500 rounds of three messages fill indexes 0 to 4499. The turn then adds the user message at
  // 4500, the assistant's call at 4501, the tool result at 4502 and the answer at 4503; the checks
  // at the end rely on these positions.
  auto& loop = make_loop();
  auto s = loop.sessions().get_or_create("cli:direct");
  for (int i = 0; i < 1500; ++i) {
    const std::string id = "old" + std::to_string(i);
    s->append_message(Json{{"role", "user"}, {"content", "问 " + std::to_string(i) + std::string(200, 'q')}, {"timestamp", "t"}});
    s->append_message(Json{{"role", "assistant"}, {"content", ""}, {"timestamp", "t"},
                           {"tool_calls", Json::array({Json{{"id", id}, {"type", "function"},
                                                            {"function", {{"name", "exec"}, {"arguments", "{}"}}}}})}});
    // The second argument is the rich version of the record: the file form says "short..." while
    // the rich form carries 1000 characters. A request built from the wrong one would differ from
    // the expected list.
    s->append_message(Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "exec"}, {"content", "short..."}},
                      Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "exec"}, {"content", std::string(1000, 'r')}});
  }
  loop.sessions().save(s);
  // A copy taken before the turn. Appending to it by hand recreates the session as it stood when
  // each request was made, while the session itself has already moved on to the end of the turn.
  session::Session at(*s);
  provider_->steps = {reply(calls({tool_call("c1", "list_dir", Json{{"path", workspace_.string()}})})),
                      reply(answer("好"))};

  EXPECT_EQ(direct("再看看"), "好");

  // Builds the list with the loop's own context builder. The current message is left out because
  // it has already been appended to the history and would otherwise appear twice.
  auto expected = [&](const session::Session& session) {
    agent::ContextBuilder::BuildArgs args;
    args.history = session.get_history();
    args.channel = "cli";
    args.chat_id = "direct";
    args.session = &session;
    args.include_current_message = false;
    return json::dumps(loop.context().build_messages(args));
  };
  // The reminder holds the time and is not part of what the builder returns here, so it is cut
  // from the last message before comparing. The request is taken by value and the recording stays
  // as it was.
  auto without_reminder = [](Json request) {
    const std::string last = request.back()["content"];
    request.back()["content"] = last.substr(0, last.find(kReminderStart));
    return json::dumps(request);
  };
  ASSERT_EQ(provider_->requests.size(), 2u);
  // By the first request the turn has added only the user message.
  at.append_message(s->messages[4500]);
  EXPECT_EQ(without_reminder(provider_->requests[0]), expected(at));
  // Counted from the end, the rich records are the assistant's call (size - 3), the tool result
  // (size - 2) and the final answer (size - 1). The second request was made before the answer
  // existed, so only the first two are appended.
  const auto& rich = s->recent_rich_messages();
  at.append_message(s->messages[4501], rich[rich.size() - 3]);
  at.append_message(s->messages[4502], rich[rich.size() - 2]);
  EXPECT_EQ(without_reminder(provider_->requests[1]), expected(at));
}

// Two calls in one batch: one returns an oversized result, the other takes an oversized argument.
// Each is cut to a different length depending on where it is kept, so the file, the rich records
// and the next request are all checked.
TEST_F(AgentTurn, LargeResultsAndArgumentsAreCutWithTheirNotices) {
  auto& loop = make_loop();
  auto big = add_tool("big", [](const Json&) { return repeat("é", 150000); });
  const auto out = workspace_ / "out.txt";
  const std::string content(5000, 'w');
  provider_->steps = {
      reply(calls({tool_call("c1", "big", Json::object()),
                   tool_call("c2", "write_file", Json{{"path", out.string()}, {"content", content}})})),
      reply(answer("ok")),
  };
  log::Capture logs;
  EXPECT_EQ(direct("go"), "ok");
  // The tool itself gets the full argument: all 5000 characters are written, and shortening
  // touches only the stored record.
  EXPECT_EQ(text::length(std::string(std::istreambuf_iterator<char>(std::ifstream(out).rdbuf()), {})), 5000u);
  EXPECT_TRUE(logs.contains("Tool result truncated: big from 150,000 to 100,000 chars"));

  // What the model is given is cut to 100,000 characters first; the rich record keeps 50,000 of that.
  const std::string rich_notice = "\n\n⚠️ 结果过大（100,034字符），已截断至50,000字符";
  // Explains the odd number in the rich notice: the first cut leaves 100,000 characters and
  // appends a notice of 34, so the second cut sees a text of 100,034.
  EXPECT_EQ(text::length("\n\n⚠️ 结果过大（150,000字符），已截断至100,000字符"), 34u);
  const std::string rich_result = repeat("é", 50000) + rich_notice;
  EXPECT_EQ(tool_message(provider_->requests[1], "c1")["content"], rich_result);

  const auto file = stored("cli:direct");
  ASSERT_EQ(roles(file), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  EXPECT_EQ(file[2]["content"], repeat("é", 100) + "...");
  const Json stored_args = json::parse(file[1]["tool_calls"][1]["function"]["arguments"].get<std::string>());
  // A long string argument keeps its first 200 characters and a notice with the original length,
  // while the short path stays whole. The shortened arguments must still parse as JSON, which the
  // parse above depends on.
  EXPECT_EQ(stored_args["content"], std::string(200, 'w') + "...（已截断，原文5,000字符）");
  EXPECT_EQ(stored_args["path"], out.string());

  // The rich versions (what the next model calls see) keep the whole argument.
  const auto& rich = loop.sessions().get_or_create("cli:direct")->recent_rich_messages();
  // One rich record for each message of the turn, in the same order as the file, so the same index
  // means the same message in both.
  ASSERT_EQ(rich.size(), 5u);
  EXPECT_EQ(json::parse(rich[1]["tool_calls"][1]["function"]["arguments"].get<std::string>())["content"], content);
  EXPECT_EQ(rich[2]["content"], rich_result);
  // The assistant message is at 2 here but at 1 in the file, since the request starts with a
  // message that the session does not store.
  const Json fed_back = json::parse(provider_->requests[1][2]["tool_calls"][1]["function"]["arguments"].get<std::string>());
  EXPECT_EQ(fed_back["content"], content);
  EXPECT_EQ(big->runs, 1);
}

// The four calls carry different ids but the same tool and arguments, so what counts as identical
// is name plus arguments. Calls 1 and 2 run; calls 3 and 4 get the warning as their result, and
// the model still gets to answer afterwards.
TEST_F(AgentTurn, ThirdIdenticalCallInATurnIsNotRunAndGetsTheRepeatWarning) {
  make_loop();
  auto probe = add_tool("probe", [](const Json&) { return "probed"; });
  const Json args = {{"q", "same"}};
  for (int i = 1; i <= 4; ++i) provider_->steps.push_back(reply(calls({tool_call("c" + std::to_string(i), "probe", args)})));
  provider_->steps.push_back(reply(answer("stop")));
  log::Capture logs;

  EXPECT_EQ(direct("loop"), "stop");
  EXPECT_EQ(probe->runs, 2);
  const std::string warning =
      "⚠️ 检测到重复调用：你已经连续3次使用 probe 执行完全相同的操作。这说明当前方法可能无效，请换一种方式、换一个工具、"
      "或调整参数来完成任务。如果确实需要重试，请等待片刻后再试。";
  ASSERT_EQ(provider_->requests.size(), 5u);
  // A result first shows up in the request after the call: requests[0] led to c1, so c2's result
  // is in requests[2] and c3's in requests[3]. The fourth call gets the very same text, still
  // saying three times.
  EXPECT_EQ(tool_message(provider_->requests[2], "c2")["content"], "probed");
  EXPECT_EQ(tool_message(provider_->requests[3], "c3")["content"], warning);
  EXPECT_EQ(tool_message(provider_->requests[4], "c4")["content"], warning);
  EXPECT_TRUE(logs.contains("warning|[Loop Detection] probe:{\"q\": \"same\"}"));
  int repeats = 0;
  // Each comparison adds 0 or 1, so the sum is the number of complete events showing the repeat
  // notice: one for c3 and one for c4.
  for (const auto& e : drained().progress) repeats += e.status == "complete" && e.content == "⚠️ 重复调用检测";
  EXPECT_EQ(repeats, 2);

  // Detection starts afresh with every turn.
  provider_->steps.push_back(reply(calls({tool_call("c5", "probe", args)})));
  EXPECT_EQ(direct("again"), "done");
  // Same session, tool and arguments as before, yet the call runs: 2 runs from the first turn plus
  // 1. Were the count kept across turns, this call would have been the fifth and refused.
  EXPECT_EQ(probe->runs, 3);
}

TEST_F(AgentTurn, CallsSharingOneIdStillCompleteTheirBatch) {
  // Some models send every call of a response with the same (or an empty) id; the batch is complete
  // when each call has its result, so neither result is lost.
  make_loop();
  // Echoes its argument, so the stored results show which call each one belongs to when the ids
  // cannot.
  auto probe = add_tool("probe", [](const Json& args) { return "seen " + args.value("n", std::string()); });
  provider_->steps = {reply(calls({tool_call("", "probe", Json{{"n", "1"}}), tool_call("", "probe", Json{{"n", "2"}})})),
                      reply(answer("both"))};
  EXPECT_EQ(direct("go"), "both");
  EXPECT_EQ(probe->runs, 2);
  const auto file = stored("cli:direct");
  ASSERT_EQ(roles(file), (std::vector<std::string>{"user", "assistant", "tool", "tool", "assistant"}));
  EXPECT_EQ(file[2]["content"], "seen 1");
  EXPECT_EQ(file[3]["content"], "seen 2");
}

TEST_F(AgentTurn, EmptyAnswersRetryOnceAndTheIterationLimitEndsTheTurn) {
  // One scripted turn: the limit on model calls, the responses in order, the text the caller
  // should get, and how many calls the model should have seen.
  struct Case {
    const char* name;
    int64_t max_iterations;
    std::vector<tavrel::testing::Step> steps;
    std::string expected;
    size_t model_calls;
  };
  const auto probe_call = [] { return calls({tool_call("p", "probe", Json::object())}); };
  std::vector<Case> cases;
  // With limit 0 two calls still go through, so zero does not mean none, whereas -1 does. An
  // answer counts as empty when it is "", absent or only white space; one retry follows, and a
  // second empty answer ends the turn with "".
  cases.push_back({"empty then text", 0, {reply(answer("")), reply(answer("好的"))}, "好的", 2});
  cases.push_back({"absent then text", 0, {reply(answer(std::nullopt)), reply(answer("x"))}, "x", 2});
  cases.push_back({"empty twice", 0, {reply(answer("")), reply(answer(" \n"))}, "", 2});
  cases.push_back({"retry counts against the limit", 1, {reply(answer("")), reply(answer("never"))}, "", 1});
  // Both allowed calls are spent on tool requests, so the scripted "never" is not reached and the
  // caller gets "". Two identical probe calls stay below the repeat warning, which starts at the
  // third.
  cases.push_back({"limit reached while asking for tools", 2, {reply(probe_call()), reply(probe_call()), reply(answer("never"))}, "", 2});
  cases.push_back({"negative limit makes no call", -1, {reply(answer("never"))}, "", 0});

  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::AgentLoopOptions options;
    options.max_iterations = c.max_iterations;
    make_loop(options);
    add_tool("probe", [](const Json&) { return "ok"; });
    // The request list would otherwise carry over from the previous case and spoil the count of
    // model calls.
    provider_->requests.clear();
    provider_->steps.assign(c.steps.begin(), c.steps.end());
    // A new session for each case, so that back() below is a record of this case's turn.
    const std::string key = "cli:case" + std::to_string(++n);
    EXPECT_EQ(direct("question", key), c.expected);
    EXPECT_EQ(provider_->requests.size(), c.model_calls);
    const auto file = stored(key);
    ASSERT_FALSE(file.empty());
    // Even a turn without an answer, or without any model call, closes with an assistant record;
    // its content is then the empty string.
    EXPECT_EQ(file.back()["role"], "assistant");
    EXPECT_EQ(file.back()["content"], c.expected);
  }
}

TEST_F(AgentTurn, MessageToolAttachmentsLandOnTheStoredAssistantRecord) {
  // One call of the message tool: its arguments, the media and files expected on the stored
  // record, and a log line to look for, or null when none is checked.
  struct Case {
    const char* name;
    Json arguments;
    Json media;  // null: none expected
    Json files;
    const char* log;
  };
  // The first case is not valid JSON as it stands, because \U is no JSON escape; the path must
  // still come out with its single backslashes. In the log the list is dumped as JSON, hence the
  // doubled ones. Text that cannot be parsed yields no attachment and a log line, but the turn
  // goes on.
  const std::vector<Case> cases = {
      {"windows path with single backslashes", Json{{"content", "图"}, {"images", R"(["C:\Users\me\a.png"])"}},
       Json::array({R"(C:\Users\me\a.png)"}), nullptr, "Extracted media from message tool: [\"C:\\\\Users\\\\me\\\\a.png\"]"},
      {"list and text list", Json{{"images", Json::array({"/tmp/a.png"})}, {"files", R"(["/tmp/r.pdf"])"}},
       Json::array({"/tmp/a.png"}), Json::array({"/tmp/r.pdf"}), "Extracted files from message tool: [\"/tmp/r.pdf\"]"},
      {"garbage", Json{{"images", "[not json"}}, nullptr, nullptr, "Failed to parse images JSON: [not json, error: "},
      {"empty list text", Json{{"files", "[]"}}, nullptr, nullptr, nullptr},
  };
  make_loop();
  auto message = add_tool("message", [](const Json&) { return "Message sent"; });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->steps = {reply(calls({tool_call("m", "message", c.arguments)})), reply(answer("sent"))};
    log::Capture logs;
    const std::string key = "weixin:chat" + std::to_string(++n);
    EXPECT_EQ(direct("send it", key), "sent");
    // The tool is told which conversation it is working for, in the same "channel:chat" form as
    // the session key.
    EXPECT_EQ(message->context, key);
    const auto file = stored(key);
    ASSERT_EQ(file.size(), 4u);
    // Index 1 is the assistant message holding the call, not the final answer at 3. An absent
    // field reads as a null Json here, which equals the nullptr entries of the table.
    EXPECT_EQ(file[1].value("media", Json()), c.media);
    EXPECT_EQ(file[1].value("files", Json()), c.files);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

TEST(AgentHelpers, FeishuScopesAreFoundInPythonResultsOnly) {
  struct Case {
    const char* tool;
    const char* result;
    std::vector<std::string> scopes;
  };
  // Both conditions have to hold: the tool is run_python, and the text contains a trigger such as
  // 权限 or insufficient_scope. The fourth and fifth cases each miss one of them. The vectors are
  // compared whole, so the order of the scopes matters too.
  const std::vector<Case> cases = {
      {"run_python", "缺少权限，请执行 lark-cli auth login --scope \"im:message:send\" 后重试",
       {"im:message:send", "\"im:message:send\""}},
      {"run_python", "权限不足，会议时间 10:30", {"10:30"}},
      {"run_python", "insufficient_scope: --scope 'docs:doc:read, im:chat' later",
       {"docs:doc:read", "im:chat", "'docs:doc:read"}},
      {"run_python", "--scope a:b but no trigger words", {}},
      {"exec", "权限 --scope a:b", {}},
      {"run_python", "", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::AgentLoop::_extract_feishu_required_scopes(c.tool, c.result), c.scopes) << c.result;
}

// ---------------------------------------------------------------------------------------------
// Through the bus

class AgentRun : public tavrel::testing::AgentFixture {};

// Three messages meet three outcomes of the model call: a response flagged as an error, an
// exception and a normal answer. The loop has to survive the first two and keep serving.
TEST_F(AgentRun, ErrorResponsesAreAnsweredButNotStoredAndFailuresGetTheErrorReply) {
  make_loop();
  LLMResponse failed = answer("服务暂时异常，请稍后再试");
  failed.is_error = true;
  failed.finish_reason = "error";
  provider_->steps = {reply(failed), tavrel::testing::raise(std::runtime_error("boom")), reply(answer("still here"))};
  const Json meta = {{"auth_token", "tok"}, {"subject", "Re: plans"}, {"client_id", "c-1"}};
  log::Capture logs;
  std::vector<bus::OutboundMessage> got;
  const std::vector<std::string> texts = {"one", "two", "three"};
  // Waits for each reply before sending the next message. Sent together, a waiting message could
  // interrupt the turn before it.
  with_running_loop([&]() -> awaitable<void> {
    for (const auto& text : texts) {
      co_await bus_.publish_inbound(inbound(text, "u1", meta));
      // Bounded, so a missing reply leaves the list short and fails the size check below instead
      // of hanging the test.
      auto out = co_await bus_.consume_outbound_for(5s);
      if (out) got.push_back(std::move(*out));
    }
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content, "服务暂时异常，请稍后再试");
  EXPECT_TRUE(got[0].is_error);
  EXPECT_EQ(got[0].metadata, meta);  // the inbound metadata travels back unchanged
  EXPECT_EQ(got[0].channel, "main");
  EXPECT_EQ(got[0].chat_id, "u1");
  EXPECT_EQ(got[1].content, "Sorry, I encountered an error: boom");
  // Unlike the error response above, the apology for an exception is not flagged as an error and
  // carries empty metadata.
  EXPECT_FALSE(got[1].is_error);
  EXPECT_EQ(got[1].metadata, Json::object());
  EXPECT_EQ(got[2].content, "still here");
  EXPECT_TRUE(logs.contains("error|Error processing message: boom"));
  EXPECT_TRUE(logs.contains("error|LLM API call failed: boom"));
  EXPECT_TRUE(logs.contains("error|Messages sent to LLM: [\n  {"));
  // All three user messages are kept, but only the last turn has an assistant record: neither the
  // error response nor the apology enters the history the model will see.
  EXPECT_EQ(roles(stored("main:u1")), (std::vector<std::string>{"user", "user", "user", "assistant"}));
}

// Crosses the two kinds of slow step with the two kinds of second message. The slow step lasts 60
// s while the waits for replies last 5 s, so a case can only pass if the step is really cancelled.
TEST_F(AgentRun, AWaitingMessageInterruptsTheAwaitedStep) {
  struct Case {
    const char* name;
    bool slow_tool;       // else the model call is the slow step
    bool interrupt_only;  // the second message is the desktop's stop request
  };
  const std::vector<Case> cases = {
      {"tool, new message", true, false},
      {"tool, stop request", true, true},
      {"model, new message", false, false},
      {"model, stop request", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chat = "a" + std::to_string(++n);
    make_loop();
    provider_->requests.clear();
    auto fast = add_tool("probe", [](const Json&) { return "fast"; });
    auto slow_tool = add_tool("slow", [](const Json&) { return "late"; }, 60s);
    if (c.slow_tool) {
      // The quick call comes first, so when the interruption arrives the batch holds one result of
      // two. Assigning the list also drops any "B done" left unused by a stop-request case.
      provider_->steps = {reply(calls({tool_call("c1", "probe", Json::object()), tool_call("c2", "slow", Json::object())})),
                          reply(answer("B done"))};
    } else {
      provider_->steps = {slow(answer("A late"), 60s), reply(answer("B done"))};
    }
    const Json stop_meta = {{"auth_token", "tok"}, {"interrupt", true}};
    log::Capture logs;
    std::vector<bus::OutboundMessage> got;
    bool started = false;
    with_running_loop([&]() -> awaitable<void> {
      co_await bus_.publish_inbound(inbound("A", chat));
      // The second message must not go out until the slow step is under way; sent earlier, it
      // would not test the cancelling of that step.
      started = co_await tavrel::testing::eventually([&] {
        return c.slow_tool ? slow_tool->started : provider_->requests.size() == 1;
      });
      // (No ?: inside a co_await statement: g++ 12 destroys the temporaries of both branches.)
      bus::InboundMessage second = inbound("B", "b");
      // The stop request goes to the same chat, while the plain message above goes to chat "b": a
      // message for another conversation interrupts as well.
      if (c.interrupt_only) second = inbound("__INTERRUPT__", chat, stop_meta);
      co_await bus_.publish_inbound(std::move(second));
      if (c.interrupt_only) {
        // Once this line is logged the stop request has been taken from the queue. The short pause
        // after it gives a wrongly sent reply time to appear, since the expected outcome is
        // silence.
        co_await tavrel::testing::eventually([&] { return logs.contains("Ignoring interrupt signal from main:user-1"); });
        co_await sleep_for(200ms);
        while (bus_.outbound_size() > 0) got.push_back(co_await bus_.consume_outbound());
      } else {
        auto out = co_await bus_.consume_outbound_for(5s);
        if (out) got.push_back(std::move(*out));
      }
    });
    EXPECT_TRUE(started);
    if (c.interrupt_only) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].chat_id, "b");
      EXPECT_EQ(got[0].content, "B done");
    }
    EXPECT_TRUE(logs.contains("New message detected, interrupting session: main:" + chat));
    EXPECT_TRUE(logs.contains("Task interrupted for session: main:" + chat));
    EXPECT_TRUE(logs.contains(c.slow_tool ? "Tool execution cancelled by interruptor" : "LLM call cancelled by interruptor"));
    // Only the user message: the batch whose first result was in stays out of the file.
    EXPECT_EQ(roles(stored("main:" + chat)), std::vector<std::string>{"user"});
    // Started but not finished: the tool was cancelled and did not run to its end.
    EXPECT_EQ(slow_tool->finished, 0);
    if (c.slow_tool) {
      EXPECT_EQ(fast->runs, 1);
    }
  }
}

// The file lies outside the workspace and the mode is strict, so reading it raises a question. The
// second message arrives while the question is open: the question ends as a refusal, and the turn
// is then stopped at its next model call.
TEST_F(AgentRun, PermissionQuestionEndsAsARefusalAndTheTurnStopsAtItsNextStep) {
  agent::AgentLoopOptions options;
  options.permission_mode = "strict";
  auto& loop = make_loop(options);
  const auto outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "s";
  // The question and the refusal quote the resolved path. Where the temporary directory sits
  // behind a symbolic link, the path as built would not match.
  const std::string resolved = std::filesystem::canonical(outside / "secret.txt").string();
  provider_->steps = {reply(calls({tool_call("r1", "read_file", Json{{"path", (outside / "secret.txt").string()}})})),
                      slow(answer("never"), 60s), reply(answer("B done"))};
  log::Capture logs;
  std::vector<bus::OutboundMessage> got;
  bool asked = false;
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(inbound("read it", "desktop"));
    // Makes sure the question is open before the second message is sent.
    asked = co_await tavrel::testing::eventually([&] { return loop.permission_checker().pending_count() == 1; });
    co_await bus_.publish_inbound(inbound("B", "b"));
    // Collects until the first message without event_data, which is the reply to "B", or until 5 s
    // pass with nothing. The check on the metadata has to come before the move empties the
    // message.
    while (true) {
      auto out = co_await bus_.consume_outbound_for(5s);
      if (!out) break;
      const bool is_reply = !out->metadata.contains("event_data");
      got.push_back(std::move(*out));
      if (is_reply) break;
    }
  });
  EXPECT_TRUE(asked);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].metadata["type"], "permission_request");
  EXPECT_EQ(got[0].metadata["event_data"]["path"], resolved);
  EXPECT_EQ(got[1].chat_id, "b");
  EXPECT_EQ(got[1].content, "B done");
  EXPECT_TRUE(logs.contains("cancelled by user interrupt"));
  EXPECT_TRUE(logs.contains("Task interrupted for session: main:desktop"));

  // The refused batch is complete, so it is stored; the answer never came.
  const std::string refusal = "权限被拒绝: 访问路径 " + resolved + " 的权限被拒绝。请请求用户授权后重试。";
  const auto file = stored("main:desktop");
  ASSERT_EQ(roles(file), (std::vector<std::string>{"user", "assistant", "tool"}));
  // The length of the path depends on the machine, so the refusal may or may not exceed the 100
  // characters kept in the file. Both outcomes are covered, counted in characters since the text
  // is mostly multi-byte.
  EXPECT_EQ(file[2]["content"], text::length(refusal) > 100 ? text::prefix(refusal, 100) + "..." : refusal);
  bool shown = false;
  for (const auto& e : drained().progress)
    shown = shown || e.content == "🔒 权限不足: 访问路径 " + resolved + " 的权限被拒绝";
  EXPECT_TRUE(shown);
}

TEST_F(AgentRun, FeishuScopeEventIsRaisedUnlessTheMessageIsAlreadyARetry) {
  make_loop();
  add_tool("run_python", [](const Json&) {
    return "权限不足，请先执行 lark-cli auth login --scope \"im:message:send\"";
  });
  // The same script twice, a tool call and an answer for each message, so the two turns differ
  // only in their metadata.
  for (int i = 0; i < 2; ++i)
    provider_->steps.insert(provider_->steps.end(),
                            {reply(calls({tool_call("p", "run_python", Json{{"code", "x"}})})), reply(answer("ok"))});
  const Json retry_meta = {{"auth_token", "tok"}, {"feishu_scope_retry_attempt", 1}};
  std::vector<bus::OutboundMessage> got;
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(inbound("发消息", "desktop"));
    co_await bus_.publish_inbound(inbound("发消息", "desktop", retry_meta));
    // Three messages are due: the event, then one answer per turn. An event precedes its turn's
    // answer, so one raised by the retry would take the third place and fail the last check.
    for (int i = 0; i < 3; ++i) {
      auto out = co_await bus_.consume_outbound_for(5s);
      if (out) got.push_back(std::move(*out));
    }
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].metadata["type"], "feishu_scope_required");
  EXPECT_EQ(got[0].content, "");
  // Carries the user's original text so that it can be sent again, and attempt 0 because the first
  // message had no retry count.
  const Json expected = {{"required_scopes", Json::array({"im:message:send", "\"im:message:send\""})},
                         {"retry_content", "发消息"},
                         {"retry_attempt", 0}};
  EXPECT_EQ(got[0].metadata["event_data"], expected);
  EXPECT_EQ(got[1].content, "ok");
  EXPECT_EQ(got[2].content, "ok");  // no second event
}

// ---------------------------------------------------------------------------------------------
// Direct turns

class AgentDirect : public tavrel::testing::AgentFixture {};

TEST_F(AgentDirect, TurnsOfOneLoopNeverOverlap) {
  make_loop();
  // Each answer takes long enough that two turns running at once would have both model calls open
  // together and push max_in_flight to 2.
  provider_->steps = {slow(answer("one"), 150ms), slow(answer("two"), 150ms)};
  std::string first, second;
  run_sync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Both tasks are spawned before either is awaited, so the second really competes with the
    // first for the loop.
    auto a = Task<std::string>::spawn(ex, loop_->process_direct("1", "cli:one", "cli", "one", false));
    auto b = Task<std::string>::spawn(ex, loop_->process_direct("2", "cli:two", "cli", "two", true));
    first = co_await with_timeout(a.wait(), 10s);
    second = co_await with_timeout(b.wait(), 10s);
  }());
  EXPECT_EQ(first, "one");
  EXPECT_EQ(second, "two");
  EXPECT_EQ(provider_->max_in_flight, 1);
  EXPECT_EQ(roles(stored("cli:one")), (std::vector<std::string>{"user", "assistant"}));
  // The last argument of the second call is true and marks its user message as generated; in a
  // turn without it the field is absent.
  EXPECT_EQ(stored("cli:two")[0]["auto_generated"], true);
}

TEST_F(AgentDirect, AMessageWaitingForTheTurnInterruptsADirectTurn) {
  make_loop();
  provider_->steps = {slow(answer("cron late"), 60s), reply(answer("user answered"))};
  // A value no turn returns, so that the empty answer expected below cannot be mistaken for a
  // variable that was not assigned.
  std::string direct_answer = "unset";
  std::vector<bus::OutboundMessage> got;
  with_running_loop([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto job = Task<std::string>::spawn(ex, loop_->process_direct("job", "cron:j1", "cli", "direct", true));
    // The job must be inside its model call, and so hold the turn, when the user's message
    // arrives.
    co_await tavrel::testing::eventually([&] { return provider_->requests.size() == 1; });
    co_await bus_.publish_inbound(inbound("hello", "u9"));
    direct_answer = co_await with_timeout(job.wait(), 5s);
    auto out = co_await bus_.consume_outbound_for(5s);
    if (out) got.push_back(std::move(*out));
  });
  // An interrupted direct turn returns an empty string to its caller and does not throw, in
  // contrast to a cancelled caller in the next test.
  EXPECT_EQ(direct_answer, "");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].content, "user answered");
  EXPECT_EQ(roles(stored("cron:j1")), std::vector<std::string>{"user"});
}

TEST_F(AgentDirect, CancellingTheCallerEndsTheTurnAndReachesTheCaller) {
  make_loop();
  provider_->steps = {slow(answer("late"), 60s)};
  bool caller_saw_cancel = false;
  run_sync([&]() -> awaitable<void> {
    auto task = Task<std::string>::spawn(co_await asio::this_coro::executor, loop_->process_direct("x"));
    // Cancels in the middle of the model call and not before the turn has begun, so the
    // cancellation has to travel through the running turn.
    co_await tavrel::testing::eventually([&] { return provider_->requests.size() == 1; });
    task.cancel();
    try {
      co_await with_timeout(task.wait(), 5s);
    } catch (const Cancelled&) {
      caller_saw_cancel = true;
    }
  }());
  EXPECT_TRUE(caller_saw_cancel);
  // The loop is free for the next turn.
  provider_->steps = {reply(answer("next"))};
  // Would not get its answer if the cancelled turn still held its place in the loop.
  EXPECT_EQ(direct("y"), "next");
}
