// The session store's saves and cache: what a sequence of saves leaves on disk, conversations that
// leave the bounded cache and come back, and a live file a killed process left half appended.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/session_records.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/manager.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
using tavrel::testing::day_offset;
using tavrel::testing::msg;
namespace stdfs = std::filesystem;

namespace {

std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

ino_t inode(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The live file as a whole rewrite writes it, from the parsed records.
std::string rewritten(const Session& s) {
  Json head = Json::object();
  head["_type"] = "metadata";
  head["created_at"] = time::to_iso(s.created_at);
  head["updated_at"] = time::to_iso(s.updated_at);
  head["metadata"] = s.metadata;
  std::string out = json::dumps(head) + "\n";
  for (const Json& m : s.messages) out += json::dumps(m) + "\n";
  return out;
}

}  // namespace

// After every save the file is byte for byte what rewriting it whole gives; saves that only add
// records (and move `updated_at`) append to the same file instead of replacing it.
TEST(SessionSaves, EverySaveLeavesWhatAWholeRewriteLeaves) {
  struct Step {
    const char* name;
    std::function<void(Session&)> change;
    bool appends;  // the file stays the same file
  };
  const std::string older_day = day_offset(-9), old_day = day_offset(-6);
  const std::vector<Step> steps = {
      {"first save", [](Session& s) { s.append_messages({msg("user", "你好"), msg("assistant", "hi \"there\"\n")}); }, false},
      {"a user message", [](Session& s) { s.add_message("user", "再来一条 😀"); }, true},
      {"a tool batch",
       [](Session& s) {
         Json call = msg("assistant", "");
         call["tool_calls"] = Json::parse(R"([{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{}"}}])");
         Json result = msg("tool", std::string(100, 'x') + "...");
         result["tool_call_id"] = "c1";
         result["name"] = "read_file";
         s.append_messages({call, result}, {call, msg("tool", std::string(5000, 'x'))});
         s.updated_at = time::SysClock::now();
       },
       true},
      {"only updated_at", [](Session& s) { s.updated_at = time::SysClock::now(); }, true},
      {"nothing at all", [](Session&) {}, true},
      {"metadata grows", [](Session& s) { s.metadata["keywords"] = Json::parse(R"({"days": {"2026-03-19": ["天气"]}})"); }, false},
      {"more than 200 messages archive older days",
       [&](Session& s) {
         for (int i = 0; i < 200; ++i)
           s.append_message(msg("user", "old " + std::to_string(i), (i < 100 ? older_day : old_day) + "T08:00:00"));
         s.add_message("user", "the newest");
       },
       false},
      {"compression keeps the newest", [](Session& s) { s.messages.erase_front(3); }, false},
      {"appending after a compression", [](Session& s) { s.add_message("assistant", "after"); }, true},
      {"the list replaced", [](Session& s) { s.messages = {msg("user", "only"), msg("assistant", "this")}; }, false},
      {"cleared", [](Session& s) { s.clear(); }, false},
      {"a first message after clearing", [](Session& s) { s.add_message("user", "again"); }, true},
  };
  for (bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "awaited saves" : "blocking saves");
    tavrel::testing::TempHome home;
    SessionManager manager(home.path() / "ws");
    auto s = on_loop ? run_sync(manager.async_get_or_create("main:desktop")) : manager.get_or_create("main:desktop");
    const auto path = manager.session_path("main:desktop");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      const ino_t before = inode(path);
      step.change(*s);
      if (on_loop)
        run_sync(manager.async_save(s));
      else
        manager.save(s);
      EXPECT_EQ(read(path), rewritten(*s));
      EXPECT_TRUE(s->pending_archive().empty());
      // A rewrite goes through a new file; an `updated_at` that lost its fraction of a second
      // changes the line's length and forces one too (one save in a million).
      if (step.appends && time::to_iso(s->updated_at).size() == 26) EXPECT_EQ(inode(path), before) << "rewrote the file";
    }
    SessionManager restarted(home.path() / "ws");
    auto loaded = restarted.get_or_create("main:desktop");
    EXPECT_EQ(loaded->messages, s->messages);
    EXPECT_EQ(loaded->metadata, s->metadata);
  }
}

// A killed process can leave the last appended line cut short: the records before it load, the cut
// one (never answered) is dropped with a warning, and the next save writes the file whole again.
TEST(SessionSaves, AnUnfinishedLastLineIsDroppedAndTheNextSaveRepairsTheFile) {
  tavrel::testing::TempHome home;
  const auto path = home.data_dir() / "sessions" / "main_desktop.jsonl";
  std::vector<Json> kept;
  {
    SessionManager manager(home.path());
    auto s = manager.get_or_create("main:desktop");
    s->append_messages({msg("user", "q"), msg("assistant", "answered")});
    manager.save(s);
    kept = s->messages;
  }
  std::ofstream(path, std::ios::app | std::ios::binary) << R"({"role": "user", "content": "cut sh)";

  SessionManager manager(home.path());
  log::Capture capture;
  auto s = manager.get_or_create("main:desktop");
  EXPECT_EQ(s->messages, kept);
  EXPECT_TRUE(capture.contains("warning|Session main:desktop: dropped an unfinished last line of its live file"));
  s->add_message("user", "next");
  manager.save(s);
  EXPECT_EQ(read(path), rewritten(*s));

  // A cut line in the middle of the file is damage, not an interrupted append: the load fails.
  std::ofstream(path, std::ios::trunc | std::ios::binary)
      << "{\"_type\": \"metadata\", \"metadata\": {}}\n{\"role\": \"user\", \"con\n{\"role\": \"user\", \"content\": \"x\"}";
  SessionManager other(home.path());
  EXPECT_TRUE(other.get_or_create("main:desktop")->messages.empty());
  EXPECT_TRUE(capture.contains("warning|Failed to load session main:desktop: "));
}

// The cache holds about its byte budget: idle saved conversations leave it and come back whole from
// their files; one in use or with unsaved changes stays.
TEST(SessionCache, IdleConversationsAreEvictedAndReadBackWhole) {
  tavrel::testing::TempHome home;
  constexpr size_t budget = 256 * 1024;
  SessionManager manager(home.path() / "ws", budget);
  std::map<std::string, std::vector<Json>> expected;
  std::map<std::string, std::string> created;

  auto held = run_sync(manager.async_get_or_create("main:held"));
  held->add_message("user", "in use");
  run_sync(manager.async_save(held));
  auto dirty = manager.get_or_create("main:dirty");
  manager.save(dirty);
  dirty->add_message("user", "not saved yet");
  dirty.reset();

  for (int c = 0; c < 40; ++c) {
    const std::string key = "weixin:user" + std::to_string(c);
    auto s = run_sync(manager.async_get_or_create(key));
    s->created_at = *time::parse_iso("2026-03-0" + std::to_string(1 + c % 9) + "T08:00:00");
    s->metadata["n"] = c;
    for (int i = 0; i < 200; ++i) s->append_message(msg(i % 2 ? "assistant" : "user", key + " message " + std::to_string(i)));
    run_sync(manager.async_save(s));
    expected[key] = s->messages;
    created[key] = time::to_iso(s->created_at);
  }
  run_sync(manager.async_save(held));  // the last one saved was in use at its own save
  EXPECT_LE(manager.cached_bytes(), budget);
  EXPECT_LT(manager.cached_sessions(), 40u) << "nothing was evicted";

  EXPECT_EQ(manager.get_or_create("main:held"), held) << "a session in use stays";
  auto again = manager.get_or_create("main:dirty");
  ASSERT_EQ(again->messages.size(), 1u) << "a session with unsaved changes stays";
  EXPECT_EQ(again->messages.back()["content"], "not saved yet");

  for (const auto& [key, messages] : expected) {
    SCOPED_TRACE(key);
    auto s = run_sync(manager.async_get_or_create(key));
    EXPECT_EQ(s->messages, messages);
    EXPECT_EQ(time::to_iso(s->created_at), created[key]);
    EXPECT_EQ(s->metadata["n"], std::stoi(key.substr(11)));
    ASSERT_EQ(s->recent_rich_messages().size(), Session::RICH_RECENT_MESSAGES);
    EXPECT_EQ(s->recent_rich_messages().back(), messages.back());
  }
  run_sync(manager.async_save(held));
  EXPECT_LE(manager.cached_bytes(), budget);
}

// An idle session keeps only lines; reading it again gives the same records, rich tail and history.
TEST(SessionCache, DroppingTheParsedFormChangesNothingVisible) {
  Session s("k");
  for (int i = 0; i < 50; ++i)
    s.append_message(msg(i % 3 ? "user" : "tool", "short " + std::to_string(i)),
                     i % 3 ? Json() : msg("tool", "full result " + std::to_string(i)));
  const std::vector<Json> messages = s.messages;
  const std::vector<Json> rich = s.recent_rich_messages();
  const Json history = s.get_history();
  const size_t before = s.memory_bytes();
  EXPECT_EQ(s.drop_parsed().size(), 50u + 30u);
  EXPECT_LT(s.memory_bytes() * 4, before) << "the dropped form is not compact";
  EXPECT_EQ(s.get_history(), history);
  EXPECT_EQ(s.recent_rich_messages(), rich);
  EXPECT_EQ(s.messages, messages);

  s.drop_parsed();
  s.append_message(msg("user", "after"));  // appending to a dropped session keeps the tail aligned
  EXPECT_EQ(s.recent_rich_messages().back()["content"], "after");
  EXPECT_EQ(s.recent_rich_messages()[28], rich.back());
}

// A saved session in use keeps its records as lines only (the parsed form is several times their
// size): the next steps of a turn append to it, read it and save it again as if nothing was dropped.
TEST(SessionCache, ASavedSessionKeepsOnlyItsLines) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path());
  auto s = manager.get_or_create("main:desktop");
  for (int i = 0; i < 40; ++i) s->append_message(msg(i % 2 ? "assistant" : "user", "turn " + std::to_string(i)));
  const size_t parsed_bytes = s->memory_bytes();
  manager.save(s);
  EXPECT_FALSE(s->messages.is_parsed()) << "the saved records are still held parsed";
  EXPECT_LT(s->memory_bytes() * 2, parsed_bytes);

  s->append_message(msg("user", "after the save"));
  EXPECT_FALSE(s->messages.is_parsed()) << "an append parsed the whole list";
  EXPECT_EQ(s->get_history().back()["content"], "after the save");
  EXPECT_EQ(s->messages[3]["content"], "turn 3");  // a reader gets them back
  manager.save(s);
  EXPECT_FALSE(s->messages.is_parsed());
  EXPECT_EQ(s->messages.size(), 41u);
  EXPECT_EQ(read(manager.session_path("main:desktop")), rewritten(*s));
}

// Two readers of one conversation at the same time share one session object.
TEST(SessionCache, ConcurrentReadsOfOneKeyShareTheSession) {
  tavrel::testing::TempHome home;
  {
    SessionManager writer(home.path());
    auto s = writer.get_or_create("main:desktop");
    s->add_message("user", "hello");
    writer.save(s);
  }
  SessionManager manager(home.path());
  asio::io_context ctx;
  std::shared_ptr<Session> a, b;
  asio::co_spawn(ctx, manager.async_get_or_create("main:desktop"), [&](std::exception_ptr, std::shared_ptr<Session> s) { a = s; });
  asio::co_spawn(ctx, manager.async_get_or_create("main:desktop"), [&](std::exception_ptr, std::shared_ptr<Session> s) { b = s; });
  ctx.run();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->messages.size(), 1u);
}

// The cache's budget is the setting sessions.cacheBytes (64 MiB unless set).
TEST(SessionCache, TheBudgetIsTheSessionsCacheBytesSetting) {
  tavrel::testing::TempHome home;
  EXPECT_EQ(config::Config{}.sessions.cache_bytes, int64_t{64} << 20);
  EXPECT_EQ(SessionManager(home.path()).cache_limit(), size_t{64} << 20);
  const auto path = home.data_dir() / "config.json";
  stdfs::create_directories(path.parent_path());
  std::ofstream(path) << R"({"sessions": {"cacheBytes": 1048576}, "agents": {"defaults": {"maxTokens": 1000}}})";
  const config::Config c = config::load_config(path);
  EXPECT_EQ(c.sessions.cache_bytes, 1048576);
  EXPECT_EQ(c.agents.defaults.max_tokens, 1000) << "the file was refused";
}

// A live file removed behind the store's back (a deleted scheduled job's session) comes back at the
// next save, even when nothing in the session changed.
TEST(SessionSaves, AFileRemovedBehindTheStoresBackIsWrittenAgain) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path());
  auto s = manager.get_or_create("cron:abc");
  s->add_message("user", "run");
  manager.save(s);
  const auto path = manager.session_path("cron:abc");
  stdfs::remove(path);
  manager.save(s);
  EXPECT_EQ(read(path), rewritten(*s));
  std::ofstream(path, std::ios::app) << "\n";  // changed behind its back: the size tells
  s->add_message("assistant", "done");
  manager.save(s);
  EXPECT_EQ(read(path), rewritten(*s));
}
