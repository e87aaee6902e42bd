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

// A snapshot shares the list's text instead of copying it; a change while it is held writes a copy
// (the snapshot keeps what it took), and once it is released the list changes its text in place.
TEST(HistorySnapshot, SharesTheListsTextAndAChangeWhileHeldWritesACopy) {
  Session s("k", records(0, 4000));
  const size_t bare = s.memory_bytes();
  HistorySnapshot first = s.history_snapshot();
  ASSERT_EQ(first.chunks.size(), 1u);
  EXPECT_EQ(first.chunks[0].get(), &s.messages.text());
  EXPECT_EQ(s.memory_bytes(), bare);  // holding it costs the session nothing
  const std::string taken = *first.chunks[0];

  s.append_messages(records(4000, 4));
  EXPECT_EQ(*first.chunks[0], taken);
  EXPECT_NE(first.chunks[0].get(), &s.messages.text());
  first = HistorySnapshot{};
  const std::string* own = &s.messages.text();
  s.append_messages(records(4004, 4));
  EXPECT_EQ(&s.messages.text(), own);

  {
    const HistorySnapshot second = s.history_snapshot();
    EXPECT_EQ(second.size, 4008u);
    EXPECT_EQ(second.rich.size(), Session::RICH_RECENT_MESSAGES);
  }
  // An idle session keeps the text at its size, once.
  s.drop_parsed();
  EXPECT_LT(s.memory_bytes(), s.messages.text().size() * 3 / 2);
}
