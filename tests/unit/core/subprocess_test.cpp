// Child processes: both pipes drained, time limits and cancellation kill and reap the child.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>

#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace std::chrono_literals;

TEST(Subprocess, CapturesBothStreamsExitCodeInputAndDirectory) {
  ProcessOptions opts;
  opts.cwd = "/tmp";
  opts.input = "from stdin";
  opts.env["TAVREL_TEST_VALUE"] = "v1";
  auto r = run_process_sync({"sh", "-c", "cat; echo; pwd; echo $TAVREL_TEST_VALUE; echo oops >&2; exit 3"}, opts);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "from stdin\n/tmp\nv1\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Subprocess, LargeOutputOnBothPipesDoesNotDeadlock) {
  // 1 MiB on each stream: a reader that drains one pipe at a time would block the child forever.
  auto r = run_process_sync(
      {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(Subprocess, TimeoutKillsTheWholeProcessGroup) {
  ProcessOptions opts;
  opts.timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  // The grandchild holds the output pipe open; it must die with its parent.
  auto r = run_process_sync({"sh", "-c", "sleep 30 & echo started; wait"}, opts);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Subprocess, CancellationKillsTheChild) {
  asio::io_context ctx;
  bool cancelled = false;
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    // (A braced list inside a co_await expression trips g++ 12, so the command is built first.)
    std::vector<std::string> argv{"sh", "-c", "echo $$ > /tmp/tavrel-subprocess-test.pid; exec sleep 30"};
    ProcessOptions opts;
    auto run = co_await spawn(run_process(argv, opts));
    co_await sleep_for(200ms);
    run.cancel();
    try {
      co_await run.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
  }, asio::detached);
  const auto started = std::chrono::steady_clock::now();
  ctx.run_for(10s);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::ifstream pid_file("/tmp/tavrel-subprocess-test.pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "child still alive";
  std::remove("/tmp/tavrel-subprocess-test.pid");
}

TEST(Subprocess, MissingProgramAndLookup) {
  EXPECT_THROW(run_process_sync({"tavrel-no-such-program"}), std::system_error);
  EXPECT_TRUE(find_executable("sh").has_value());
  EXPECT_FALSE(find_executable("tavrel-no-such-program").has_value());
  EXPECT_EQ(find_executable("/bin/sh"), std::filesystem::path("/bin/sh"));
}

// What a bounded capture keeps of a stream written in pieces: head and tail, cut on UTF-8
// character boundaries, and the count of what fell out in between.
TEST(OutputCapture, KeepsHeadAndTailOnCharacterBoundariesAndCountsTheRest) {
  const std::string e_acute = "\xC3\xA9";           // 2 bytes
  const std::string euro = "\xE2\x82\xAC";          // 3 bytes
  struct Case {
    const char* name;
    CaptureLimit limit;
    std::vector<std::string> pieces;
    std::string text;
    uint64_t dropped_bytes, dropped_chars;
  };
  const std::vector<Case> cases = {
      {"fits", {8, 4}, {"abc", "def"}, "abcdef", 0, 0},
      {"exactly the head", {6, 0}, {"abcdef"}, "abcdef", 0, 0},
      {"head only", {4, 0}, {"ab", "cdefgh", "ij"}, "abcd", 6, 6},
      {"head and tail", {3, 3}, {"abc", "defg", "hijkl"}, "abcjkl", 6, 6},
      {"tail trimmed in many small pieces", {2, 2}, {"a", "b", "c", "d", "e", "f", "g"}, "abfg", 3, 3},
      // A character cut by the head's end: its first byte goes as well.
      {"head ends inside a character", {3, 0}, {"ab" + e_acute + "cd"}, "ab", 4, 3},
      {"head ends after a character", {4, 0}, {"ab" + e_acute + "cd"}, "ab" + e_acute, 2, 2},
      // A tail that starts inside a character starts at the next one.
      {"tail starts inside a character", {1, 2}, {"axyz" + euro + "b"}, "ab", 6, 4},
      {"multi-byte text counted in characters", {0, 0}, {e_acute + euro + e_acute}, "", 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCapture capture(c.limit);
    for (const auto& p : c.pieces) capture.append(p);
    auto r = std::move(capture).finish();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.dropped.bytes, c.dropped_bytes);
    EXPECT_EQ(r.dropped.chars, c.dropped_chars);
  }
}

namespace {

// Dead or a zombie: either way no longer running.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(") ");
  return close != std::string::npos && line[close + 2] != 'Z';
}

std::vector<pid_t> read_pids(const std::string& file) {
  std::ifstream in(file);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

}  // namespace

// A time-out reaches what the child started in a group or a session of its own, while the child
// that started it is still there to lead the way.
TEST(Subprocess, KillReachesDescendantsThatLeftTheGroup) {
  const std::string pids = "/tmp/tavrel-subprocess-escape-" + std::to_string(::getpid()) + ".pids";
  struct Case {
    const char* name;
    bool session;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"own group", false, "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 60' & sleep 60 & echo $! >> " + pids + "; wait"},
      {"own session", true, "setsid sh -c 'echo $$ >> " + pids + "; exec sleep 60' & wait"},
      // Its parent is gone at once; it is found by the session it still belongs to.
      {"group left by an orphan", true,
       R"(/usr/bin/python3 -c 'import os, time; os.setpgid(0, 0); f = open(")" + pids +
           R"(", "a"); f.write(str(os.getpid()) + "\n"); f.close(); time.sleep(60)' & exit 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(pids.c_str());
    ProcessOptions opts;
    opts.timeout = 1s;
    opts.new_session = c.session;
    auto r = run_process_sync({"sh", "-c", c.command}, opts);
    EXPECT_TRUE(r.timed_out);
    const auto started = read_pids(pids);
    ASSERT_FALSE(started.empty());
    for (pid_t p : started) {
      for (int i = 0; i < 100 && running(p); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(running(p)) << p;
      if (running(p)) ::kill(p, SIGKILL);
    }
  }
  std::remove(pids.c_str());
}
