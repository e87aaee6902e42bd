// Session compression: where the session is split, the prompts the model gets, how its answer is
// read, what is written to the archive and the daily summary, and the cooldown that follows.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "support/session_records.hpp"
#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/providers/base.hpp"
#include "tavrel/session/compression.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/manager.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
using tavrel::testing::day_offset;
using tavrel::testing::msg;
namespace stdfs = std::filesystem;

namespace {

// Answers from a script, one per call, and remembers what it was asked.
class ScriptedProvider : public providers::LLMProvider {
 public:
  // One scripted reply. `raise` takes precedence: when it is set, `chat` throws and never looks at
  // `content` or `is_error`. An empty `content` optional differs from an empty string, which is
  // still handed back as an answer.
  struct Step {
    std::optional<std::string> content;
    bool is_error = false;
    std::exception_ptr raise;
  };
  static Step answer(std::string text) { return Step{std::move(text), false, nullptr}; }
  static Step error_response(std::string text) { return Step{std::move(text), true, nullptr}; }
  // `E` is deduced from the argument and the exception is stored under that exact type, so a
  // handler for a specific class such as `Cancelled` still matches after the rethrow in `chat`.
  template <class E>
  static Step raising(E e) {
    return Step{std::nullopt, false, std::make_exception_ptr(std::move(e))};
  }

  awaitable<providers::LLMResponse> chat(Json messages, providers::ChatOptions options) override {
    // The request is recorded before the script is consulted, so calls that throw or find the
    // script empty count too. The tests rely on this when they use `requests.size()` as the number
    // of attempts.
    requests.push_back(messages);
    max_tokens.push_back(options.max_tokens);
    temperatures.push_back(options.temperature);
    providers::LLMResponse response;
    // A call beyond the script gets an error response instead of a crash, so an unexpected extra
    // attempt shows up as a failed attempt and a higher request count.
    if (script.empty()) {
      response.content = "Error: script exhausted";
      response.is_error = true;
      co_return response;
    }
    Step step = script.front();
    // The step is copied out and popped before the possible throw. Otherwise a raising step would
    // stay at the front and every later attempt would hit the same exception.
    script.pop_front();
    if (step.raise) std::rethrow_exception(step.raise);
    response.content = step.content;
    response.is_error = step.is_error;
    if (step.is_error) response.finish_reason = "error";
    co_return response;
  }
  std::string get_default_model() const override { return "scripted"; }

  // Text of the first message of request `i`. The checked `at` calls make a request that was never
  // sent fail with an exception instead of reading out of bounds.
  std::string prompt(size_t i) const { return requests.at(i).at(0).at("content").get<std::string>(); }

  std::deque<Step> script;
  std::vector<Json> requests;
  std::vector<int64_t> max_tokens;
  std::vector<double> temperatures;
};

// `older` first, then `kept` filler messages of today.
std::shared_ptr<Session> session_with(const std::string& key, const std::vector<Json>& older, size_t kept = 100) {
  auto s = std::make_shared<Session>(key);
  s->append_messages(older);
  // User and assistant alternate and there are no tool results, so with 100 newer messages the
  // split falls exactly behind `older` and that list is what gets compressed.
  for (size_t i = 0; i < kept; ++i) s->append_message(msg(i % 2 ? "assistant" : "user", "kept " + std::to_string(i), day_offset(0) + "T12:00:00"));
  return s;
}

// The marker keeps an absent file distinguishable from an empty one in a failed comparison.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

std::string replace(std::string s, const std::string& from, const std::string& to) {
  return text::replace_all(s, from, to);
}

// Runs the compression and returns its error text ("" on success).
std::string compress(Session& s, const std::optional<stdfs::path>& workspace, providers::LLMProvider* provider) {
  try {
    // The coroutine runs to its end here, so callers can inspect the session, the files and the
    // captured log right afterwards. Only the message of an exception survives this helper; a test
    // that cares about the exception's type has to call `run_sync` itself.
    run_sync(s.compress_session(workspace, provider));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Expected prompt when the compressed part holds messages of today. TODAY, YESTERDAY and HINT are
// placeholders filled in by the tests, while the 2026 dates are literal sample text in the prompt.
// The `[unknown]` entry with blank date and body is how a message without role, timestamp and
// content is rendered.
const char* const kPromptA =
    "你是一个对话整理助手。请完成以下两个任务：\n"
    "\n"
    "## 任务1：更新今日摘要\n"
    "\n"
    "今天的对话内容：\n"
    "[user] TODAYT09:00:00\n"
    "早上好\n"
    "\n"
    "\n"
    "现有今日摘要（如果有）：\n"
    "旧摘要\n"
    "\n"
    "请将今天的对话内容补充/更新到摘要中，保留重要信息、决策、结论。\n"
    "如果有现有摘要，请在其中补充新内容，而不是完全替换。\n"
    "\n"
    "## 任务2：提取历史关键词\n"
    "\n"
    "需要提取关键词的对话：\n"
    "[assistant] YESTERDAYT20:00:00.5\n"
    "昨天的回答\n"
    "\n"
    "[unknown] \n"
    "\n"
    "\n"
    "\n"
    "请按天提取关键词（最多10个/天），并按重要性排序。\n"
    "HINT\n"
    "\n"
    "请输出JSON格式：\n"
    "{\n"
    "  \"today_summary\": \"更新后的今日摘要内容\",\n"
    "  \"keywords\": {\n"
    "    \"2026-03-20\": [\"关键词1\", \"关键词2\", ...],\n"
    "    \"2026-03-19\": [\"关键词1\", \"关键词2\", ...]\n"
    "  }\n"
    "}\n"
    "\n"
    "要求：\n"
    "1. today_summary：简洁但完整，保留关键信息、决策、结论\n"
    "2. keywords：每个日期最多10个关键词，按重要性排序\n"
    "3. 关键词要具体、有意义（技术词、人名、事件等）\n"
    "4. 严格按照JSON格式输出，不要有其他文字\n";

// Expected prompt when nothing in the compressed part is from today: a single task, no
// `today_summary` in the requested JSON, and one requirement fewer. The quotes around "there" show
// that message text goes in unescaped.
const char* const kPromptB =
    "你是一个对话整理助手。请完成以下任务：\n"
    "\n"
    "## 任务：提取历史关键词\n"
    "\n"
    "需要提取关键词的对话：\n"
    "[user] YESTERDAYT08:00:00\n"
    "hello \"there\"\n"
    "\n"
    "\n"
    "请按天提取关键词（最多10个/天），并按重要性排序。\n"
    "HINT\n"
    "\n"
    "请输出JSON格式：\n"
    "{\n"
    "  \"keywords\": {\n"
    "    \"2026-03-20\": [\"关键词1\", \"关键词2\", ...],\n"
    "    \"2026-03-19\": [\"关键词1\", \"关键词2\", ...]\n"
    "  }\n"
    "}\n"
    "\n"
    "要求：\n"
    "1. 每个日期最多10个关键词，按重要性排序\n"
    "2. 关键词要具体、有意义（技术词、人名、事件等）\n"
    "3. 严格按照JSON格式输出，不要有其他文字\n";

// Takes the place of HINT from the second attempt on. It starts with two newlines of its own, so
// blank lines separate it from the instruction before it; on a first attempt the slot leaves just
// an empty line.
const char* const kRetryHint =
    "\n\n**重要提示（第N次重试）：**\n"
    "- 请严格按照JSON格式输出\n"
    "- 不要包含任何JSON以外的文字说明\n"
    "- 不要使用代码块标记（```json）\n"
    "- 直接输出JSON对象\n";

}  // namespace

// The full path with 103 messages: 3 older ones, 99 fillers and one rich message. The newest 100
// stay, so exactly the 3 older ones are compressed, and they cover a past day, a message without
// any fields and today.
TEST(Compression, TodayAndHistoryGoToPromptAAndTheResultIsFiledAway) {
  tavrel::testing::TempHome home;
  const auto workspace = home.path() / "ws";
  const std::string today = day_offset(0), yesterday = day_offset(-1);
  const auto summary_path = workspace / "memory" / "main_desktop" / (today + ".md");
  stdfs::create_directories(summary_path.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the compression reads it.
  std::ofstream(summary_path) << "旧摘要";

  Json with_call = msg("assistant", "昨天的回答", yesterday + "T20:00:00.5");
  with_call["tool_calls"] = Json::parse(R"([{"id": "c", "type": "function", "function": {"name": "x", "arguments": "{}"}}])");
  Json nothing = Json::object();  // no role, content or timestamp: history for the model, today's for the archive
  auto s = session_with("main:desktop", {with_call, nothing, msg("user", "早上好", today + "T09:00:00")}, 99);
  // The two arguments are the plain and the rich form of one message. The last check of this test
  // expects `get_history` to return the rich one, so trimming the front must not disturb the
  // pairing at the end.
  s->append_message(msg("user", "rich source", today + "T12:00:01"), msg("user", "RICH", today + "T12:00:01"));

  ScriptedProvider provider;
  // This answer contains no JSON at all, which fails the first attempt and forces the retry whose
  // prompt is checked below.
  provider.script.push_back(ScriptedProvider::answer("Sure! Here you go: not json"));
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back("kw" + std::to_string(i));
  // The second answer is fenced and carries twelve keywords, so one reply covers both the
  // unwrapping and the cut to ten.
  provider.script.push_back(ScriptedProvider::answer("```json\n{\"today_summary\": \"新摘要：早上好\", \"keywords\": {\"" + yesterday +
                                                     "\": " + json::dumps(twelve) + "}}\n```"));
  log::Capture capture;
  ASSERT_EQ(compress(*s, workspace, &provider), "");

  // What the model was asked, line for line, the second time with the retry hint.
  ASSERT_EQ(provider.requests.size(), 2u);
  const std::string expected = replace(replace(kPromptA, "TODAY", today), "YESTERDAY", yesterday);
  // Replacing "HINT\n" with "\n" empties the slot but keeps its line break, so the first prompt
  // still has the blank line where the hint would stand.
  EXPECT_EQ(provider.prompt(0), replace(expected, "HINT\n", "\n"));
  EXPECT_EQ(provider.prompt(1), replace(expected, "HINT\n", std::string(kRetryHint) + "\n"));
  // The prompt travels as a single user message. The retry is checked to repeat the whole prompt
  // with the hint, so nothing depends on the model remembering its failed answer.
  EXPECT_EQ(provider.requests[0].size(), 1u);
  EXPECT_EQ(provider.requests[0][0]["role"], "user");
  EXPECT_EQ(provider.max_tokens, (std::vector<int64_t>{4096, 4096}));
  EXPECT_EQ(provider.temperatures, (std::vector<double>{0.3, 0.3}));

  EXPECT_EQ(read(summary_path), "新摘要：早上好");
  // Lengths are counted in characters, not bytes: the old summary is 3 characters although it
  // takes 9 bytes in UTF-8, and the new one is 7. The parse failure entry stops after the colon
  // because the parser's own detail follows.
  for (const char* line : {"info|Compressing 3 messages: 1 from today, 2 from history",
                           "info|Found existing today's summary: 3 characters",
                           "warning|LLM compression attempt 1 failed: Failed to parse JSON: ", "info|Retrying... (1/2)",
                           "info|LLM compression successful: today_summary=7 chars, keywords=1 days",
                           "info|Session main:desktop: compressing 103 messages, keeping 100",
                           "info|Session main:desktop: compressing 3 messages, keeping 100 messages",
                           "info|Session main:desktop: archived 3 messages across 2 dates",
                           "info|Session main:desktop: compression completed, session now has 100 messages"})
    EXPECT_TRUE(capture.contains(line)) << line;
  EXPECT_TRUE(capture.contains("info|Updated today's summary for main:desktop: " + summary_path.string()));

  // One metadata block per day, ASCII-escaped, the day's keywords cut to 10.
  const auto archive = home.data_dir() / "sessions" / "history" / "main_desktop";
  // The first line describes the day and each following line is one message, with its tool calls
  // preserved. The ten keywords and the count of 1 belong to yesterday alone.
  EXPECT_EQ(read(archive / (yesterday + ".jsonl")),
            "{\"_type\": \"day_metadata\", \"date\": \"" + yesterday +
                "\", \"keywords\": [\"kw0\", \"kw1\", \"kw2\", \"kw3\", \"kw4\", \"kw5\", \"kw6\", \"kw7\", \"kw8\", \"kw9\"], "
                "\"message_count\": 1}\n"
                "{\"role\": \"assistant\", \"content\": \"\\u6628\\u5929\\u7684\\u56de\\u7b54\", \"timestamp\": \"" +
                yesterday +
                "T20:00:00.5\", \"tool_calls\": [{\"id\": \"c\", \"type\": \"function\", \"function\": {\"name\": \"x\", "
                "\"arguments\": \"{}\"}}]}\n");
  // The message without a timestamp is filed under today as a bare `{}`, ahead of the 09:00
  // message because session order is kept. It raises the count to 2, and the keyword list is empty
  // because the model returned none for this day.
  EXPECT_EQ(read(archive / (today + ".jsonl")),
            "{\"_type\": \"day_metadata\", \"date\": \"" + today + "\", \"keywords\": [], \"message_count\": 2}\n{}\n"
            "{\"role\": \"user\", \"content\": \"\\u65e9\\u4e0a\\u597d\", \"timestamp\": \"" + today + "T09:00:00\"}\n");

  // The index now knows yesterday; the session kept its newest 101, the rich tail still in place.
  EXPECT_EQ(s->metadata["keywords"]["days"][yesterday].size(), 10u);
  // 103 messages minus the 3 archived leave the 99 fillers and the rich message, so the front is
  // the first filler. The rich tail is shorter than the session: it holds 30 of these 100.
  ASSERT_EQ(s->messages.size(), 100u);
  EXPECT_EQ(s->messages.front()["content"], "kept 0");
  EXPECT_EQ(s->recent_rich_messages().size(), 30u);
  EXPECT_EQ(s->get_history().back()["content"], "RICH");
}

// The model volunteers a `today_summary` here although it was not asked for one. The keywords must
// still be accepted, and the summary must not reach the disk.
TEST(Compression, HistoryOnlyUsesPromptBAndIgnoresASummary) {
  tavrel::testing::TempHome home;
  const auto workspace = home.path() / "ws";
  const std::string yesterday = day_offset(-1);
  auto s = session_with("weixin:u1", {msg("user", "hello \"there\"", yesterday + "T08:00:00")});
  ScriptedProvider provider;
  provider.script.push_back(ScriptedProvider::answer(
      "Here is the result:\n{\"today_summary\": \"ignored\", \"keywords\": {\"" + yesterday + "\": [\"greeting\"]}}\nThanks!"));
  log::Capture capture;
  ASSERT_EQ(compress(*s, workspace, &provider), "");
  // Just the day placeholder and the empty hint slot need filling, since this prompt has no
  // section for today.
  EXPECT_EQ(provider.prompt(0), replace(replace(kPromptB, "YESTERDAY", yesterday), "HINT\n", "\n"));
  EXPECT_TRUE(capture.contains("info|LLM compression successful: keywords=1 days (no today messages)"));
  EXPECT_FALSE(stdfs::exists(workspace / "memory" / "weixin_u1")) << "no summary without today's messages";
  EXPECT_EQ(s->metadata["keywords"]["days"][yesterday], Json::array({"greeting"}));
  EXPECT_EQ(s->messages.size(), 100u);
}

// A session keeps its newest 100 messages, but a split that would land on a tool result moves back
// to the assistant message that made the call. More than 100 messages can therefore remain: with
// 220, the split lands on message 121, passes 120 and stops at 119, so 118 are compressed and 102
// stay.
TEST(Compression, SplitNeverSeparatesToolResultsFromTheirCall) {
  const std::string d = day_offset(-2) + "T10:00:00";
  struct Case {
    const char* name;
    std::vector<std::string> roles;  // of the whole session, oldest first
    size_t compressed;
  };
  // Builds a role list of plain user messages with a few exceptions. Positions start at 1 so that
  // they match the contents "m1", "m2" and so on given to the messages below.
  auto roles = [](size_t n, std::vector<std::pair<size_t, std::string>> special) {
    std::vector<std::string> r(n, "user");
    for (auto& [pos, role] : special) r[pos - 1] = role;  // positions count from 1
    return r;
  };
  const std::vector<Case> cases = {
      {"100 messages stay as they are", roles(100, {}), 0},
      {"101 messages give up the first", roles(101, {}), 1},
      {"a tool result at the split moves it back", roles(102, {{2, "assistant"}, {3, "tool"}}), 1},
      {"nothing older than the kept tool results", roles(101, {{1, "assistant"}, {2, "tool"}}), 0},
      {"two results of message 119 in a session of 220", roles(220, {{119, "assistant"}, {120, "tool"}, {121, "tool"}}), 118},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempHome home;
    Session s("cli:default");
    // Every message is two days old, so there is nothing from today and the scripted answer is
    // valid without a summary.
    for (size_t i = 0; i < c.roles.size(); ++i) s.append_message(msg(c.roles[i], "m" + std::to_string(i + 1), d));
    ScriptedProvider provider;
    provider.script.push_back(ScriptedProvider::answer("{\"keywords\": {}}"));
    ASSERT_EQ(compress(s, std::nullopt, &provider), "");
    EXPECT_EQ(s.messages.size(), c.roles.size() - c.compressed);
    // When the split moves back to the very start, as with 101 messages whose second is a tool
    // result, nothing is left to compress and the model must not be asked.
    EXPECT_EQ(provider.requests.size(), c.compressed > 0 ? 1u : 0u);
    if (c.compressed > 0) {
      EXPECT_EQ(s.messages.front()["content"], "m" + std::to_string(c.compressed + 1));
      // A tool result at the front would have lost the call it answers.
      EXPECT_NE(s.messages.front()["role"], "tool");
    }
  }
}

// Extraction and validation are tested without a session or provider. Extraction drops fences,
// prose and even array brackets around the outermost braces; validation then checks the shape.
// That is why "42" gets past parsing and fails as a format error, while plain prose fails as a
// parse error.
TEST(Compression, AnswersAreExtractedAndChecked) {
  struct Case {
    const char* name;
    std::string answer;
    bool with_today;
    // Compared as a prefix, because a parse error continues with the parser's own detail.
    std::string error;  // "" when accepted
    Json keywords;
  };
  const std::vector<Case> cases = {
      {"plain object", R"({"keywords": {"2026-03-19": ["a"]}})", false, "", Json::parse(R"({"2026-03-19": ["a"]})")},
      {"fenced json block", "```json\n{\"keywords\": {\"d\": [\"a\"]}}\n```", false, "", Json::parse(R"({"d": ["a"]})")},
      {"fence on one line", "```json {\"keywords\": {}}```", false, "", Json::object()},
      {"prose around the object", "好的：\n{\"today_summary\": \"s\", \"keywords\": {}}\n以上。", true, "", Json::object()},
      {"nested braces", R"(x {"keywords": {"d": ["{a}"]}} y)", false, "", Json::parse(R"({"d": ["{a}"]})")},
      {"twelve keywords are cut to ten", R"({"keywords": {"d": [1,2,3,4,5,6,7,8,9,10,11,12]}})", false, "",
       Json::parse(R"({"d": [1,2,3,4,5,6,7,8,9,10]})")},
      {"not JSON", "I could not do it", false, "Failed to parse JSON: ", Json()},
      {"truncated", "{\"keywords\": {\"d\": [\"a\"", false, "Failed to parse JSON: ", Json()},
      {"no keywords", R"({"today_summary": "s"})", true, "Invalid compression result format", Json()},
      {"summary missing when asked for", R"({"keywords": {}})", true, "Invalid compression result format", Json()},
      {"keywords not an object", R"({"keywords": ["a"]})", false, "Invalid compression result format", Json()},
      {"a day that is not a list", R"({"keywords": {"d": "a, b"}})", false, "Invalid compression result format", Json()},
      {"brackets around the object are cut away", R"([{"keywords": {}}])", false, "", Json::object()},
      {"a value that is not an object", "42", false, "Invalid compression result format", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    CompressionResult result;
    try {
      // `with_today` decides whether `today_summary` is required: `{"keywords": {}}` is accepted
      // without today's messages and rejected with them. If either call throws, `result` keeps its
      // default, so its keywords are compared only for accepted answers.
      result = validate_compression_result(extract_compression_json(c.answer), c.with_today);
    } catch (const CompressionError& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(result.keywords, c.keywords);
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << error;
    }
  }
}

TEST(Compression, ThreeFailedAttemptsLeaveTheSessionAsItWas) {
  tavrel::testing::TempHome home;
  auto s = session_with("main:desktop", {msg("user", "old", day_offset(-1) + "T08:00:00")});
  // A copy, so the comparison after the failure covers every message's content and not just the
  // count.
  const auto before = s->messages;
  ScriptedProvider provider;
  // The three attempts fail in three different ways: an empty answer, a thrown exception and a
  // response flagged as an error. All of them must use up an attempt and lead to the same retry
  // path.
  provider.script.push_back(ScriptedProvider::answer(""));
  provider.script.push_back(ScriptedProvider::raising(providers::ContextOverflowError("context length exceeded")));
  provider.script.push_back(ScriptedProvider::error_response("Error calling LLM: 502 Bad Gateway"));
  log::Capture capture;
  // The final error carries the reason of the last attempt; the earlier reasons appear only in the
  // log warnings.
  EXPECT_EQ(compress(*s, home.path() / "ws", &provider),
            "LLM compression failed after 3 attempts: Error calling LLM: 502 Bad Gateway");
  EXPECT_EQ(provider.requests.size(), 3u);
  EXPECT_EQ(s->messages, before);
  EXPECT_FALSE(stdfs::exists(home.data_dir() / "sessions" / "history" / "main_desktop"));
  for (const char* line : {"warning|LLM compression attempt 1 failed: Empty response from LLM",
                           "warning|LLM compression attempt 2 failed: context length exceeded", "info|Retrying... (2/2)",
                           "warning|LLM compression attempt 3 failed: Error calling LLM: 502 Bad Gateway",
                           "error|LLM compression failed after 3 attempts",
                           "error|Session main:desktop: compression failed, keeping original messages: LLM compression "
                           "failed after 3 attempts: Error calling LLM: 502 Bad Gateway"})
    EXPECT_TRUE(capture.contains(line)) << line;
  // The retry message counts retries, not attempts, so three attempts log (1/2) and (2/2), and the
  // last failure announces no further retry.
  EXPECT_FALSE(capture.contains("Retrying... (3/2)"));
}

TEST(Compression, CancellationIsNotRetried) {
  tavrel::testing::TempHome home;
  auto s = session_with("main:desktop", {msg("user", "old", day_offset(-1) + "T08:00:00")});
  ScriptedProvider provider;
  provider.script.push_back(ScriptedProvider::raising(Cancelled()));
  bool cancelled = false;
  try {
    // Called directly instead of through `compress`, because the point is that `Cancelled` arrives
    // with its type intact and not wrapped as a compression failure.
    run_sync(s->compress_session(std::nullopt, &provider));
  } catch (const Cancelled&) {
    cancelled = true;
  }
  EXPECT_TRUE(cancelled);
  // A retry would have found the script empty and still been recorded, making this 2.
  EXPECT_EQ(provider.requests.size(), 1u);
  EXPECT_EQ(s->messages.size(), 101u);
}

TEST(Compression, WithoutAProviderMessagesAreArchivedWithoutKeywords) {
  tavrel::testing::TempHome home;
  const std::string yesterday = day_offset(-1);
  auto s = session_with("cron:abc", {msg("user", "old", yesterday + "T08:00:00")});
  log::Capture capture;
  // Despite the wording of the log entry, only the model step is skipped: the old message is still
  // archived and removed from the session.
  ASSERT_EQ(compress(*s, home.path() / "ws", nullptr), "");
  EXPECT_TRUE(capture.contains("warning|No provider provided, skipping compression"));
  EXPECT_EQ(read(home.data_dir() / "sessions" / "history" / "cron_abc" / (yesterday + ".jsonl")),
            "{\"_type\": \"day_metadata\", \"date\": \"" + yesterday +
                "\", \"keywords\": [], \"message_count\": 1}\n"
                "{\"role\": \"user\", \"content\": \"old\", \"timestamp\": \"" + yesterday + "T08:00:00\"}\n");
  // Without a model there are no keywords, and the session's index must not gain even an empty
  // entry.
  EXPECT_FALSE(s->metadata.contains("keywords"));
  EXPECT_EQ(s->messages.size(), 100u);
}

// The model answers in each of these cases and the trouble, if any, comes later. The order of
// steps shows in the second case: the summary is written before the archive, so it stays on disk
// even though the archive fails and the session keeps its messages.
TEST(Compression, FailuresAfterTheModelKeepTheMessages) {
  struct Case {
    const char* name;
    std::string answer;
    bool block_archive;  // a file where the session's archive directory belongs
    std::string error;
    std::optional<std::string> summary;  // the summary file afterwards
  };
  const std::vector<Case> cases = {
      {"summary that is not text", R"({"today_summary": 42, "keywords": {}})", false, "today_summary is not text", std::nullopt},
      {"archive cannot be written", R"({"today_summary": "written", "keywords": {}})", true, "", "written"},
      {"empty summary is not written", R"({"today_summary": "", "keywords": {}})", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempHome home;
    const auto workspace = home.path() / "ws";
    auto s = session_with("main:desktop", {msg("user", "today's", day_offset(0) + "T08:00:00")});
    if (c.block_archive) {
      stdfs::create_directories(home.data_dir() / "sessions" / "history");
      // A regular file under the directory's name prevents the archive directory from being
      // created.
      std::ofstream(home.data_dir() / "sessions" / "history" / "main_desktop") << "in the way";
    }
    ScriptedProvider provider;
    provider.script.push_back(ScriptedProvider::answer(c.answer));
    const std::string error = compress(*s, workspace, &provider);
    // A blocked archive must fail as well, but its exact message is not compared, so `error` is
    // left empty in that case and the flag says that a failure is expected.
    const bool fails = c.block_archive || !c.error.empty();
    EXPECT_EQ(!error.empty(), fails) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    // The session is trimmed only once everything before it has succeeded: 101 messages mean
    // untouched, 100 mean compressed.
    EXPECT_EQ(s->messages.size(), fails ? 101u : 100u);
    const auto summary = workspace / "memory" / "main_desktop" / (day_offset(0) + ".md");
    // Comparing optionals tells a summary that was never written from one written with empty text.
    EXPECT_EQ(fs::read_file(summary), c.summary);
  }
}

// Over 23 rounds: round 1 compresses, rounds 2 to 21 use up the 20 cooldown rounds with the
// lighter steps, round 22 compresses again and round 23 starts the steps afresh.
TEST(CompressionCooldown, ThresholdRoundsCycleThroughTheRichTailSteps) {
  Session s("main:desktop");
  // 40 messages exceed the 30 the rich tail holds, so halving goes from 30 to 15 and the clearing
  // step then drops those 15.
  for (int i = 0; i < 40; ++i) s.append_message(msg("user", std::to_string(i), ""));
  log::Capture capture;
  // The agent loop's rule, every round above the token threshold.
  std::vector<std::string> actions;
  std::vector<size_t> tail;
  for (int round = 1; round <= 23; ++round) {
    bool compressed = false;
    if (s.should_run_threshold_compression()) {
      actions.push_back("compress");
      s.start_compression_cooldown();
      compressed = true;
    } else {
      actions.push_back(s.advance_threshold_cooldown_stage());
    }
    tail.push_back(s.recent_rich_messages().size());
    // The compressing round does not count against its own cooldown. If it did, only 19 lighter
    // rounds would fit between two compressions.
    if (!compressed) s.advance_compression_cooldown();
  }
  std::vector<std::string> expected = {"compress"};
  const char* cycle[] = {"reduce_half", "clear", "grow"};
  for (int i = 0; i < 20; ++i) expected.push_back(cycle[i % 3]);
  // The 20 lighter steps end on "clear", so without a reset the next one would be "grow". Getting
  // "reduce_half" after the second compression proves that the cycle restarts.
  expected.insert(expected.end(), {"compress", "reduce_half"});
  EXPECT_EQ(actions, expected);
  EXPECT_EQ(tail[1], 15u);
  EXPECT_EQ(tail[2], 0u);
  // The second compression set the counter to 20 and round 23 took one off.
  EXPECT_EQ(s.compression_cooldown_remaining(), 19);
  EXPECT_TRUE(capture.contains("info|Session main:desktop: started compression cooldown for 20 rounds"));
  EXPECT_TRUE(capture.contains("info|Session main:desktop: compression cooldown ended"));
  EXPECT_TRUE(capture.contains("info|Session main:desktop: cleared rich tail (15 messages)"));

  // Ending the cooldown resets the stage mid-cycle.
  Session t("k");
  t.start_compression_cooldown();
  // Moves the cycle past its first step, so that the zero checked below comes from the cooldown
  // ending and not from the initial state.
  t.advance_threshold_cooldown_stage();
  for (int i = 0; i < 20; ++i) t.advance_compression_cooldown();
  EXPECT_EQ(t.threshold_cooldown_stage(), 0);
  EXPECT_EQ(t.compression_cooldown_remaining(), 0);
  // One step beyond the end: the counter must stay at zero and not turn negative.
  t.advance_compression_cooldown();
  EXPECT_EQ(t.compression_cooldown_remaining(), 0);
}

TEST(CompressionCooldown, HalvingKeepsTheNewestHalf) {
  struct Case {
    size_t before;
    size_t after;
  };
  // Halving rounds down, so 7 becomes 3 and a single message becomes none, which still counts as a
  // reduction and returns true.
  for (const auto& c : std::vector<Case>{{7, 3}, {30, 15}, {1, 0}}) {
    Session s("k");
    for (size_t i = 0; i < c.before; ++i) s.append_message(msg("user", std::to_string(i), ""));
    log::Capture capture;
    EXPECT_TRUE(s.reduce_recent_rich_messages_half());
    ASSERT_EQ(s.recent_rich_messages().size(), c.after);
    if (c.after > 0) {
      // Contents are numbered from 0, so the first survivor's number equals how many were dropped:
      // 7 to 3 drops 0 through 3 and leaves "4" in front.
      EXPECT_EQ(s.recent_rich_messages().front()["content"], std::to_string(c.before - c.after));
    }
    EXPECT_TRUE(capture.contains("info|Session k: reduced rich tail from " + std::to_string(c.before) + " to " +
                                 std::to_string(c.after) + " messages"));
  }
  Session empty("k");
  // With nothing to halve the call reports false, unlike the step from one message to zero.
  EXPECT_FALSE(empty.reduce_recent_rich_messages_half());
}
