// Snapshots of a session's history, from which requests are made on worker threads: what a snapshot
// gives back is the history of the moment it was taken, whatever happens to the session after.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tavrel/core/json.hpp"
#include "tavrel/session/session.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;

namespace {

// One record of every kind the history view treats apart, `n` telling them apart.
Json record(int n) {
  const std::string id = "call_" + std::to_string(n);
  switch (n % 6) {
    case 0:
      return Json{{"role", "user"}, {"content", "问题 " + std::to_string(n) + " \"quoted\"\n" + std::string(300, 'q')},
                  {"timestamp", "2027-01-02T10:00:00"}, {"auto_generated", n % 12 == 0}};
    case 1:
      return Json{{"role", "assistant"}, {"content", ""}, {"timestamp", "t"}, {"reasoning_content", "因为"},
                  {"tool_calls", Json::array({Json{{"id", id}, {"type", "function"},
                                                   {"function", {{"name", "read_file"}, {"arguments", "{\"path\": \"a\"}"}}}}})}};
    case 2:
      return Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "read_file"}, {"content", std::string(100, 'x') + "..."},
                  {"timestamp", "t"}};
    case 3:
      return Json{{"role", "user"}, {"content", "看图"}, {"media", Json::array({"/tmp/" + std::to_string(n) + ".png"})}};
    case 4:
      return Json{{"role", "assistant"}, {"content", "好的 ✓ " + std::to_string(n)}, {"name", "not a tool's"}};
    default:
      return n % 30 == 5 ? Json("not an object") : Json{{"content", "no role"}, {"timestamp", "t"}};
  }
}

std::vector<Json> records(int from, int count) {
  std::vector<Json> out;
  for (int i = from; i < from + count; ++i) out.push_back(record(i));
  return out;
}

Json rich_of(int n) { return Json{{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(n)}, {"content", std::string(3000, 'R')}}; }

}  // namespace

// Taken after each change of a long session (several pieces of lines), a snapshot gives exactly the
// history of that moment; one taken before a change still gives the history from before it, also
// when read on another thread while the session changes.
TEST(HistorySnapshot, GivesTheHistoryOfItsMomentThroughEveryChange) {
  Session s("main:desktop");
  s.append_message(Json{{"role", "tool"}, {"tool_call_id", "gone"}, {"name", "exec"}, {"content", "orphan"}});
  s.append_message(Json{{"role", "tool"}, {"content", "orphan too"}});
  for (const Json& r : records(0, 5000)) s.append_message(r, r.is_object() && r.value("role", "") == "tool" ? rich_of(0) : Json());
  ASSERT_GT(s.messages.text().size(), size_t{3} << 18) << "too short for several pieces";

  int next = 5000;
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing", [] {}},
      {"a turn appended", [&] { s.append_messages(records(next, 4)), next += 4; }},
      {"a piece's worth appended", [&] { s.append_messages(records(next, 2000)), next += 2000; }},
      {"rich versions added", [&] {
         for (int i = 0; i < 3; ++i) s.append_message(record(next + i * 6 + 2), rich_of(next + i));
         next += 18;
       }},
      {"rich tail halved", [&] { s.reduce_recent_rich_messages_half(); }},
      {"old records archived", [&] { s.messages.erase_front(1500); }},
      {"rich tail cleared", [&] { s.clear_recent_rich_messages(); }},
      {"list replaced by one of the same length and line sizes", [&] {
         std::vector<Json> same = s.messages;
         for (Json& r : same)
           if (r.is_object() && r.contains("content") && r["content"].is_string()) {
             std::string c = r["content"].get<std::string>();
             for (char& ch : c)
               if (ch == 'x') ch = 'y';
             r["content"] = c;
           }
         s.messages = std::move(same);
       }},
      {"parsed form dropped", [&] { s.drop_parsed(); }},
      {"appended after the drop", [&] { s.append_messages(records(next, 7)), next += 7; }},
      {"cleared", [&] { s.clear(); }},
      {"appended to the empty list", [&] { s.append_messages(records(next, 3)), next += 3; }},
  };

  HistorySnapshot before = s.history_snapshot();
  Json history_before = s.get_history();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The earlier snapshot is read on a worker while the loop changes the session.
    Json read_before;
    std::thread reader([&] { read_before = Session::history_from(std::move(before)); });
    step.change();
    reader.join();
    EXPECT_EQ(json::dumps(read_before), json::dumps(history_before));

    before = s.history_snapshot();
    history_before = s.get_history();
    EXPECT_EQ(json::dumps(Session::history_from(s.history_snapshot())), json::dumps(history_before));
  }
}

// Later snapshots share the pieces of the first instead of copying them; the pieces count in the
// session's bytes and go when the parsed form is dropped.
TEST(HistorySnapshot, PiecesAreSharedCountedAndDropped) {
  Session s("k", records(0, 4000));
  const size_t bare = s.memory_bytes();
  const HistorySnapshot first = s.history_snapshot();
  s.append_messages(records(4000, 4));
  const HistorySnapshot second = s.history_snapshot();
  ASSERT_GE(first.chunks.size(), 3u);
  for (size_t i = 0; i + 1 < first.chunks.size(); ++i) EXPECT_EQ(first.chunks[i], second.chunks[i]) << i;
  EXPECT_EQ(second.size, 4004u);
  EXPECT_EQ(second.rich.size(), Session::RICH_RECENT_MESSAGES);
  EXPECT_GT(s.memory_bytes(), bare + s.messages.text().size() / 2);

  s.drop_parsed();
  const size_t dropped = s.memory_bytes();
  EXPECT_LT(dropped, s.messages.text().size() * 3 / 2);
  EXPECT_NE(s.history_snapshot().chunks.front(), first.chunks.front());  // cut again
}
