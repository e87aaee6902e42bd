// Child processes: both pipes drained, time limits and cancellation kill and reap the child.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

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
