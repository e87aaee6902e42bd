// The keyword index: ranking by points, reading keyword blocks from the archive, and shortening lists
// by age with older months rebuilt from the archive.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/session/keyword_index.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// Keeps the order of the words, because aggregate_keywords ranks by position and an entry's place
// in the array is what earns its points.
Json list_of(const Words& words) {
  Json out = Json::array();
  for (const auto& w : words) out.push_back(w);
  return out;
}

// Counts from zero without padding, so numbered("k", 12) ends in k9, k10, k11, while text order
// puts k10 and k11 before k9. The tie cases below depend on that difference.
Words numbered(const std::string& prefix, int n) {
  Words out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Adds through sys_days so that month ends carry over: 10 January plus 30 days is 9 February.
Day plus(Day d, int days) { return Day(std::chrono::sys_days(d) + std::chrono::days(days)); }

// An archive day file as compression and the size limit leave it: blocks, bare records, noise.
void write_day(const stdfs::path& dir, const std::string& day, const std::string& content) {
  stdfs::create_directories(dir);
  // Opens in append mode, so a second call for the same day adds to the file instead of replacing
  // it. The archive reading test uses this to give one day two blocks.
  std::ofstream(dir / (day + ".jsonl"), std::ios::binary | std::ios::app) << content;
}

// Makes one metadata line and one message line, both ended by a newline, so that blocks can be
// joined with + and still be one record per line.
std::string block(const std::string& day, const Words& keywords) {
  return "{\"_type\": \"day_metadata\", \"date\": \"" + day + "\", \"keywords\": " + json::dumps(list_of(keywords)) +
         ", \"message_count\": 1}\n{\"role\": \"user\", \"content\": \"x\", \"timestamp\": \"" + day + "T10:00:00\"}\n";
}

}  // namespace

// The first position earns 10 points, the second 9, and so on down to 1. In the first case B
// collects 9 + 10 = 19, A has 10 and C has 9, which gives B, A, C.
TEST(KeywordAggregation, RanksByPointsThenText) {
  struct Case {
    const char* name;
    std::vector<Json> lists;
    size_t limit;
    Words expected;
  };
  Words twelve = numbered("k", 12);
  // In the case with non-text entries, A sits fourth and earns 7 points against 10 for B. If the
  // skipped entries gave up their positions, A would also have 10 and would win the tie by text.
  const std::vector<Case> cases = {
      {"points add up over lists", {list_of({"A", "B"}), list_of({"B", "C"})}, 10, {"B", "A", "C"}},
      {"ties in ascending code-point order", {list_of({"b"}), list_of({"a"}), list_of({"é"}), list_of({"Z"})}, 10, {"Z", "a", "b", "é"}},
      {"the limit cuts the ranking", {list_of({"A", "B", "C"})}, 2, {"A", "B"}},
      // k9 earns 1 point at position 10 just like k10 and k11 after it, so the three tie.
      {"every position from the tenth on earns one point", {list_of(twelve)}, 12,
       {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k10", "k11", "k9"}},
      {"non-text and empty entries are skipped but hold their position",
       {Json::parse(R"([1, "", null, "A"])"), list_of({"B"})}, 10, {"B", "A"}},
      {"repeats in one list count each time", {list_of({"A", "B", "A"}), list_of({"B"})}, 10, {"B", "A"}},
      {"lists that are not lists are ignored", {Json("A"), Json::object(), list_of({"C"})}, 10, {"C"}},
      {"nothing in, nothing out", {}, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(aggregate_keywords(c.lists, c.limit), c.expected) << c.name;
  // A single list of words can be passed as it is, without wrapping it in a list of lists.
  EXPECT_EQ(aggregate_keywords(list_of({"x", "y"}), 10), (Words{"x", "y"}));
}

TEST(KeywordIndex, ReadsDaysAndMonthsFromTheArchive) {
  tavrel::testing::TempHome home;
  const auto dir = home.path() / "archive";
  // The blank line, the line of spaces, the text that is not JSON and the block without keywords
  // must all be passed over without losing the good block before them.
  write_day(dir, "2025-11-03", block("2025-11-03", {"A", "B"}) + "\n   \nnot json\n{\"_type\": \"day_metadata\", \"keywords\": []}\n");
  // This message only mentions day_metadata in its content, so finding that text in a line is not
  // enough to make it a keyword block.
  write_day(dir, "2025-11-03", "{\"role\": \"user\", \"content\": \"day_metadata mentioned\"}\n" + block("2025-11-03", {"B", "C"}));
  write_day(dir, "2025-11-30", block("2025-11-30", numbered("m", 20)));
  write_day(dir, "2025-12-01", block("2025-12-01", {"december"}));
  write_day(dir, "2025-11-15", "{\"_type\": \"day_metadata\", \"keywords\": [\"bad\xff\"]}\n");  // not UTF-8: absent
  Json metadata = Json::object();
  KeywordIndex index(metadata, dir);

  // Both blocks of the day count: B has 9 + 10 = 19 points, A has 10 and C has 9.
  EXPECT_EQ(index.read_day("2025-11-03"), (Words{"B", "A", "C"}));
  EXPECT_EQ(index.read_day("2025-11-30").size(), 10u);
  EXPECT_TRUE(index.read_day("2025-11-15").empty());
  EXPECT_TRUE(index.read_day("2025-11-04").empty());
  // The path leads back to a file that exists, so an empty result shows that the argument must be
  // a date and cannot be used to walk through directories.
  EXPECT_TRUE(index.read_day("../archive/2025-11-03").empty());

  const Words november = index.read_month("2025-11");
  // November holds 23 different words, A, B, C and m0 to m19, and a month is cut to 15 where a day
  // is cut to 10.
  ASSERT_EQ(november.size(), 15u);
  EXPECT_EQ(november[0], "B");
  EXPECT_EQ(std::count(november.begin(), november.end(), "december"), 0);
  EXPECT_TRUE(index.read_month("2025").empty());
  EXPECT_TRUE(index.read_month("2025-13").empty());
  EXPECT_TRUE(index.read_month("November").empty());
}

TEST(KeywordIndex, UpdateTakesArchivedBlocksOverTheModelsList) {
  tavrel::testing::TempHome home;
  const auto dir = home.path() / "archive";
  const Day today{std::chrono::year(2026), std::chrono::March, std::chrono::day(20)};
  // Two compressions on the 19th left two blocks; the model now returned only its own list.
  write_day(dir, "2026-03-19", block("2026-03-19", {"old1", "old2"}) + block("2026-03-19", {"new1", "old1"}));
  Json metadata = Json::object();
  // The index works on the caller's metadata object, so the results are read from metadata
  // afterwards and that object must outlive the index.
  KeywordIndex index(metadata, dir);
  Json result = Json::object();
  result["2026-03-19"] = list_of({"new1", "old1"});
  result["2026-03-18"] = list_of(numbered("w", 10));  // no archive file: the model's list stands
  // Not a date: ranked on its own and cut to 10 (x9 to x11 tie at one point each).
  result["March 20"] = list_of(numbered("x", 12));
  // For the 19th the two archived blocks are ranked together: old1 has 9 + 10 = 19 points, new1
  // has 10 and old2 has 9. The model's list alone would have put new1 first and lost old2.
  index.update(result, today);

  EXPECT_EQ(metadata["keywords"], Json::parse(R"({
    "days": {
      "2026-03-19": ["old1", "new1", "old2"],
      "2026-03-18": ["w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"],
      "March 20": ["x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x10"]
    },
    "weeks": {},
    "months": {}
  })"));

  // An empty result changes nothing, and a session that never got keywords has no index at all.
  Json untouched = Json::object();
  KeywordIndex(untouched, dir).update(Json::object(), today);
  EXPECT_EQ(untouched, Json::object());
}

TEST(KeywordIndex, RefiningShortensDaysByAgeAndRebuildsOldMonths) {
  tavrel::testing::TempHome home;
  const auto dir = home.path() / "archive";
  const Day start{std::chrono::year(2026), std::chrono::January, std::chrono::day(10)};
  // The archive holds all 12 words while the day list keeps 10. The words jan9, jan10 and jan11
  // tie at one point, so text order keeps jan10 and drops the other two.
  write_day(dir, "2026-01-10", block("2026-01-10", numbered("jan", 12)));
  write_day(dir, "2026-01-25", block("2026-01-25", {"later in january"}));
  Json metadata = Json::object();
  KeywordIndex index(metadata, dir);

  Json first = Json::object();
  first["2026-01-10"] = list_of(numbered("jan", 12));
  first["odd-key"] = list_of(numbered("o", 10));
  index.update(first, start);
  EXPECT_EQ(metadata["keywords"]["days"]["2026-01-10"].size(), 10u);

  struct Step {
    int days_later;
    std::optional<size_t> expected_size;  // nullopt: the day is gone
  };
  const std::vector<Step> steps = {{30, 10u}, {45, 6u}, {61, 3u}, {90, 3u}, {100, std::nullopt}};
  // Capturing starts before the steps because the log line checked at the end is written while one
  // of them runs.
  log::Capture capture;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.days_later);
    Json later = Json::object();
    // Each step needs a keyword list of its own, since an update with an empty result changes
    // nothing and would not shorten the older days.
    later[format_day(plus(start, step.days_later))] = list_of({"fresh"});
    index.update(later, plus(start, step.days_later));
    const Json& days = metadata["keywords"]["days"];
    if (step.expected_size) {
      ASSERT_TRUE(days.contains("2026-01-10"));
      EXPECT_EQ(days["2026-01-10"].size(), *step.expected_size);
      EXPECT_EQ(days["2026-01-10"][0], "jan0");
    } else {
      EXPECT_FALSE(days.contains("2026-01-10"));
    }
    EXPECT_EQ(days["odd-key"].size(), 10u) << "keys that are not dates are never refined or removed";
  }
  // The month comes back from every block of January, not from the cut day list.
  const Json& january = metadata["keywords"]["months"]["2026-01"];
  // Twelve words from the 10th and one from the 25th make 13. The word jan11 was already cut from
  // the day list, so finding it here proves that the archive was read. The first words of both
  // blocks have 10 points, and jan0 wins the tie by text.
  ASSERT_EQ(january.size(), 13u);
  EXPECT_EQ(january[0], "jan0");
  EXPECT_NE(std::find(january.begin(), january.end(), "later in january"), january.end());
  EXPECT_NE(std::find(january.begin(), january.end(), "jan11"), january.end());
  EXPECT_TRUE(capture.contains("info|Refined keywords: re-aggregated 1 months from history files"));
}

TEST(KeywordIndex, OldDaysWithoutArchiveAndBrokenValuesAreHandled) {
  tavrel::testing::TempHome home;
  const Day today{std::chrono::year(2026), std::chrono::June, std::chrono::day(1)};
  Json metadata = Json::parse(R"({"keywords": {"days": {
      "2025-01-01": ["ancient"],
      "2026-05-30": "not a list",
      "2026-06-03": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"]
    }, "months": {"2024-12": ["kept"]}}})");
  // This directory is never created, so the month of the dropped day cannot be rebuilt and gets no
  // entry, while the month already stored stays as it was.
  KeywordIndex index(metadata, home.path() / "no-archive");
  Json result = Json::object();
  result["2026-06-01"] = list_of({"today"});
  index.update(result, today);
  EXPECT_EQ(metadata["keywords"], Json::parse(R"({
    "days": {"2026-05-30": [], "2026-06-03": ["a", "b", "c", "d", "e", "f", "g", "h", "i", "j"], "2026-06-01": ["today"]},
    "months": {"2024-12": ["kept"]},
    "weeks": {}
  })")) << "the old day is dropped even though its month has no archive; future days count as recent";
}
