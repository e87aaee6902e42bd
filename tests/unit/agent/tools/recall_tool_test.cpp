// The recall tool: date ranges, which files a search covers, matching and merging over real files,
// the texts it answers with, and archive files damaged in the ways disks and crashes damage them.

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>

#include "support/temp_home.hpp"
#include "tavrel/agent/tools/recall.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/time.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Builds session files on disk and checks how recall picks them by date, searches them and words
// its answer. A date text becomes a range of day numbers, the range selects archives and perhaps
// the live file, and matches in a file are widened by context and merged into records of formatted
// rows. Tests call these stages directly or go through the tool with JSON arguments. msg() gives
// messages one fixed timestamp unless told otherwise, so expected rows can be written out in full.
Json msg(const std::string& role, const std::string& content, const std::string& ts = "2026-03-10T09:00:00.123456") {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = content;
  m["timestamp"] = ts;
  return m;
}

// Replaces an existing file and ends each line with a line feed. An empty list leaves an empty
// file, enough where only the file's name matters.
void write_lines(const stdfs::path& path, const std::vector<std::string>& lines) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  for (const auto& l : lines) out << l << '\n';
}

// Archive lines as compression writes them: ASCII-escaped.
std::vector<std::string> lines_of(const std::vector<Json>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(json::dumps(m));
  return out;
}

// By default any one keyword is enough, with three messages of context and room for 100 records.
// Other settings keep the defaults of RecallQuery, and a test may change them on the result.
RecallQuery query(std::vector<std::string> keywords, bool all = false, size_t context = 3, size_t max = 100) {
  RecallQuery q;
  q.keywords = keywords;
  q.require_all = all;
  q.context_lines = context;
  q.max_results = max;
  return q;
}

std::string day_name(int64_t day) {
  // Inverse of days_from_civil, through the C library (UTC has no gaps).
  std::time_t t = static_cast<std::time_t>(day) * 86400;
  // Day numbers count from 1970-01-01, so day 0 gives that date. The UTC conversion keeps the
  // local time zone from shifting the name by a day.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class RecallTest : public ::testing::Test {
 protected:
  stdfs::path sessions() const { return home_.data_dir() / "sessions"; }
  stdfs::path archive(const std::string& session, const std::string& day) const {
    return sessions() / "history" / session / (day + ".jsonl");
  }
  std::string call(RecallTool& tool, const std::string& args) {
    return run_sync(tool.execute(json::parse(args), turn_));
  }

  tavrel::testing::TempHome home_;
  TurnContext turn_;  // the calling turn's
};

}  // namespace

TEST(RecallDates, RangesFromEveryForm) {
  const int64_t today = *parse_day("2026-03-20");
  // Seven days before the fixed today, the expected start for "-7d" and for "-7" without a unit.
  const int64_t mar13 = *parse_day("2026-03-13");
  // A month counts as 30 days whatever the calendar says. Text that is no valid range leaves both
  // ends empty; 2026-02-29 is refused because 2026 is not a leap year. A huge count that can still
  // be read gives an open start, even where multiplying it by 30 would overflow 64 bits. The last
  // count does not fit into 64 bits at all and is refused.
  struct Case {
    const char* value;
    std::optional<int64_t> start, end;
  } cases[] = {
      {"-7d", mar13, today},
      {"-7", mar13, today},
      {"-1m", today - 30, today},
      {"-0d", today, today},
      {"2026-03-01:2026-03-31", *parse_day("2026-03-01"), *parse_day("2026-03-31")},
      {"2026-03-05", *parse_day("2026-03-05"), *parse_day("2026-03-05")},
      {"", std::nullopt, std::nullopt},
      {"2026-13-45", std::nullopt, std::nullopt},
      {"2026-02-29", std::nullopt, std::nullopt},
      {"2026-03-01:soon", std::nullopt, std::nullopt},
      {"-7x", std::nullopt, std::nullopt},
      {"-d", std::nullopt, std::nullopt},
      {"-1.5d", std::nullopt, std::nullopt},
      {"+7d", std::nullopt, std::nullopt},
      // Further back than the calendar goes: from the beginning, up to today.
      {"-99999999d", std::nullopt, today},
      {"-999999999999999999m", std::nullopt, today},
      {"-9999999999999999999999d", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = parse_recall_date(c.value, today);
    EXPECT_EQ(r.start, c.start) << c.value;
    EXPECT_EQ(r.end, c.end) << c.value;
  }
}

TEST_F(RecallTest, CollectsDatedArchivesOfEverySessionAndTodaysLiveFile) {
  const int64_t today = *parse_day(time::today_date());
  // Offsets 0 and 3 fall inside "-7d" and 9 falls outside, whatever day the test runs on.
  const std::string d0 = day_name(today), d3 = day_name(today - 3), d9 = day_name(today - 9);
  // "notes" and 2026-02-30 are not dates, so they must be missing even from a search without a
  // range: three of these five archives count.
  for (const auto& f : {archive("main_desktop", d0), archive("main_desktop", d9), archive("weixin_abc", d3),
                        archive("weixin_abc", "notes"), archive("weixin_abc", "2026-02-30")})
    write_lines(f, {});
  write_lines(sessions() / "main_desktop.jsonl", {});
  write_lines(sessions() / "weixin_abc.jsonl", {});

  // Paths are compared in the order returned: archives by session folder, then the live file last.
  // The key "main:desktop" belongs to the file main_desktop.jsonl.
  auto names = [&](const RecallDateRange& range, std::optional<std::string> key) {
    std::vector<std::string> out;
    for (const auto& p : collect_recall_files(sessions(), range, today, key))
      out.push_back(stdfs::relative(p, sessions()).string());
    return out;
  };
  // "-7d": the last week of every session, and the live file of the current one.
  EXPECT_EQ(names(parse_recall_date("-7d", today), "main:desktop"),
            (std::vector<std::string>{"history/main_desktop/" + d0 + ".jsonl", "history/weixin_abc/" + d3 + ".jsonl",
                                      "main_desktop.jsonl"}));
  // No key yet: no live file.
  EXPECT_EQ(names(parse_recall_date("-7d", today), std::nullopt).size(), 2u);
  // No end date: every archive, never the live file.
  EXPECT_EQ(names(RecallDateRange{}, "main:desktop").size(), 3u);
  // A range that does not end today leaves the live file out.
  EXPECT_EQ(names(RecallDateRange{today - 10, today - 1}, "weixin:abc"),
            (std::vector<std::string>{"history/main_desktop/" + d9 + ".jsonl", "history/weixin_abc/" + d3 + ".jsonl"}));
}

TEST_F(RecallTest, MergingFollowsPositionsOfSearchableMessagesOnly) {
  // 25 searchable messages; tool results and block headers between them do not count.
  std::vector<std::string> lines = {R"({"_type": "day_metadata", "date": "2026-03-10", "keywords": ["apple"]})"};
  // Positions 0 to 24 go to the user and assistant messages alone. Each is followed by a tool
  // result that contains the keyword twice and must neither match nor shift the positions.
  for (int i = 0; i < 25; ++i) {
    const bool hit = i == 1 || i == 10 || i == 14 || i == 21;
    lines.push_back(json::dumps(msg(i % 2 ? "assistant" : "user", hit ? "about apple" : "m" + std::to_string(i))));
    lines.push_back(json::dumps(msg("tool", "apple apple")));
  }
  const auto file = archive("s", "2026-03-10");
  write_lines(file, lines);

  // With context 3 a match at p covers [p - 3, p + 3), cut off at the start of the file. So 10
  // gives [7, 13) and 14 gives [11, 17), which overlap and join.
  auto r = search_recall_file(file, query({"apple"}, false, 3), std::stop_token{});
  EXPECT_EQ(r.messages, 25u);
  EXPECT_EQ(r.matches, 4u);
  // 1 -> [0, 4); 10 and 14 -> [7, 17); 21 -> [18, 24), starting after the end of the one before.
  ASSERT_EQ(r.intervals, 3u);
  ASSERT_EQ(r.shown.size(), 3u);
  EXPECT_EQ(r.shown[0].start, 0u);
  EXPECT_EQ(r.shown[0].end, 4u);
  EXPECT_EQ(r.shown[1].start, 7u);
  EXPECT_EQ(r.shown[1].end, 17u);
  EXPECT_EQ(r.shown[1].matches, (std::vector<size_t>{10, 14}));
  EXPECT_EQ(r.shown[2].start, 18u);
  EXPECT_EQ(r.shown[2].end, 24u);
  // Stops the test here if rows are missing, because indexing past the end below would be
  // undefined.
  ASSERT_EQ(r.shown[1].rows.size(), 10u);
  // The row at index 0 is position 7, an odd one and so from the assistant. Index 3 is position
  // 10, the first match. The marker takes the place of three spaces, and the timestamp loses its
  // fraction.
  EXPECT_EQ(r.shown[1].rows[0], "   [2026-03-10 09:00:00] assistant: m7");
  EXPECT_EQ(r.shown[1].rows[3], "🔍 [2026-03-10 09:00:00] user: about apple");

  // Without context a record still holds its match.
  r = search_recall_file(file, query({"apple"}, false, 0), std::stop_token{});
  // At context 0 the span [p, p) would be empty, so it is held open to include p. The four matches
  // are then too far apart to join.
  ASSERT_EQ(r.shown.size(), 4u);
  EXPECT_EQ(r.shown[3].rows, (std::vector<std::string>{"🔍 [2026-03-10 09:00:00] assistant: about apple"}));

  // A span starting exactly at the end of the record before extends it.
  r = search_recall_file(file, query({"apple"}, false, 4), std::stop_token{});
  // Position 1 gives [0, 5). Positions 10, 14 and 21 give [6, 14), [10, 18) and [17, 25), which
  // join into [6, 25); message 5 lies between the two records.
  ASSERT_EQ(r.intervals, 2u);
  EXPECT_EQ(r.shown[1].start, 6u);
  EXPECT_EQ(r.shown[1].end, 25u);
}

TEST_F(RecallTest, MatchingAcrossEscapesCaseAndOperators) {
  const auto file = archive("s", "2026-03-10");
  write_lines(file, lines_of({
                        msg("user", "我想吃苹果和香蕉"),         // ASCII-escaped on disk
                        msg("assistant", "Python 3.11 已安装"),
                        msg("user", "only 苹果"),
                        msg("assistant", ""),
                        msg("user", "İstanbul trip"),
                    }));
  // The count is of matching messages, not of keyword hits: the first message contains both fruits
  // but adds one. No case folding takes place, so "istanbul" does not find the dotted capital İ.
  struct Case {
    std::vector<std::string> keywords;
    bool all;
    size_t matches;
  } cases[] = {
      {{"苹果"}, false, 2},
      {{"苹果", "香蕉"}, true, 1},
      {{"苹果", "香蕉"}, false, 2},
      {{"Python 3"}, false, 1},
      {{"python"}, false, 0},  // case-sensitive
      {{"İstanbul"}, false, 1},
      {{"istanbul"}, false, 0},
      {{"香蕉", "missing"}, true, 0},
  };
  for (const auto& c : cases) {
    const auto r = search_recall_file(file, query(c.keywords, c.all, 0), std::stop_token{});
    EXPECT_EQ(r.matches, c.matches) << c.keywords[0] << (c.all ? " AND" : " OR");
  }
}

TEST_F(RecallTest, DamagedLinesAreSkippedAndTheRestOfTheFileStillCounts) {
  const auto file = archive("s", "2026-03-10");
  // The keyword comes after 10 MiB of filler, so it is found only if the whole content is searched
  // and not just the part that is shown.
  std::string long_content(10u << 20, 'x');
  long_content += " needle at the end";
  write_lines(file, {
                        json::dumps(msg("user", "needle one")),
                        "{\"role\": \"user\", \"content\": \"needle \xff\xfe broken utf-8\"}",
                        "{\"role\": \"user\", \"content\": \"needle \xed\xa0\x80 surrogate\"}",
                        R"({"role": "user", "content": "needle unterminated)",
                        R"({"role": "user", "content": "needle"} trailing)",
                        R"({"role": "user", "content": "bad \q escape needle"})",
                        R"({"role": "user", "content": "needle", "n": 01})",
                        R"(["role", "user", "needle"])",
                        "",
                        "   ",
                        json::dumps(msg("assistant", long_content)),
                        R"({"role": "assistant", "content": "needle two", "extra": {"a": [1, 2.5e3, null, true]}})",
                        "{\"role\": \"user\", \"content\": \"needle three\"}\r",
                    });
  const auto r = search_recall_file(file, query({"needle"}, false, 0), std::stop_token{});
  // Of the 13 lines, four are usable messages, including the one that ends in a carriage return.
  // Seven are damaged or not an object. The empty line and the blank one count as neither.
  EXPECT_EQ(r.messages, 4u);
  EXPECT_EQ(r.matches, 4u);
  EXPECT_EQ(r.skipped_lines, 7u);
  // Adjacent matches make one record.
  ASSERT_EQ(r.shown.size(), 1u);
  // The spans [0, 1), [1, 2), [2, 3) and [3, 4) each start where the one before ends, and touching
  // spans join. The damaged lines between them take up no positions.
  ASSERT_EQ(r.shown[0].rows.size(), 4u);
  // The 10 MB message is shown by its first 200 characters.
  EXPECT_EQ(r.shown[0].rows[1], "🔍 [2026-03-10 09:00:00] assistant: " + std::string(200, 'x') + "...");
  // This message has no timestamp, which leaves the brackets empty.
  EXPECT_EQ(r.shown[0].rows[3], "🔍 [] user: needle three");
}

TEST_F(RecallTest, OverlongLinesAreSkippedAndTheLinesAroundThemStillRead) {
  // One line over the limit but inside the read buffer, one far beyond it (skipped while read),
  // one of exactly the limit, and a last one without its line feed.
  auto line_of = [](size_t bytes) {
    std::string line = R"({"role": "user", "content": "needle )";
    // Fills up with 'h' so that the line has exactly the requested length; the 2 stands for the
    // closing quote and brace. The line feed is added by the writer and is not included.
    line.append(bytes - line.size() - 2, 'h');
    return line + R"("})";
  };
  const auto file = archive("s", "2026-03-10");
  write_lines(file, {json::dumps(msg("user", "needle before")), line_of(100000), line_of(3u << 20),
                     json::dumps(msg("assistant", "needle after")), line_of(65536)});
  {
    // Appends after the last line feed and writes none of its own, so the reader meets the end of
    // the file inside an overlong line.
    std::ofstream tail(file, std::ios::app | std::ios::binary);
    tail << line_of(70000);
  }
  auto q = query({"needle"}, false, 1);
  // The line of exactly 65536 bytes is still read, so the limit is inclusive and leaves out the
  // line feed.
  q.max_line_bytes = 65536;
  const auto r = search_recall_file(file, q, std::stop_token{});
  EXPECT_EQ(r.messages, 3u);
  // The lines of 100000 bytes, 3 MiB and 70000 bytes. They take no positions either, so the three
  // remaining messages are neighbours and form one record.
  EXPECT_EQ(r.skipped_lines, 3u);
  ASSERT_EQ(r.shown.size(), 1u);
  ASSERT_EQ(r.shown[0].rows.size(), 3u);
  EXPECT_EQ(r.shown[0].rows[0], "🔍 [2026-03-10 09:00:00] user: needle before");
  EXPECT_EQ(r.shown[0].rows[1], "🔍 [2026-03-10 09:00:00] assistant: needle after");
  EXPECT_TRUE(r.shown[0].rows[2].starts_with("🔍 [] user: needle hhh")) << r.shown[0].rows[2];
}

TEST_F(RecallTest, AnswersTextsAndRefusals) {
  // No file has been written yet, so the first answer is the one for a range without files, not
  // the one for keywords without a match.
  RecallTool tool(sessions());
  EXPECT_EQ(call(tool, R"({"keywords": ["x"]})"), "未找到指定时间范围内的记录");
  // A timestamp that cannot be parsed is shown as it stands, as the second message checks.
  write_lines(archive("main_desktop", "2026-03-10"),
              lines_of({msg("user", "去杭州旅行的计划", "2026-03-10T09:00:00"),
                        msg("assistant", "好的，杭州三日游", "bad time"),
                        msg("user", "谢谢")}));

  EXPECT_EQ(call(tool, R"({"keywords": []})"), "错误：至少需要一个关键词");
  // Blank keywords are dropped before counting, which leaves none.
  EXPECT_EQ(call(tool, R"({"keywords": ["", "  "]})"), "错误：至少需要一个关键词");
  // Eleven keywords, one more than the limit.
  EXPECT_EQ(call(tool, R"({"keywords": ["1","2","3","4","5","6","7","8","9","10","11"]})"), "错误：关键词过多（最多10个）");

  // The matches at 0 and 1 give [0, 1) and [0, 2), which join into one record. The third message
  // stays out, since the end of a span is exclusive.
  EXPECT_EQ(call(tool, R"({"keywords": ["杭州"], "context_lines": 1})"),
            "## 回忆起 1 条相关对话\n"
            "**关键词**: 杭州\n"
            "\n"
            "### 记录 1\n"
            "\n"
            "🔍 [2026-03-10 09:00:00] user: 去杭州旅行的计划\n"
            "🔍 [bad time] assistant: 好的，杭州三日游\n"
            "\n"
            "---\n");

  // The advice depends on the call. With a date and two keywords it suggests a wider range, fewer
  // keywords and AND mode; without a date and with one keyword, as in the next call, it suggests
  // giving a range.
  EXPECT_EQ(call(tool, R"({"keywords": ["北京", "上海"], "date": "2026-03-01:2026-03-31"})"),
            "没有回忆起关于\"北京、上海\"的对话\n\n建议：\n- 扩大时间范围（如从\"-7d\"改为\"-30d\"）\n- 检查关键词是否正确\n"
            "- 减少关键词数量\n- 使用 AND 模式（require_all=True）\n");
  EXPECT_EQ(call(tool, R"({"keywords": ["北京"]})"), "没有回忆起关于\"北京\"的对话\n\n建议：\n- 指定时间范围\n");
  EXPECT_EQ(call(tool, R"({"keywords": ["杭州"], "date": "2026-04-01"})"), "未找到指定时间范围内的记录");
}

TEST_F(RecallTest, TooManyRecordsAreCutWithTheNotice) {
  // Five records in two files; matches in the second file still count once the first is taken.
  std::vector<Json> a, b;
  // Topics at 0, 4 and 8 here and at 0, 2 and 4 in the second list make six matches. At context 0
  // none of them touch, so they remain separate records.
  for (int i = 0; i < 9; ++i) a.push_back(msg("user", i % 4 == 0 ? "topic" : "filler"));
  for (int i = 0; i < 5; ++i) b.push_back(msg("user", i % 2 == 0 ? "topic" : "filler"));
  write_lines(archive("a", "2026-03-10"), lines_of(a));
  write_lines(archive("b", "2026-03-11"), lines_of(b));
  RecallTool tool(sessions());
  // The limit of 2 is used up within the first file, yet the heading must give the total of 6, so
  // the second file has to be searched too.
  const std::string out = call(tool, R"({"keywords": ["topic"], "context_lines": 0, "max_results": 2})");
  EXPECT_TRUE(out.starts_with("## 回忆起 6 条相关对话（显示前 2 条）\n\n**提示**: 结果过多，只显示前2条。建议：\n"
                              "- 缩小时间范围\n- 使用更具体的关键词\n\n**关键词**: topic\n\n### 记录 1\n"))
      << out;
  EXPECT_NE(out.find("### 记录 2"), std::string::npos);
  // Record 1 is covered by the prefix above; with record 2 present and record 3 absent, exactly
  // two are shown.
  EXPECT_EQ(out.find("### 记录 3"), std::string::npos);
}

TEST_F(RecallTest, LiveFileOfTheCurrentConversationForRangesEndingToday) {
  RecallTool tool(sessions());
  write_lines(sessions() / "main_desktop.jsonl",
              {R"({"_type": "metadata", "created_at": "2026-03-01T00:00:00", "updated_at": "2026-03-01T00:00:00", "metadata": {}})",
               json::dumps(msg("user", "今天的会议改到三点"))});
  EXPECT_EQ(call(tool, R"({"keywords": ["会议"], "date": "-1d"})"), "未找到指定时间范围内的记录");
  turn_.session_key = "main:desktop";
  EXPECT_NE(call(tool, R"({"keywords": ["会议"], "date": "-1d"})").find("🔍 [2026-03-10 09:00:00] user: 今天的会议改到三点"),
            std::string::npos);
  EXPECT_EQ(call(tool, R"({"keywords": ["会议"], "date": "-99999999d"})").find("## 回忆起 1 条相关对话"), 0u);
}
