// The memory store: the memory section of the system prompt and the workspace's memory files.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/session_records.hpp"
#include "support/temp_home.hpp"
#include "tavrel/agent/memory.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/session.hpp"

using namespace tavrel;
using agent::MemoryStore;
using json::Json;
using tavrel::testing::day_offset;
namespace stdfs = std::filesystem;

namespace {

// Parent directories are created first because a file stream never makes them. Binary mode puts
// the bytes on disk exactly as given, which the undecodable-file test relies on. The temporary
// stream closes at the end of its statement, so the file is complete before the next call reads
// it.
void write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The marker keeps a file that could not be read apart from an empty one in the comparisons.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

// Keeps the order of the paths, so a comparison with its result also checks sorting.
std::vector<std::string> names(const std::vector<stdfs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

}  // namespace

TEST(MemoryContext, EmptyWorkspaceGivesNothing) {
  tavrel::testing::TempHome home;
  const auto ws = home.path() / "ws";
  MemoryStore store(ws);
  // Constructing the store is enough to create the memory directory; nothing has been read or
  // written yet.
  EXPECT_TRUE(stdfs::is_directory(ws / "memory"));
  EXPECT_EQ(store.memory_file(), ws / "memory" / "MEMORY.md");
  session::Session plain("main:desktop");
  EXPECT_EQ(store.get_memory_context(), "");
  // A session without a "keywords" entry adds no section, and a channel without a chat id names no
  // chat. The next call shows that an empty channel counts as a missing one.
  EXPECT_EQ(store.get_memory_context("main", std::nullopt, &plain), "");
  EXPECT_EQ(store.get_memory_context("", "desktop"), "");
  EXPECT_TRUE(stdfs::is_empty(ws / "memory")) << "no per-chat directory without a channel and a chat id";

  EXPECT_EQ(store.get_memory_context("main", "desktop"), "");
  EXPECT_TRUE(stdfs::is_directory(ws / "memory" / "main_desktop")) << "every chat served gets its directory";
}

TEST(MemoryContext, AssemblesAllFourPiecesInOrder) {
  tavrel::testing::TempHome home;
  const auto ws = home.path() / "ws";
  const std::string yesterday = time::to_date(time::SysClock::now() - std::chrono::hours(24));
  // The file's final newline is kept, so the expected text has three newlines after this piece:
  // one from the file and two from the separator.
  write(ws / "memory" / "MEMORY.md", "# Long-term\nUser likes tea.\n");
  write(ws / "memory" / "main_desktop" / (yesterday + ".md"), "Talked about trains.");
  write(ws / "memory" / "main_desktop" / (day_offset(0) + ".md"), "Planned a trip.");
  // A summary for the same day under another chat's directory; its text must not turn up in the
  // result.
  write(ws / "memory" / "main_mobile" / (day_offset(0) + ".md"), "another chat");
  session::Session s("main:desktop");
  s.metadata["keywords"] = Json::parse(R"({"days": {"2026-03-20": ["A", "B"], "2026-03-19": ["C"]}, "weeks": {},
                                            "months": {"2025-12": ["D", "E"]}})");
  MemoryStore store(ws);
  EXPECT_EQ(store.get_memory_context("main", "desktop", &s),
            "# Long-term\nUser likes tea.\n"
            "\n\n"
            "# Yesterday's summary\n\nTalked about trains."
            "\n\n"
            "# Today's summary\n\nPlanned a trip."
            "\n\n"
            "# Past memory fragments\n\n"
            "## 近期记忆（按日期MM-DD排列）\n"
            "03-20: A,B\n"
            "03-19: C\n"
            "## 早期记忆（按月份YYYY-MM排列）\n"
            "2025-12: D,E");
  // Without a channel and chat id the two daily summaries drop out, while the long-term file and
  // the session's keywords remain.
  EXPECT_EQ(store.get_memory_context(std::nullopt, std::nullopt, &s),
            "# Long-term\nUser likes tea.\n\n\n# Past memory fragments\n\n## 近期记忆（按日期MM-DD排列）\n03-20: A,B\n03-19: C\n"
            "## 早期记忆（按月份YYYY-MM排列）\n2025-12: D,E");
}

TEST(MemoryContext, KeywordSectionSkipsWhatItCannotShow) {
  struct Case {
    const char* name;
    const char* index;
    std::string expected;
  };
  // Day keys are parsed as dates and relabelled, so "2026-3-5" becomes 03-05, while 30 February
  // and week keys are dropped. Lines run from the latest date back. Years share a label: A,B,A
  // from 2025 and B,C from 2026 merge into "03-20: A,B,C". Month keys are printed as they stand
  // and their repeats stay, as "y,y" shows.
  const std::vector<Case> cases = {
      {"only empty lists", R"({"days": {"2026-03-20": []}, "weeks": {}, "months": {"2025-12": []}})", ""},
      {"not an object", R"(["2026-03-20"])", ""},
      {"neither member", R"({"weeks": {"2026-W12": ["x"]}})", ""},
      {"impossible dates, week keys and non-lists are skipped",
       R"({"days": {"2026-02-30": ["bad"], "2026-W12": ["week"], "2026-03-01": "text", "2026-3-5": ["short form"]}})",
       "## 近期记忆（按日期MM-DD排列）\n03-05: short form"},
      {"duplicates shown once; same day of different years under one label",
       R"({"days": {"2025-03-20": ["A", "B", "A"], "2026-03-20": ["B", "C"], "2026-12-01": ["Z"]}})",
       "## 近期记忆（按日期MM-DD排列）\n12-01: Z\n03-20: A,B,C"},
      {"month keys are never parsed", R"({"months": {"older": ["x"], "2024-01": ["y", "y"]}})",
       "## 早期记忆（按月份YYYY-MM排列）\nolder: x\n2024-01: y,y"},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryStore::format_keyword_section(Json::parse(c.index)), c.expected) << c.name;

  tavrel::testing::TempHome home;
  MemoryStore store(home.path() / "ws");
  session::Session s("k");
  // The first case, whose lists are all empty, now goes through the whole context.
  s.metadata["keywords"] = Json::parse(cases[0].index);
  EXPECT_EQ(store.get_memory_context(std::nullopt, std::nullopt, &s), "") << "no heading over an empty section";
}

TEST(MemoryContext, ReadsTheSummaryCompressionWroteForTheSameChat) {
  tavrel::testing::TempHome home;
  const auto ws = home.path() / "ws";
  // Compression names the directory after the session key "{channel}:{chat_id}".
  struct Case {
    std::string channel, chat_id, written_under;
  };
  const std::vector<Case> cases = {
      {"main", "desktop", "main_desktop"},
      {"email", "team:alpha", "email_team_alpha"},
      {"email", "../../escape@x.org", "email_.._.._escape@x.org"},
  };
  MemoryStore store(ws);
  for (const auto& c : cases) {
    write(ws / "memory" / c.written_under / (day_offset(0) + ".md"), "summary of " + c.chat_id);
    EXPECT_EQ(store.get_memory_context(c.channel, c.chat_id), "# Today's summary\n\nsummary of " + c.chat_id) << c.chat_id;
  }
  // Joined unchanged to the memory directory, that chat id would climb two levels and land here,
  // beside the workspace.
  EXPECT_FALSE(stdfs::exists(home.path() / "escape@x.org"));
  EXPECT_FALSE(stdfs::exists(ws / "escape@x.org"));
}

TEST(MemoryContext, UndecodableFilesReachTheCaller) {
  tavrel::testing::TempHome home;
  // The byte 0xE9 at the end of the text starts a UTF-8 sequence that is never completed, so the
  // file is not valid UTF-8.
  write(home.path() / "ws" / "memory" / "MEMORY.md", "caf\xe9");
  MemoryStore store(home.path() / "ws");
  EXPECT_THROW(store.get_memory_context(), std::runtime_error);
}

TEST(MemoryFiles, LongTermAndDailyNotes) {
  tavrel::testing::TempHome home;
  const auto mem = home.path() / "ws" / "memory";
  MemoryStore store(home.path() / "ws");
  // A long-term file that does not exist yet reads as empty text, not as an error.
  EXPECT_EQ(store.read_long_term(), "");
  store.write_long_term("remember: 中文");
  EXPECT_EQ(read(mem / "MEMORY.md"), "remember: 中文");
  store.write_long_term("replaced");
  EXPECT_EQ(store.read_long_term(), "replaced");

  const std::string today = day_offset(0);
  EXPECT_EQ(store.get_today_file(), mem / (today + ".md"));
  EXPECT_EQ(store.read_today(), "");
  store.append_today("first");
  // The first append creates the note with its date heading; later ones add a single newline and
  // the text, leaving no newline at the end.
  store.append_today("second");
  EXPECT_EQ(read(mem / (today + ".md")), "# " + today + "\n\nfirst\nsecond");
  EXPECT_EQ(store.read_today(), "# " + today + "\n\nfirst\nsecond");

  write(mem / (day_offset(-2) + ".md"), "two days ago");
  write(mem / (day_offset(-7) + ".md"), "a week ago");
  // Lacks the zero padding of a daily note's name, so neither the recent memories nor the listing
  // may pick it up.
  write(mem / "2020-1-1.md", "not a note name");
  write(mem / "notes.md", "x");
  // Days without a note are skipped and the newest comes first. The default window reaches the
  // note two days back but not the one seven days back; a window of 8 counts today as the first
  // day and so includes it.
  EXPECT_EQ(store.get_recent_memories(), "# " + today + "\n\nfirst\nsecond\n\n---\n\ntwo days ago");
  EXPECT_EQ(store.get_recent_memories(8), "# " + today + "\n\nfirst\nsecond\n\n---\n\ntwo days ago\n\n---\n\na week ago");
  EXPECT_EQ(store.get_recent_memories(0), "");
  // MEMORY.md lies in the same directory and is left out too, since only names in the daily form
  // count.
  EXPECT_EQ(names(store.list_memory_files()),
            (std::vector<std::string>{today + ".md", day_offset(-2) + ".md", day_offset(-7) + ".md"}));

  // The directory made by the constructor may vanish later; listing then gives an empty result
  // instead of throwing.
  stdfs::remove_all(mem);
  EXPECT_TRUE(store.list_memory_files().empty());
}
