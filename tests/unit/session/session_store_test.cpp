// The session store: the persisted list and its rich tail, the model's history view, the size limit
// that moves old days to the archive, and the live and archive files on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/session_records.hpp"
#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/session/manager.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
using tavrel::testing::day_offset;
using tavrel::testing::msg;
namespace stdfs = std::filesystem;

namespace {

// Builds a tool record as a session persists it. JSON members keep insertion order here, so the id
// and the name come after the members `msg` sets.
Json tool_result(const std::string& id, const std::string& content) {
  Json m = msg("tool", content);
  m["tool_call_id"] = id;
  m["name"] = "read_file";
  return m;
}

// A file that can't be read gives the text "<missing>", so a comparison fails with a readable
// message instead of throwing from an empty optional.
std::string read(const stdfs::path& p) { return fs::read_file(p).value_or("<missing>"); }

// Plants a file before any manager has made the directories. Binary mode keeps CRLF and invalid
// bytes as given, and the temporary stream closes at the end of the statement, so the whole
// content is on disk when a manager reads it.
void write(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Reduces a history to its texts for comparison by position; `get` throws if a message's content
// is not a string.
std::vector<std::string> contents(const Json& history) {
  std::vector<std::string> out;
  for (const auto& m : history) out.push_back(m["content"].get<std::string>());
  return out;
}

}  // namespace

// Fixes the on-disk format, since files written earlier must stay readable: one metadata line,
// then one JSON record per line in list order, with ", " and ": " as separators and a newline
// after the last line too.
TEST(SessionFile, SavedLiveFileMatchesTheFormatByteForByte) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path() / "ws");
  auto session = manager.get_or_create("main:desktop");
  // Fixed times allow a literal comparison. One has microseconds and the other whole seconds,
  // which are written without a fraction. Neither `append_messages` nor `save` may move
  // `updated_at`, or the expected first line would not match.
  session->created_at = *time::parse_iso("2026-03-20T09:15:00.123456");
  session->updated_at = *time::parse_iso("2026-03-20T10:00:00");
  session->metadata["keywords"] = Json::parse(R"({"days": {"2026-03-19": ["天气"]}, "weeks": {}, "months": {}})");

  Json user = msg("user", "你好 😀 \"quoted\"\n", "2026-03-20T09:15:01.5");
  Json assistant = Json::parse(
      R"({"role": "assistant", "content": "", "timestamp": "2026-03-20T09:15:02",
          "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"}}],
          "reasoning_content": "think"})");
  Json tool = Json::parse(
      R"({"role": "tool", "content": "ok", "timestamp": "2026-03-20T09:15:03", "tool_call_id": "c1", "name": "read_file"})");
  session->append_messages({user, assistant, tool});
  manager.save(session);

  const std::string expected =
      R"({"_type": "metadata", "created_at": "2026-03-20T09:15:00.123456", "updated_at": "2026-03-20T10:00:00", "metadata": {"keywords": {"days": {"2026-03-19": ["\u5929\u6c14"]}, "weeks": {}, "months": {}}}})"
      "\n"
      R"({"role": "user", "content": "\u4f60\u597d \ud83d\ude00 \"quoted\"\n", "timestamp": "2026-03-20T09:15:01.5"})"
      "\n"
      R"({"role": "assistant", "content": "", "timestamp": "2026-03-20T09:15:02", "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"}}], "reasoning_content": "think"})"
      "\n"
      R"({"role": "tool", "content": "ok", "timestamp": "2026-03-20T09:15:03", "tool_call_id": "c1", "name": "read_file"})"
      "\n";
  const auto path = home.data_dir() / "sessions" / "main_desktop.jsonl";
  EXPECT_EQ(read(path), expected);

  // Saving again changes nothing; a fresh process reads back the same conversation.
  manager.save(session);
  EXPECT_EQ(read(path), expected);

  // A second manager has a cache of its own, so it has to read the file; the pointers differing
  // proves that the session was not shared.
  SessionManager restarted(home.path() / "ws");
  auto loaded = restarted.get_or_create("main:desktop");
  ASSERT_NE(loaded, session);
  EXPECT_EQ(loaded->messages, session->messages);
  EXPECT_EQ(loaded->metadata, session->metadata);
  EXPECT_EQ(time::to_iso(loaded->created_at), "2026-03-20T09:15:00.123456");
  EXPECT_NE(time::to_iso(loaded->updated_at), "2026-03-20T10:00:00");  // the stored value is not read back
  // Rich versions are not in the file. A loaded session's tail is a copy of its newest persisted
  // messages, here all three, as they fit within the 30 it can hold.
  EXPECT_EQ(loaded->recent_rich_messages(), loaded->messages);
}

// Each layout here must load without being treated as damage, whereas the files of the next test
// make the whole load fail.
TEST(SessionFile, LoadingToleratesLayoutVariants) {
  struct Case {
    const char* name;
    std::string file;
    size_t messages;
    Json metadata;
    std::optional<std::string> created_at;  // nullopt: "now"
  };
  // An empty `created_at` counts as absent and gives the load time, and `updated_at` may be "x"
  // because its stored value is not used. A `created_at` with text that is not a time is a
  // different matter: it makes the file unreadable.
  const std::vector<Case> cases = {
      {"metadata only", "{\"_type\": \"metadata\", \"created_at\": \"2026-01-02T03:04:05\", \"metadata\": {\"x\": 1}}\n", 0,
       Json::parse(R"({"x": 1})"), "2026-01-02T03:04:05"},
      {"no metadata line", "{\"role\": \"user\", \"content\": \"hi\"}\n{\"role\": \"assistant\", \"content\": \"yo\"}\n", 2,
       Json::object(), std::nullopt},
      {"blank lines, CRLF and padding",
       "\r\n  {\"_type\": \"metadata\", \"created_at\": \"\", \"updated_at\": \"x\"}  \r\n\n{\"role\": \"user\", \"content\": \"hi\"}\r\n",
       1, Json::object(), std::nullopt},
      {"empty file", "", 0, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::testing::TempHome home;
    write(home.data_dir() / "sessions" / "cli_default.jsonl", c.file);
    SessionManager manager(home.path());
    // Taken before the load as a lower bound for a `created_at` that defaults to now; the
    // comparison allows a second of slack.
    const auto before = time::SysClock::now();
    auto s = manager.get_or_create("cli:default");
    EXPECT_EQ(s->messages.size(), c.messages);
    EXPECT_EQ(s->recent_rich_messages().size(), c.messages);
    EXPECT_EQ(s->metadata, c.metadata);
    if (c.created_at)
      EXPECT_EQ(time::to_iso(s->created_at), *c.created_at);
    else
      EXPECT_GE(s->created_at, before - std::chrono::seconds(1));
  }
}

// One bad line makes the whole file unreadable: the good records before it are not loaded, so the
// session starts empty. Saving that empty session over the file would lose them, so the first save
// must move the old file aside.
TEST(SessionFile, UnreadableLiveFileIsKeptAsideBeforeTheEmptySessionIsSaved) {
  const std::vector<std::pair<const char*, std::string>> bad_files = {
      {"bad line", "{\"_type\": \"metadata\", \"metadata\": {}}\n{\"role\": \"user\", \"content\": \"precious\"}\n{oops\n"},
      {"line that is not an object", "{\"role\": \"user\", \"content\": \"precious\"}\n[1, 2]\n"},
      {"unparsable created_at", "{\"_type\": \"metadata\", \"created_at\": \"yesterday\"}\n{\"content\": \"precious\"}\n"},
      {"not UTF-8", "{\"role\": \"user\", \"content\": \"precious \xff\"}\n"},
  };
  // The bad line "{oops" ends with a newline, unlike the cut last line in the cache tests, which
  // is dropped while the rest loads. The byte 0xff cannot occur in UTF-8.
  for (const auto& [name, content] : bad_files) {
    SCOPED_TRACE(name);
    tavrel::testing::TempHome home;
    const auto sessions = home.data_dir() / "sessions";
    write(sessions / "weixin_u1.jsonl", content);
    SessionManager manager(home.path());
    // Opened before the load so that it sees the warning the load logs.
    log::Capture capture;
    auto s = manager.get_or_create("weixin:u1");
    EXPECT_TRUE(s->messages.empty());
    EXPECT_TRUE(capture.contains("warning|Failed to load session weixin:u1: "));
    EXPECT_EQ(read(sessions / "weixin_u1.jsonl"), content) << "loading must not touch the file";

    s->add_message("user", "new");
    manager.save(s);
    std::vector<stdfs::path> aside;
    // The copy's name has a further suffix after ".corrupt-", so it is found by its prefix.
    for (const auto& e : stdfs::directory_iterator(sessions))
      if (e.path().filename().string().starts_with("weixin_u1.jsonl.corrupt-")) aside.push_back(e.path());
    // Exactly one copy must exist; the next check indexes the vector, so a wrong count has to stop
    // the test here.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), content);
    EXPECT_NE(read(sessions / "weixin_u1.jsonl").find("\"new\""), std::string::npos);

    // Later saves replace the live file normally and leave the preserved copy alone.
    manager.save(s);
    // Counts every name containing ".corrupt-": each comparison adds 0 or 1. A second copy would
    // mean that the later save had also set aside the good file written by the first.
    size_t copies = 0;
    for (const auto& e : stdfs::directory_iterator(sessions)) copies += e.path().filename().string().find(".corrupt-") != std::string::npos;
    EXPECT_EQ(copies, 1u);
  }
}

// Only tavrel writes session files: a FIFO or a symbolic link in a session's place is an unreadable
// file (warned, an empty session, kept aside on the first save), never a turn that waits for ever.
TEST(SessionFile, SomethingElseInTheFilesPlaceIsUnreadable) {
  tavrel::testing::TempHome home;
  const auto sessions = home.data_dir() / "sessions";
  // Constructed first because it creates the sessions directory, in which the link and the FIFO
  // are then placed.
  SessionManager manager(home.path());
  // The link's target is a valid session file, so a failed load can only come from the link itself
  // and not from the content behind it.
  write(home.path() / "elsewhere.jsonl", "{\"_type\": \"metadata\"}\n{\"role\": \"user\", \"content\": \"x\"}\n");
  stdfs::create_symlink(home.path() / "elsewhere.jsonl", sessions / "cli_linked.jsonl");
  tavrel::testing::FifoGuard fifo(sessions / "cli_fifo.jsonl");

  for (const char* key : {"cli:fifo", "cli:linked"}) {
    SCOPED_TRACE(key);
    log::Capture capture;
    auto s = manager.get_or_create(key);
    EXPECT_TRUE(s->messages.empty());
    EXPECT_TRUE(capture.contains(std::string("warning|Failed to load session ") + key + ": "));
  }
  // Listing opens files by itself, apart from loading, so it too must neither follow the link nor
  // wait on the FIFO.
  EXPECT_TRUE(manager.list_sessions().empty()) << "neither is listed";

  auto s = manager.get_or_create("cli:fifo");
  s->add_message("user", "hello");
  manager.save(s);
  EXPECT_NE(read(sessions / "cli_fifo.jsonl").find("\"hello\""), std::string::npos);
  // The save put a regular file in the FIFO's place, so that one is now listed. The link was never
  // saved over and stays out, and so does whatever was kept aside.
  EXPECT_EQ(manager.list_sessions().size(), 1u);
  EXPECT_FALSE(fifo.fired()) << "waited on the FIFO";
}

// Conversations are private: the store's directories are 0700 and its files 0600.
TEST(SessionFile, StoredFilesAreOwnerOnly) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path());
  auto s = manager.get_or_create("main:desktop");
  // Gives 50 records from five days ago, 50 from three days ago and 100 from today. That is
  // exactly 200, so the next message passes the limit and the save has an archive to write.
  for (int i = 0; i < 200; ++i)
    s->append_message(msg("user", "m", day_offset(i < 50 ? -5 : i < 100 ? -3 : 0) + "T08:00:00"));
  s->add_message("user", "the 201st moves the oldest day to the archive");
  manager.save(s);
  // Keeps only the nine read, write and execute bits, to compare with an octal literal.
  auto mode = [](const stdfs::path& p) {
    return static_cast<unsigned>(stdfs::status(p).permissions() & stdfs::perms::all);
  };
  const auto sessions = home.data_dir() / "sessions";
  EXPECT_EQ(mode(home.data_dir()), 0700u);
  EXPECT_EQ(mode(sessions), 0700u);
  EXPECT_EQ(mode(sessions / "history"), 0700u);
  EXPECT_EQ(mode(sessions / "main_desktop.jsonl"), 0600u);
  // The iterator below throws on a missing directory, so its existence is asserted first.
  ASSERT_TRUE(stdfs::is_directory(sessions / "history" / "main_desktop"));
  EXPECT_EQ(mode(sessions / "history" / "main_desktop"), 0700u);
  for (const auto& e : stdfs::directory_iterator(sessions / "history" / "main_desktop"))
    EXPECT_EQ(mode(e.path()), 0600u) << e.path();
}

// Keys can hold text from outside, such as an e-mail address, so the name made from one must be a
// single path component.
TEST(SessionFile, FileKeysStayInsideTheirDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main:desktop", "main_desktop"},
      {"weixin:wx_user:1", "weixin_wx_user_1"},
      {"heartbeat:cli:direct", "heartbeat_cli_direct"},
      {"email:a/../../b@x.org", "email_a_.._.._b@x.org"},
      {"  q:<>|?*\"\\  ", "q________"},
      {"..", "__"},
      {".", "_"},
      {"", "_"},
  };
  // Outer spaces are trimmed and each forbidden character becomes one underscore: "q" with eight
  // of them gives "q" and eight underscores. Dots inside a longer name stay, since without
  // separators ".." is just text, but a name that is only dots is replaced, and an empty one
  // becomes "_". Different keys can share a name: "weixin:wx_user:1" and "weixin:wx:user:1" both
  // give "weixin_wx_user_1".
  for (const auto& [key, file_key] : cases) EXPECT_EQ(session_file_key(key), file_key) << key;
  EXPECT_EQ(summary_dir_name("main:desktop"), "main_desktop");
  EXPECT_EQ(summary_dir_name("email:../x"), "email_.._x");
  EXPECT_EQ(summary_dir_name("q:<a b>"), "q_<a b>");  // only colons and separators change
}

TEST(SessionManager, CachesCreatesLazilyListsAndDeletes) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path() / "ws");
  const auto sessions = home.data_dir() / "sessions";
  EXPECT_TRUE(stdfs::is_directory(sessions / "history"));
  EXPECT_EQ(manager.workspace(), home.path() / "ws");

  auto a = manager.get_or_create("weixin:wx_user:1");
  // Equality of shared pointers: the second call must return the cached object, not an equal copy.
  EXPECT_EQ(manager.get_or_create("weixin:wx_user:1"), a);
  EXPECT_FALSE(stdfs::exists(sessions / "weixin_wx_user_1.jsonl")) << "creating does not write";

  // Fixed times, so that the order of the list below is known: it goes by `updated_at`, newest
  // first.
  a->updated_at = *time::parse_iso("2026-03-01T08:00:00");
  a->created_at = *time::parse_iso("2026-02-01T08:00:00");
  manager.save(a);
  // Made outside the manager, which learns of it only through `save`.
  auto b = std::make_shared<Session>("main:desktop");
  b->updated_at = *time::parse_iso("2026-03-05T08:00:00");
  manager.save(b);
  EXPECT_EQ(manager.get_or_create("main:desktop"), b) << "save caches";

  // Of these files only the last is listed. A listing wants metadata on the first line and the
  // .jsonl extension, so a blank first line is enough to leave a file out, although loading skips
  // blank lines. A first line that doesn't parse is passed over without failing the list.
  write(sessions / "empty_first.jsonl", "\n{\"_type\": \"metadata\"}\n");
  write(sessions / "no_meta.jsonl", "{\"role\": \"user\"}\n");
  write(sessions / "broken.jsonl", "{\"_type\": \"metadata\"\n");
  write(sessions / "notes.txt", "{\"_type\": \"metadata\"}\n");
  write(sessions / "old.jsonl", "{\"_type\": \"metadata\", \"created_at\": \"2025-01-01T00:00:00\", \"updated_at\": \"2025-01-02T00:00:00\"}\n");

  auto list = manager.list_sessions();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].key, "main:desktop");
  // The listed key is rebuilt from the file name by turning underscores into colons, so an
  // underscore of the original key is lost: "weixin:wx_user:1" comes back as "weixin:wx:user:1".
  EXPECT_EQ(list[1].key, "weixin:wx:user:1");
  EXPECT_EQ(list[1].created_at, "2026-02-01T08:00:00");
  EXPECT_EQ(list[1].updated_at, "2026-03-01T08:00:00");
  EXPECT_EQ(list[1].path, sessions / "weixin_wx_user_1.jsonl");
  EXPECT_EQ(list[2].key, "old");

  // Made by hand, because this session never had enough messages to archive any.
  stdfs::create_directories(sessions / "history" / "main_desktop");
  EXPECT_TRUE(manager.delete_session("main:desktop"));
  EXPECT_FALSE(stdfs::exists(sessions / "main_desktop.jsonl"));
  EXPECT_TRUE(stdfs::exists(sessions / "history" / "main_desktop")) << "the archive stays";
  // `b` still holds the old object, so a new session cannot get the same address and the pointer
  // comparison is meaningful.
  EXPECT_NE(manager.get_or_create("main:desktop"), b) << "the cache entry is gone";

  auto c = manager.get_or_create("cli:never-saved");
  // The result tells whether a file was removed. It is false for a session never saved, yet the
  // cache entry is dropped all the same, as the next check shows.
  EXPECT_FALSE(manager.delete_session("cli:never-saved"));
  EXPECT_NE(manager.get_or_create("cli:never-saved"), c);
}

TEST(Session, AppendKeepsTheRichTailAligned) {
  Session s("k");
  Json rich = msg("tool", std::string(500, 'x'));
  // The persisted list gets the short text and the tail the full one; both grow by one entry,
  // which keeps them aligned from the end.
  s.append_message(msg("tool", "xxx..."), rich);
  s.append_message(msg("user", "plain"), Json::object());  // an empty rich version means "the same"
  ASSERT_EQ(s.recent_rich_messages().size(), 2u);
  EXPECT_EQ(s.recent_rich_messages()[0], rich);
  EXPECT_EQ(s.recent_rich_messages()[1], s.messages[1]);

  // Makes 42 messages, of which the tail keeps the newest 30, at positions 12 to 41. The first two
  // messages came before the loop, so position 12 holds "10" and position 41 holds "39".
  for (int i = 0; i < 40; ++i) s.append_message(msg("user", std::to_string(i)));
  EXPECT_EQ(s.messages.size(), 42u);
  ASSERT_EQ(s.recent_rich_messages().size(), Session::RICH_RECENT_MESSAGES);
  EXPECT_EQ(s.recent_rich_messages().back()["content"], "39");
  EXPECT_EQ(s.recent_rich_messages().front()["content"], "10");

  // A mismatched pair of lists changes nothing.
  const auto before = s.messages;
  // Caught by hand rather than with a macro so that the text can be checked too. Two messages
  // against three rich versions must be refused before either list is touched, or the tail would
  // no longer line up.
  try {
    s.append_messages({msg("user", "a"), msg("user", "b")}, {msg("user", "a"), msg("user", "b"), msg("user", "c")});
    ADD_FAILURE() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "messages and rich_messages must have the same length");
  }
  EXPECT_EQ(s.messages, before);
  EXPECT_EQ(s.recent_rich_messages().size(), 30u);

  // Loaded sessions start with copies of the newest 30 persisted messages.
  Session loaded("k", s.messages);
  // Position 12 is 42 - 30, the oldest message that still fits in the tail.
  ASSERT_EQ(loaded.recent_rich_messages().size(), 30u);
  EXPECT_EQ(loaded.recent_rich_messages().front(), s.messages[12]);
}

TEST(Session, HistoryTakesRichVersionsForTheNewestMessages) {
  Session s("k");
  // The first ten have no rich version. The 30 that follow fill the whole tail, so the history
  // switches from persisted to rich exactly at position 10.
  for (int i = 0; i < 10; ++i) s.append_message(msg("user", "p" + std::to_string(i)));
  for (int i = 10; i < 40; ++i) s.append_message(msg("user", "p" + std::to_string(i)), msg("user", "r" + std::to_string(i)));

  auto h = contents(s.get_history());
  ASSERT_EQ(h.size(), 40u);
  EXPECT_EQ(h[9], "p9");
  EXPECT_EQ(h[10], "r10");
  EXPECT_EQ(h[39], "r39");

  // A limit counts from the newest message and still takes the rich versions; a limit above the
  // length gives everything.
  auto limited = contents(s.get_history(5));
  EXPECT_EQ(limited, (std::vector<std::string>{"r35", "r36", "r37", "r38", "r39"}));
  EXPECT_EQ(s.get_history(100).size(), 40u);

  // Halving keeps the newer 15 of the 30 rich entries, so the switch moves from position 10 to 25.
  // Messages that lose their rich version stay in the history in persisted form.
  EXPECT_TRUE(s.reduce_recent_rich_messages_half());
  h = contents(s.get_history());
  EXPECT_EQ(h[24], "p24");
  EXPECT_EQ(h[25], "r25");
  EXPECT_TRUE(s.clear_recent_rich_messages());
  // The return value says whether anything changed, so clearing an already empty tail gives false.
  EXPECT_FALSE(s.clear_recent_rich_messages());
  EXPECT_EQ(contents(s.get_history())[39], "p39");
  // With no messages the view is an empty array, not null.
  EXPECT_EQ(Session("empty").get_history(), Json::array());
}

TEST(Session, HistoryDropsLeadingToolResultsAndUnlistedMembers) {
  // The removals are logged at debug level, so the level has to be lowered before the history is
  // built.
  log::set_level(log::Level::debug);
  log::Capture capture;
  Session s("k");
  // Neither record has its assistant call before it. The one without a name comes first, to show
  // that it is logged as "unknown".
  Json orphan = tool_result("c0", "old");
  Json nameless = tool_result("c0", "older");
  nameless.erase("name");
  s.append_messages({nameless, orphan});
  // Of these members only `media` reaches the model's view; the timestamp is left out as well.
  Json user = msg("user", "look");
  user["media"] = Json::array({"/tmp/a.png"});
  user["auto_generated"] = true;
  user["files"] = Json::array({"/tmp/b.pdf"});
  user["extra"] = 1;
  // An empty `tool_calls` array is kept as it is, but `tool_call_id` passes only for tool
  // messages. A message without content gets an empty string.
  Json assistant = msg("assistant", "");
  assistant["tool_calls"] = Json::array();
  assistant["reasoning_content"] = "hmm";
  assistant["tool_call_id"] = "not for assistants";
  Json no_content = Json::object();
  no_content["role"] = "assistant";
  // The result "c1" stays although the assistant before it lists no calls: only tool messages at
  // the very start are removed.
  s.append_messages({user, assistant, tool_result("c1", "done"), no_content});

  const Json history = s.get_history();
  // The level is shared by the whole process, so it is put back before the checks and later tests
  // do not run at debug level.
  log::set_level(log::Level::info);
  EXPECT_EQ(history, Json::parse(R"([
    {"role": "user", "content": "look", "media": ["/tmp/a.png"]},
    {"role": "assistant", "content": "", "tool_calls": [], "reasoning_content": "hmm"},
    {"role": "tool", "content": "done", "tool_call_id": "c1", "name": "read_file"},
    {"role": "assistant", "content": ""}
  ])"));
  EXPECT_TRUE(capture.contains("debug|Removing orphaned tool message from start: unknown"));
  EXPECT_TRUE(capture.contains("debug|Removing orphaned tool message from start: read_file"));
  // Two orphans and four further messages: they are skipped in the view and not erased from the
  // list.
  EXPECT_EQ(s.messages.size(), 6u) << "the view leaves the session alone";
}

TEST(Session, AddMessageBuildsTheRecordAndClearKeepsMetadata) {
  Session s("k");
  const auto before = s.updated_at;
  Json fields = Json::object();
  fields["auto_generated"] = true;
  fields["role"] = "assistant";  // later fields override
  s.add_message("user", "hi", fields);
  // A reference into the session's own list, valid only until the list changes; every use of it
  // comes before `clear`.
  const Json& stored = s.messages.back();
  // Overriding `role` replaces the value in place, so it remains the first member. Extra fields
  // follow role, content and timestamp, which puts `auto_generated` fourth.
  EXPECT_EQ(stored.begin().key(), "role");
  EXPECT_EQ(stored["role"], "assistant");
  EXPECT_EQ(stored["content"], "hi");
  EXPECT_TRUE(time::parse_iso(stored["timestamp"].get<std::string>()));
  EXPECT_EQ(std::next(stored.begin(), 3).key(), "auto_generated");
  // Not strictly greater, as the clock may not have advanced between the two readings.
  EXPECT_GE(s.updated_at, before);

  s.metadata["keywords"] = Json::object();
  // Sets both cooldown values so that `clear` has something to reset.
  s.start_compression_cooldown();
  s.advance_threshold_cooldown_stage();
  s.clear();
  EXPECT_TRUE(s.messages.empty());
  EXPECT_TRUE(s.recent_rich_messages().empty());
  EXPECT_EQ(s.compression_cooldown_remaining(), 0);
  EXPECT_EQ(s.threshold_cooldown_stage(), 0);
  EXPECT_TRUE(s.metadata.contains("keywords"));
}

TEST(SessionArchive, SizeLimitMovesOlderDaysToDatedFiles) {
  tavrel::testing::TempHome home;
  SessionManager manager(home.path());
  auto s = manager.get_or_create("main:desktop");
  // The days are relative to now because archiving compares each message's date with the current
  // day.
  const std::string d3 = day_offset(-9), d2 = day_offset(-5), d1 = day_offset(-2), today = day_offset(0);
  for (int i = 0; i < 50; ++i) s->append_message(msg("user", "d3-" + std::to_string(i), d3 + "T08:00:00"));
  // Has non-ASCII text and a fraction of a second, to show below that the archive writes both
  // unchanged.
  s->append_message(msg("user", "d2 中文", d2 + "T08:00:00.250000"));
  for (int i = 0; i < 49; ++i) s->append_message(msg("user", "d2-" + std::to_string(i), d2 + "T09:00:00"));
  for (int i = 0; i < 50; ++i) s->append_message(msg("user", "d1-" + std::to_string(i), d1 + "T08:00:00"));
  for (int i = 0; i < 49; ++i) s->append_message(msg("user", "t-" + std::to_string(i), today + "T00:00:01"));
  s->append_message(msg("user", "no time", "not a timestamp"));  // counts as today's
  // Exactly 200 messages are still allowed; the limit acts on the 201st.
  ASSERT_EQ(s->messages.size(), 200u);

  log::Capture capture;
  s->add_message("user", "the 201st");
  EXPECT_TRUE(capture.contains("info|Session main:desktop: reached 201 messages, triggering archive"));
  // Whole days leave, never part of one. What stays is 50 of `d1`, 49 of today, the one without a
  // time and the new one: 101.
  ASSERT_EQ(s->messages.size(), 101u);
  EXPECT_EQ(s->messages.front()["content"], "d1-0");
  EXPECT_EQ(s->messages.back()["content"], "the 201st");
  // The removed days wait in memory, oldest first, until `save` writes them.
  ASSERT_EQ(s->pending_archive().size(), 2u);
  EXPECT_EQ(s->pending_archive()[0].first, d3);
  EXPECT_EQ(s->pending_archive()[1].first, d2);
  EXPECT_EQ(s->recent_rich_messages().size(), 30u);
  EXPECT_EQ(s->recent_rich_messages().back(), s->messages.back());

  const auto archive = home.data_dir() / "sessions" / "history" / "main_desktop";
  EXPECT_FALSE(stdfs::exists(archive / (d3 + ".jsonl"))) << "nothing is written before save";
  manager.save(s);
  EXPECT_TRUE(s->pending_archive().empty());
  EXPECT_TRUE(capture.contains("info|Archived 50 messages to " + d3 + ".jsonl"));
  EXPECT_TRUE(capture.contains("info|Session main:desktop: archived 2 days of messages"));

  // Bare records in UTF-8, one per line.
  const std::string d2_file = read(archive / (d2 + ".jsonl"));
  EXPECT_TRUE(d2_file.starts_with("{\"role\": \"user\", \"content\": \"d2 中文\", \"timestamp\": \"" + d2 +
                                  "T08:00:00.250000\"}\n{\"role\": \"user\", \"content\": \"d2-0\""));
  EXPECT_EQ(std::count(d2_file.begin(), d2_file.end(), '\n'), 50);

  std::string live = read(home.data_dir() / "sessions" / "main_desktop.jsonl");
  // One metadata line and 101 records.
  EXPECT_EQ(std::count(live.begin(), live.end(), '\n'), 102);
  EXPECT_EQ(live.find("d3-"), std::string::npos);

  // Archive files only ever grow.
  for (int i = 0; i < 100; ++i) s->append_message(msg("user", "late d3", d3 + "T23:00:00"));
  // The session now has 101 + 100 + 1 = 202 messages. The late ones stand near the end of the list
  // but carry the oldest date, so they are archived by timestamp and not by position.
  s->add_message("user", "again");
  manager.save(s);
  const std::string d3_file = read(archive / (d3 + ".jsonl"));
  // The 50 lines of the first save and the 100 new ones after them; the file still starts with
  // "d3-0", so it was extended and not replaced.
  EXPECT_EQ(std::count(d3_file.begin(), d3_file.end(), '\n'), 150);
  EXPECT_TRUE(d3_file.starts_with("{\"role\": \"user\", \"content\": \"d3-0\""));
}

TEST(SessionArchive, MessagesDatedAfterTodayAreArchivedAndTheRichTailStaysWithItsMessages) {
  Session s("k");
  const std::string today = day_offset(0), tomorrow = day_offset(1);
  // With the ten future messages and "now" this makes 201. Just before archiving, the 30 tail
  // entries belong to 19 of today's messages, the ten future ones and "now", so the removed
  // messages lie in the middle of the tail.
  for (int i = 0; i < 190; ++i) s.append_message(msg("user", "t" + std::to_string(i), today + "T01:00:00"));
  for (int i = 0; i < 10; ++i)
    s.append_message(msg("user", "future" + std::to_string(i), tomorrow + "T01:00:00"), msg("user", "rich future"));
  s.add_message("user", "now");
  ASSERT_EQ(s.pending_archive().size(), 1u);
  EXPECT_EQ(s.pending_archive()[0].first, tomorrow);
  EXPECT_EQ(s.pending_archive()[0].second.size(), 10u);
  // 190 of today and "now" remain.
  ASSERT_EQ(s.messages.size(), 191u);

  // Every rich entry still belongs to the message at its position.
  const auto& rich = s.recent_rich_messages();
  ASSERT_FALSE(rich.empty());
  // Compared from the back, because the two lists line up at their newest entry and the tail is
  // the shorter one.
  for (size_t i = 0; i < rich.size(); ++i)
    EXPECT_EQ(rich[rich.size() - 1 - i]["content"], s.messages[s.messages.size() - 1 - i]["content"]);
  // If the ten rich entries had stayed behind, the history would show them in place of older
  // messages of today.
  for (const auto& m : s.get_history()) EXPECT_NE(m["content"], "rich future");
}
