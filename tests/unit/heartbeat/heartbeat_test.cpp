// The heartbeat: what counts as an empty task file, how answers are judged, start and stop.

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/heartbeat/service.hpp"

using namespace tavrel;
using namespace tavrel::heartbeat;
using namespace std::chrono_literals;

// Covers the heartbeat from the emptiness check on its task file, through single ticks run to
// completion with run_sync, to the started loop on an asio context. A lambda given to the
// constructor plays the agent: it records prompts or counts calls, and what it returns or throws
// decides the outcome. Ticks depend on HEARTBEAT.md in the temporary home, so the file is written
// before they run. Outcomes are read from captured log lines as well as return values.
TEST(Heartbeat, EmptinessOfTheTaskFile) {
  struct Case {
    std::optional<std::string> content;
    bool empty;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"# Tasks\n\n- [ ]\n", true},
      {"  # Heading  \n* [ ]\n- [x]\n* [x]\n   \n", true},
      {"<!-- a note -->\n", true},
      {"- [X]\n", false},                     // upper-case X is not the ticked item
      {"<!-- first line\nsecond line -->\n", false},  // the second line of a comment is content
      {"- [ ] water the plants\n", false},
      {"# Tasks\nsend the weekly report", false},
  };
  // The content is streamed so a failure names its row; value_or supplies text for the row where
  // the file is missing.
  for (const auto& c : cases) EXPECT_EQ(is_heartbeat_empty(c.content), c.empty) << c.content.value_or("<missing>");
}

TEST(Heartbeat, TickCallsTheAgentOnlyForActionableFilesAndJudgesTheAnswer) {
  tavrel::testing::TempHome home;
  std::vector<std::string> prompts;
  std::optional<std::string> answer;
  // The lambda holds prompts and answer by reference, so each tick returns whatever answer
  // contains at that moment. Both are declared before the service and therefore outlive it.
  HeartbeatService service(home.path(), [&](std::string prompt) -> awaitable<std::optional<std::string>> {
    prompts.push_back(prompt);
    co_return answer;
  });
  log::set_level(log::Level::debug);
  {
    log::Capture logs;
    fs::write_file_atomic(home.path() / "HEARTBEAT.md", "# Heartbeat\n- [ ]\n");
    run_sync(service._tick());
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(logs.contains("debug|Heartbeat: no tasks (HEARTBEAT.md empty)"));
  }
  // An unticked item with text makes the file actionable. It is not rewritten below, so every row
  // of the table reaches the agent.
  fs::write_file_atomic(home.path() / "HEARTBEAT.md", "- [ ] check the inbox\n");
  // Case, the underscore and a final full stop do not matter in the acknowledgment, but a space
  // does: "HEARTBEATOK." is OK, while "HEARTBEAT OK" is logged as a completed task. An empty
  // optional counts as a failed run, not as nothing to do.
  struct Case {
    std::optional<std::string> answer;
    const char* log_line;
  } cases[] = {
      {"HEARTBEAT_OK", "info|Heartbeat: OK (no action needed)"},
      {"heartbeat_ok", "info|Heartbeat: OK (no action needed)"},
      {"HEARTBEATOK.", "info|Heartbeat: OK (no action needed)"},
      {"HEARTBEAT OK", "info|Heartbeat: completed task"},
      {"Sent the report.", "info|Heartbeat: completed task"},
      {std::nullopt, "error|Heartbeat execution failed: "},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    answer = c.answer;
    run_sync(service._tick());
    EXPECT_TRUE(logs.contains("info|Heartbeat: checking for tasks...")) << c.log_line;
    EXPECT_TRUE(logs.contains(c.log_line)) << c.log_line;
  }
  // Six rows give six prompts, the failed one included; the earlier tick on the empty file added
  // none.
  EXPECT_EQ(prompts.size(), 6u);
  EXPECT_EQ(prompts[0],
            "Read HEARTBEAT.md in your workspace (if it exists).\nFollow any instructions or tasks listed there.\n"
            "If nothing needs attention, reply with just: HEARTBEAT_OK");
  log::set_level(log::Level::info);
}

TEST(Heartbeat, TriggerNowIgnoresTheFileAndFailuresNeverEndTheLoop) {
  tavrel::testing::TempHome home;
  int calls = 0;
  HeartbeatService service(home.path(), [&](std::string) -> awaitable<std::optional<std::string>> {
    ++calls;
    // Call 1 belongs to trigger_now and succeeds. Every call from the loop sees a count of 2 or
    // more and throws, after having been counted.
    if (calls > 1) throw std::runtime_error("model down");
    co_return std::optional<std::string>("done");
  }, 0);
  auto first = run_sync(service.trigger_now());  // no HEARTBEAT.md at all
  EXPECT_EQ(first, "done");

  fs::write_file_atomic(home.path() / "HEARTBEAT.md", "do something\n");
  log::Capture logs;
  asio::io_context ctx;
  service.start(ctx.get_executor());
  ctx.run_for(50ms);  // interval 0: many ticks, each failing
  service.stop();
  // The context runs again after stop() so that the loop can wind down before running() is
  // checked.
  ctx.run_for(20ms);
  // One call came from trigger_now, so more than two means the loop ticked again after its first
  // failure.
  EXPECT_GT(calls, 2);
  EXPECT_TRUE(logs.contains("error|Heartbeat execution failed: model down"));
  EXPECT_TRUE(logs.contains("info|Heartbeat started (every 0s)"));
  EXPECT_FALSE(service.running());
}

TEST(Heartbeat, DisabledServiceStartsNothing) {
  tavrel::testing::TempHome home;
  bool called = false;
  HeartbeatService service(home.path(), [&](std::string) -> awaitable<std::optional<std::string>> {
    called = true;
    co_return std::nullopt;
  }, 0, false);
  log::Capture logs;
  asio::io_context ctx;
  service.start(ctx.get_executor());
  ctx.run_for(20ms);
  // Stopping a service that never began running must also be harmless.
  service.stop();
  EXPECT_FALSE(called);
  EXPECT_FALSE(service.running());
  EXPECT_TRUE(logs.contains("info|Heartbeat disabled"));
}
