// MCP client pieces without a server program: the SSE parser, schema reduction and tool names, the
// session's JSON-RPC over a scripted transport (negotiation, pagination, time limits that cancel,
// the server's own requests, a connection that ends), results turned into text, the configuration
// map, and the permission rules for MCP tools.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/agent/mcp/session.hpp"
#include "tavrel/agent/mcp/sse.hpp"
#include "tavrel/agent/mcp/tool_adapter.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace tavrel::agent::mcp;
using namespace std::chrono_literals;
using tavrel::testing::run_loop;

namespace {

// --- SSE ------------------------------------------------------------------------------------------

TEST(McpSse, EventsAcrossPiecesAndLineEnds) {
  // The pieces are fed in the order given, as a connection might cut them; events holds the
  // expected pairs of event name and data.
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, std::string>> events;
  };
  // The second case cuts a field name ("da", "ta") and a CRLF pair between pieces. The third joins
  // two data lines with a newline, skips a comment line, ignores an id and accepts "data:x"
  // without the space. Events without a name are reported as "message".
  const Case cases[] = {
      {{"data: {\"a\":1}\n\n"}, {{"message", "{\"a\":1}"}}},
      {{"event: endpoint\r\nda", "ta: /messages?s=1\r", "\n\r\n"}, {{"endpoint", "/messages?s=1"}}},
      {{"data: one\ndata: two\n\n", ": keep-alive\n\n", "id: 7\ndata:x\n\n"}, {{"message", "one\ntwo"}, {"message", "x"}}},
      {{"event: ping\n\n", "data: late\n"}, {}},  // no data, and an event not yet ended
  };
  for (const Case& c : cases) {
    SseParser parser(1024);
    std::vector<std::pair<std::string, std::string>> seen;
    // One parser takes all pieces of a case, so an unfinished line has to survive from one feed to
    // the next.
    for (const auto& piece : c.pieces)
      ASSERT_TRUE(parser.feed(piece, [&](const std::string& e, const std::string& d) { seen.emplace_back(e, d); }));
    EXPECT_EQ(seen, c.events) << c.pieces.front();
  }
  // The limit is 16 and the line has 46 characters with no end in sight. feed must report failure
  // instead of buffering on.
  SseParser small(16);
  EXPECT_FALSE(small.feed("data: " + std::string(40, 'x'), [](const std::string&, const std::string&) {}));
}

// --- schemas and names ----------------------------------------------------------------------------

TEST(McpSchema, ReducedToWhatProvidersTake) {
  // Input and expected output as JSON text. The result is compared after dumping, so the order of
  // the keys counts too.
  struct Case {
    const char* in;
    const char* out;
  };
  // In turn: an empty schema becomes an empty object schema; "$" keys go at both levels, and so
  // does the 3 in "required"; the branches of anyOf merge their properties, even the branch
  // without a type; a minimum given as the string "0" is dropped while the number 5 stays, and a
  // list of item schemas becomes a single one; a top level that is not an object is replaced.
  const Case cases[] = {
      {R"({})", R"({"type": "object", "properties": {}})"},
      {R"({"$schema": "x", "type": "object", "properties": {"a": {"type": "string", "$id": "q"}}, "required": ["a", 3]})",
       R"({"type": "object", "properties": {"a": {"type": "string"}}, "required": ["a"]})"},
      {R"({"anyOf": [{"type": "object", "properties": {"x": {"type": "integer"}}}, {"properties": {"y": {}}}]})",
       R"({"type": "object", "properties": {"x": {"type": "integer"}, "y": {}}})"},
      {R"({"type": "object", "properties": {"n": {"type": "number", "minimum": "0", "maximum": 5}, "l": {"type": "array", "items": [{}]}}})",
       R"({"type": "object", "properties": {"n": {"type": "number", "maximum": 5}, "l": {"type": "array", "items": {}}}})"},
      {R"({"type": "array"})", R"({"type": "object", "properties": {}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::dumps(reduce_schema(json::parse(c.in))), c.out) << c.in;

  // Deep nesting is cut rather than followed.
  Json deep = Json::object();
  // Walks down while building: each step creates the next "p" inside the current node, 100 levels
  // deep, and the innermost stays null.
  Json* node = &deep;
  for (int i = 0; i < 100; ++i) {
    (*node)["type"] = "object";
    node = &(*node)["properties"]["p"];
  }
  const std::string reduced = json::dumps(reduce_schema(deep));
  // Dumped in full, each level takes about 41 characters, so 100 levels would come to some 4100.
  // Staying under 2000 proves that the depth was cut.
  EXPECT_LT(reduced.size(), 2000u);
  // Whatever comes out, the registry's validator accepts it as a schema.
  struct Probe : agent::tools::Tool {
    // Set anew for each case, so one probe can stand for a tool with any of the reduced schemas.
    Json schema;
    std::string name() const override { return "p"; }
    std::string description() const override { return ""; }
    Json parameters() const override { return schema; }
    awaitable<std::string> execute(Json, const agent::tools::TurnContext&) override { co_return ""; }
  } probe;
  for (const Case& c : cases) {
    probe.schema = reduce_schema(json::parse(c.in));
    // An empty argument object lacks the "a" that the second case requires. That may be reported
    // as a problem with the arguments, but the schema itself must not make the validator throw.
    EXPECT_NO_THROW(probe.validate_params(Json::object())) << c.in;
  }
}

TEST(McpSchema, ToolNames) {
  EXPECT_EQ(exposed_tool_name("files", "read_text_file"), "mcp__files__read_text_file");
  // The space, the dot and the slash each turn into an underscore.
  EXPECT_EQ(exposed_tool_name("my server", "get.sum/2"), "mcp__my_server__get_sum_2");
  // Prefix and name come to 89 characters, over the limit of 64, and the two names differ only in
  // the last one. Plain cutting would make them equal, so the shortened name must still depend on
  // the whole input, and must come out the same on every call.
  const std::string a = exposed_tool_name("s", std::string(80, 'a') + "1");
  const std::string b = exposed_tool_name("s", std::string(80, 'a') + "2");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, exposed_tool_name("s", std::string(80, 'a') + "1"));
}

// --- the session over a scripted transport --------------------------------------------------------

// Answers each request with `reply(request)` (nothing when it returns null) and keeps what was sent.
class ScriptedTransport final : public Transport {
 public:
  // A null answer means silence, which is how a script leaves a request hanging or ignores a
  // notification.
  std::function<Json(const Json&)> reply;
  std::vector<Json> sent;
  std::string version;
  // Set by open. A test can also call it directly to play a message that the server sends on its
  // own.
  MessageHandler deliver;
  Notifier closed_note;
  bool closed = false;
  std::string end_reason = "closed";

  awaitable<void> open(MessageHandler on_message) override {
    deliver = std::move(on_message);
    co_return;
  }
  awaitable<void> send(Json message) override {
    send_later(std::move(message));
    co_return;
  }
  // Delivers the answer before the send returns. The session must therefore have noted the request
  // as waiting before it sends, or the answer would find nobody.
  void send_later(Json message) override {
    // Recorded before the reply is asked for, so notifications, cancellations and answers to the
    // server are kept as well, in the order sent.
    sent.push_back(message);
    if (!reply) return;
    Json answer = reply(message);
    if (answer.is_null()) return;
    // An object without "jsonrpc" is taken as a bare result and wrapped with the id of the
    // request. A complete message passes unchanged, which lets a script send an error instead.
    if (answer.is_object() && !answer.contains("jsonrpc")) {
      Json wrapped = Json::object();
      wrapped["jsonrpc"] = "2.0";
      wrapped["id"] = message["id"];
      wrapped["result"] = answer;
      answer = wrapped;
    }
    deliver(answer);
  }
  // Stands for the reading side: it ends only once close has been called, and returns end_reason
  // as it is at that moment. The flag is checked again after each wake-up, and a transport closed
  // beforehand ends at once.
  awaitable<std::string> run() override {
    while (!closed) co_await closed_note.wait();
    co_return end_reason;
  }
  awaitable<void> close(Clock::time_point) override {
    // The flag is set before the waiters are woken, otherwise run could see it still false and
    // wait again.
    closed = true;
    closed_note.notify_all();
    co_return;
  }
  // Keeps the version the session settled on. An empty string afterwards means that none was
  // accepted.
  void set_protocol_version(const std::string& v) override { version = v; }
  std::string kind() const override { return "scripted"; }
};

Json init_answer(const std::string& version) {
  Json r = Json::object();
  r["protocolVersion"] = version;
  r["capabilities"] = Json::object();
  r["serverInfo"] = Json{{"name", "s"}};
  return r;
}

// Lists the sent messages by method name. Messages without one are answers to the server and show
// up as "(answer)".
std::vector<std::string> methods(const std::vector<Json>& sent) {
  std::vector<std::string> out;
  for (const Json& m : sent) out.push_back(m.value("method", "(answer)"));
  return out;
}

TEST(McpSession, VersionNegotiation) {
  struct Case {
    std::string answered;
    bool accepted;
  };
  const Case cases[] = {{"2025-11-25", true}, {"2025-06-18", true}, {"2024-11-05", true}, {"2023-01-01", false}};
  for (const Case& c : cases) {
    auto owned = std::make_unique<ScriptedTransport>();
    // The session takes ownership of the transport, so this plain pointer is the test's way to
    // look inside and is valid only as long as the session lives.
    ScriptedTransport* t = owned.get();
    // Only initialize gets an answer; the null Json leaves the notification that follows without
    // one.
    t->reply = [&](const Json& m) { return m.value("method", "") == "initialize" ? init_answer(c.answered) : Json(); };
    Session session("s", std::move(owned));
    std::string error;
    // No reader task is needed here, because the scripted transport delivers its answers from
    // within the send.
    run_loop([&]() -> awaitable<void> {
      co_await session.open();
      try {
        co_await session.initialize(1s);
      } catch (const TransportError& e) {
        error = e.what();
      }
    });
    // The offer is the same in all four cases, whichever version the server then answers with.
    EXPECT_EQ(t->sent.front()["params"]["protocolVersion"], "2025-11-25");
    if (c.accepted) {
      EXPECT_EQ(error, "") << c.answered;
      EXPECT_EQ(t->version, c.answered);
      // The notification that completes the handshake goes out after the version was accepted, and
      // nothing else is sent.
      EXPECT_EQ(methods(t->sent), (std::vector<std::string>{"initialize", "notifications/initialized"}));
    } else {
      // The message must name both the refused version and the one offered, and the transport must
      // not have been told any version.
      EXPECT_NE(error.find("'2023-01-01'"), std::string::npos) << error;
      EXPECT_NE(error.find("2025-11-25"), std::string::npos) << error;
      EXPECT_EQ(t->version, "");
    }
  }
}

TEST(McpSession, PagesTimeLimitsServerRequestsAndTheEnd) {
  auto owned = std::make_unique<ScriptedTransport>();
  ScriptedTransport* t = owned.get();
  t->reply = [&](const Json& m) -> Json {
    const std::string method = m.value("method", "");
    if (method == "initialize") return init_answer("2025-06-18");
    if (method == "tools/list") {
      // The cursor grows by one "x" per page: "" gives tool t, "x" gives tx, "xx" gives txx and no
      // further cursor, so listing ends after three pages. Each page also holds an entry without a
      // name, which must be left out of the result.
      const std::string cursor = m["params"].value("cursor", "");
      Json page = Json::object();
      page["tools"] = Json::array({Json{{"name", "t" + cursor}, {"description", "d"}}, Json{{"bad", true}}});
      if (cursor.size() < 2) page["nextCursor"] = cursor + "x";
      return page;
    }
    // Built as a complete message, so the transport passes it on as an error instead of wrapping
    // it as a result.
    if (method == "tools/call" && m["params"]["name"] == "refuse")
      return Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", Json{{"code", -32602}, {"message", "no such tool"}}}};
    return Json();  // "slow" is never answered
  };
  Session session("s", std::move(owned));
  std::vector<std::string> names;
  std::string timeout_text, refusal, ended;
  run_loop([&]() -> awaitable<void> {
    co_await session.open();
    // Runs the reading side next to the test's own steps. Through it the session learns that the
    // connection has ended, which the last request below depends on.
    auto reader = Task<std::string>::spawn(co_await asio::this_coro::executor, session.run());
    co_await session.initialize(1s);
    std::vector<ToolInfo> tools = co_await session.list_tools(1s);
    for (const ToolInfo& tool : tools) names.push_back(tool.name);
    // Arguments are built before the statements that await (g++ 12 and braced lists in co_await).
    const Json slow = Json{{"name", "slow"}};
    const Json refuse = Json{{"name", "refuse"}};
    const Json ping = Json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "ping"}};
    const Json sampling = Json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "sampling/createMessage"}};
    const auto ex = co_await asio::this_coro::executor;
    try {
      // The script stays silent on "slow", so the 50 ms run out. The session must then also tell
      // the server to cancel, which is checked at the end from the sent messages.
      co_await session.request("tools/call", slow, 50ms);
    } catch (const RequestTimeout& e) {
      timeout_text = e.what();
    }
    try {
      co_await session.request("tools/call", refuse, 1s);
    } catch (const RpcError& e) {
      refusal = e.what();
    }
    // The server asks us something: ping is answered, anything else refused.
    t->deliver(ping);
    // One id is a string and the other a number; the session has to accept both kinds.
    t->deliver(sampling);
    // The connection ends while a request waits: the waiter fails at once.
    auto waiting = Task<Json>::spawn(ex, session.request("tools/call", slow, 10s));
    // Set before close, because run reads the reason as soon as it wakes.
    t->end_reason = "exited with code 3";
    co_await t->close(Clock::now());
    try {
      co_await waiting.wait();
    } catch (const TransportError& e) {
      ended = e.what();
    }
    // The reader uses the session and its transport, so it has to finish before they go out of
    // scope.
    co_await reader.wait();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"t", "tx", "txx"}));
  // The limit of 50 ms is reported in seconds.
  EXPECT_EQ(timeout_text, "no answer to tools/call within 0.05 s");
  EXPECT_EQ(refusal, "no such tool");
  EXPECT_EQ(ended, "exited with code 3");
  // Points into t->sent, which no longer changes once the loop has run.
  const Json* cancel = nullptr;
  int64_t slow_id = -1;
  // "slow" is called twice, first for the time limit and later for the closed connection. Both
  // searches keep the first match, so the cancellation is compared with the request that timed
  // out. Ids are expected to be zero or more, so -1 can mark "not found yet".
  for (const Json& m : t->sent) {
    if (m.value("method", "") == "notifications/cancelled" && !cancel) cancel = &m;
    if (m.value("method", "") == "tools/call" && m["params"]["name"] == "slow" && slow_id < 0) slow_id = m["id"].get<int64_t>();
  }
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ((*cancel)["params"]["requestId"], slow_id);
  // What the session sent without a method are its answers to the two server requests, in the
  // order those were delivered.
  std::vector<Json> answers;
  for (const Json& m : t->sent)
    if (!m.contains("method")) answers.push_back(m);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::dumps(answers[0]), R"({"jsonrpc": "2.0", "id": "p1", "result": {}})");
  // The JSON-RPC code for an unknown method.
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
}

// --- results --------------------------------------------------------------------------------------

TEST(McpResult, TextMediaErrorsAndStructuredContent) {
  tavrel::testing::TempHome home;
  const auto dir = home.path() / "media";
  struct Case {
    const char* result;
    // Only a prefix, since the name of a saved image goes on after "srv-tool-" in a way the test
    // does not fix.
    std::string expected_prefix;
  };
  // Structured content is shown when there is no text, and not repeated when the text already says
  // the same. A result with nothing in it still gives a line of text, so the model never gets an
  // empty answer. "!!" is not valid base64 and must end in a message, not in an exception.
  const Case cases[] = {
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "text", "text": "b"}]})", "a\nb"},
      {R"({"content": [{"type": "text", "text": "bad"}], "isError": true})", "Error: bad"},
      {R"({"content": [], "structuredContent": {"k": "中"}})", R"({"k": "中"})"},
      {R"({"content": [{"type": "text", "text": "{\"k\": 1}"}], "structuredContent": {"k": 1}})", R"({"k": 1})"},
      {R"({"content": [{"type": "resource_link", "uri": "file:///x", "name": "x"}]})", "[resource: x file:///x]"},
      {R"({"content": []})", "(no output)"},
      {R"({"content": [{"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}]})",
       "[image saved: " + (dir / "srv-tool-").string()},
      {R"({"content": [{"type": "image", "data": "!!", "mimeType": "image/png"}]})", "[image from tool could not be decoded]"},
  };
  for (const Case& c : cases) {
    std::string text;
    run_loop([&]() -> awaitable<void> {
      ResultContext context{"srv", "tool", dir};
      Json result = json::parse(c.result);
      text = co_await render_result(std::move(result), std::move(context));
    });
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << c.result << " -> " << text;
  }
  // The test never creates this folder, so its existence shows that rendering made it when it was
  // needed.
  ASSERT_TRUE(std::filesystem::exists(dir));
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++files;
    // Tool output can be private, so other users of the machine must not be able to read the saved
    // image.
    EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
  // Two cases carry an image but only one can be decoded; the broken one must leave no file
  // behind.
  EXPECT_EQ(files, 1);
}

// --- configuration --------------------------------------------------------------------------------

TEST(McpConfig, ServersKeepTheirNamesAndSecretsStaySecret) {
  tavrel::testing::TempHome home;
  const auto path = home.path() / "config.json";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is loaded. The names mix styles on purpose: toolTimeout is a setting and maps to
  // tool_timeout, whereas "myFiles", "Remote_One" and "camelCase" belong to the user and must not
  // be converted.
  std::ofstream(path) << R"({"tools": {"mcpServers": {
      "myFiles": {"command": "npx", "args": ["-y", "pkg"], "env": {"API_KEY": "k1", "camelCase": "v"}, "toolTimeout": 5},
      "Remote_One": {"url": "https://h/mcp", "headers": {"Authorization": "Bearer t"}, "trusted": true, "type": "http"}}}})";
  const config::Config cfg = config::load_config(path);
  const auto& servers = cfg.tools.mcp_servers;
  ASSERT_EQ(servers.size(), 2u);
  const auto& files = servers.at("myFiles");
  EXPECT_EQ(files.command, "npx");
  EXPECT_EQ(files.args, (config::StringList{"-y", "pkg"}));
  EXPECT_EQ(files.env.at("API_KEY"), "k1");
  EXPECT_EQ(files.env.at("camelCase"), "v");
  EXPECT_EQ(files.tool_timeout, 5);
  // Trust has to be given explicitly: an entry that does not mention it is not trusted.
  EXPECT_FALSE(files.trusted);
  const auto& remote = servers.at("Remote_One");
  EXPECT_EQ(remote.headers.at("Authorization"), "Bearer t");
  EXPECT_TRUE(remote.trusted);
  // The default when an entry gives no toolTimeout.
  EXPECT_EQ(remote.tool_timeout, 60);

  // Saved and read back unchanged, names and keys as written.
  config::save_config(cfg, path);
  // Compares whole configurations, so a field that is lost or renamed while saving would show up
  // here.
  EXPECT_EQ(config::load_config(path), cfg);
  std::ifstream in(path);
  const std::string saved((std::istreambuf_iterator<char>(in)), {});
  // Looks at the raw text, because a round trip alone would also pass if saving and loading agreed
  // on some other spelling.
  EXPECT_NE(saved.find("\"mcpServers\""), std::string::npos);
  EXPECT_NE(saved.find("\"API_KEY\""), std::string::npos);
  EXPECT_NE(saved.find("\"toolTimeout\""), std::string::npos);

  // The environment override holds the same secrets: it is withdrawn like the others.
  EXPECT_TRUE(config::is_secret_setting("TAVREL_TOOLS__MCP_SERVERS"));

  // A bad entry is named by its path and never quotes a secret value.
  std::ofstream(path) << R"({"tools": {"mcpServers": {"x": {"env": {"K": ["hunter2"]}}}}})";
  ::testing::internal::CaptureStdout();
  (void)config::load_config(path);
  // "K" holds a list where a string belongs. Loading must still return, and its complaint on
  // standard output gives the path down to the key without the value found there.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tools.mcpServers.x.env.K"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
}

// --- permissions ----------------------------------------------------------------------------------

TEST(McpPermissions, ModesAndQuestions) {
  tavrel::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "ws");
  bus::MessageBus bus;
  agent::permissions::PermissionChecker checker(home.path() / "ws", bus);
  // Stands in for the registry of connected servers and says who owns a tool: the server's name,
  // the tool's own name there and whether the server is trusted. Any other name is not an MCP
  // tool.
  checker.set_mcp_lookup([](std::string_view name) -> std::optional<agent::permissions::McpToolOwner> {
    if (name == "mcp__safe__t") return agent::permissions::McpToolOwner{"safe", "t", true};
    if (name == "mcp__other__t") return agent::permissions::McpToolOwner{"other", "t", false};
    return std::nullopt;
  });
  // Blocks until there is a decision, so it suits only modes that decide without asking. A
  // question would find nobody here to answer it.
  auto check = [&](const std::string& tool) {
    return run_sync(checker.check_tool_call(tool, Json::object(), "main", "desktop"));
  };
  // Open: both run.
  EXPECT_TRUE(check("mcp__other__t").allowed);
  // Restricted: only the trusted server's tool.
  checker.set_restrict_to_workspace(true);
  EXPECT_TRUE(check("mcp__safe__t").allowed);
  const auto refused = check("mcp__other__t");
  EXPECT_FALSE(refused.allowed);
  // The reason has to name the server, so that the user can tell which one would need trust.
  EXPECT_NE(refused.reason.find("other"), std::string::npos);
  // Lifted again so that the strict checks below depend on the mode alone.
  checker.set_restrict_to_workspace(false);

  // Strict: asked; "permanent" approves that tool from then on; a refusal refuses.
  checker.set_permission_mode("strict");
  std::vector<agent::permissions::PermissionDecision> decisions;
  std::vector<Json> questions;
  run_loop([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The first round approves the other server's tool permanently. The next two use the trusted
    // server's tool: "none" approves a single call, so the third round must ask again and can be
    // refused. Trust in the server does not replace the question in strict mode.
    for (const char* answer : {"permanent", "none", "refuse"}) {
      const std::string tool = std::string(answer) == "permanent" ? "mcp__other__t" : "mcp__safe__t";
      // Started as a task because the check does not finish until the question is answered, and
      // the answer comes from this same coroutine further down.
      auto call = Task<agent::permissions::PermissionDecision>::spawn(
          ex, checker.check_tool_call(tool, Json::object(), "main", "desktop"));
      // Waits for the question to appear on the bus, which also guarantees that the request is
      // pending before it is answered.
      auto question = co_await bus.consume_outbound();
      questions.push_back(question.metadata["event_data"]);
      Json response = Json::object();
      response["approved"] = std::string(answer) != "refuse";
      response["trust_type"] = answer;
      // The request id from the question ties the response to the waiting call.
      checker.handle_response(question.metadata["event_data"]["request_id"], response);
      auto decision = co_await call.wait();
      decisions.push_back(decision);
    }
    const Json none = Json::object();
    // Awaited directly, with nobody reading the bus: this works only because the permanent
    // approval from the first round settles it without a question.
    auto last = co_await checker.check_tool_call("mcp__other__t", none, "main", "desktop");
    decisions.push_back(last);
  });
  ASSERT_EQ(decisions.size(), 4u);
  EXPECT_TRUE(decisions[0].allowed);
  EXPECT_TRUE(decisions[1].allowed);
  EXPECT_FALSE(decisions[2].allowed);
  EXPECT_TRUE(decisions[3].allowed);  // approved for always: not asked again
  EXPECT_EQ(questions[0]["kind"], "mcp_tool");
  EXPECT_EQ(questions[0]["server"], "other");
  EXPECT_EQ(questions[0]["tool"], "t");
  // Answered questions must not stay behind in the checker, whether they were approved or refused.
  EXPECT_EQ(checker.pending_count(), 0u);
}

}  // namespace
