// "exec": the guard, the shell in the working directory, output assembly, truncation, the time limit.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>

#include "support/memory.hpp"
#include "support/temp_home.hpp"
#include "support/tool_call.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/agent/tools/shell.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// The refusal texts are compared whole, so the wording is part of the contract. The cases below
// also fix an order: a command that meets a deny pattern gets this text even when it fits the
// allowlist or stays inside the workspace.
constexpr std::string_view kDangerous = "Error: Command blocked by safety guard (dangerous pattern detected)";
constexpr std::string_view kNotAllowed = "Error: Command blocked by safety guard (not in allowlist)";
constexpr std::string_view kTraversal = "Error: Command blocked by safety guard (path traversal detected)";
constexpr std::string_view kOutside = "Error: Command blocked by safety guard (path outside working dir)";

// The 20 s default suits the short commands here; the 800 MB case passes 120 s instead.
std::string call(Tool& tool, Json args, std::chrono::seconds bound = 20s) {
  return tavrel::testing::call_tool(tool, std::move(args), bound);
}

// Leaves "working_dir" out altogether, so a call built here falls back to the directory in the
// tool's settings.
Json command(std::string cmd) {
  Json args = Json::object();
  args["command"] = std::move(cmd);
  return args;
}

// Takes the directory as given, the empty string included, which lets a test tell an empty member
// from an absent one.
Json command_in(std::string cmd, std::string dir) {
  Json args = command(std::move(cmd));
  args["working_dir"] = std::move(dir);
  return args;
}

// Dead or a zombie: either way no longer running.
bool running(pid_t pid) {
  // Relies on Linux /proc, where the line reads "pid (name) state ...".
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means the process has ended and been reaped.
  if (!std::getline(stat, line)) return false;
  // The name may itself contain ") ", so the search runs from the end: in "12 (a) b) S 1" the last
  // match is the one before the state S. What follows the name holds no parentheses.
  const size_t close = line.rfind(") ");
  // The npos test has to come first, since npos + 2 would wrap round to index 1.
  return close != std::string::npos && line[close + 2] != 'Z';
}

// Returns 0 when the file is missing or holds no number. Callers must rule out 0 before asking
// running(), because /proc has no entry for pid 0 and the answer would be a misleading "not
// running".
pid_t read_pid(const stdfs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// GoogleTest builds a new fixture for each test, so files such as bg.pid or sh.pid never carry
// over. The two directories are siblings: neither contains the other, which the workspace cases
// depend on.
class ExecToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text of this path is later compared with what pwd prints, so both must be in the same
    // resolved form.
    workspace_ = resolve_path(home_.path() / "workspace");
    outside_ = resolve_path(home_.path() / "outside");
    stdfs::create_directories(workspace_);
    stdfs::create_directories(outside_);
  }

  tavrel::testing::TempHome home_;
  stdfs::path workspace_, outside_;
};

// Only the guard is asked; none of these commands is executed. Keep it so when adding rows,
// because a row the guard let through would otherwise really run.
TEST_F(ExecToolTest, DenyPatternsRefuseDestructiveCommandsOnly) {
  // Default settings hold no allow patterns, and "rm x" passes below, so an empty allowlist admits
  // whatever the deny patterns leave.
  const ExecTool tool;
  struct Case {
    std::string command;
    bool refused;
  };
  // Upper-case rows show that case does not matter, and "rm -i x" that an option alone is not
  // enough. A blank command is not refused either.
  const std::vector<Case> cases = {
      {"rm -rf /tmp/x", true},
      {"RM -R x", true},
      {"rm -fr x", true},
      {"del /q x", true},
      {"DEL /F x", true},
      {"rmdir /s old", true},
      {"rm -rfv x", false},  // no word boundary after "rf"
      {"rm x", false},
      {"rm -i x", false},
      {"git log --format=%H", true},  // "format" as a word, wherever it stands
      {"echo reformatted", false},
      {"mkfs.ext4 /dev/sdb1", true},
      {"diskpart", true},
      {"dd if=/dev/zero of=disk.img", true},
      {"echo x > /dev/sda", true},
      {"echo x >/dev/sdb1", true},
      {"sudo Shutdown -h now", true},
      {"systemctl reboot", true},
      {"poweroff", true},
      {":(){ :|:& };:", true},
      {"ls -la && echo done", false},
      {"  ", false},
  };
  for (const auto& c : cases) {
    const auto refusal = tool.guard_command(c.command, std::nullopt);
    if (c.refused) {
      // Comparing optionals makes a missing refusal a plain mismatch, with no dereference of an
      // empty value.
      EXPECT_EQ(refusal, std::optional<std::string>(kDangerous)) << c.command;
    } else {
      EXPECT_EQ(refusal, std::nullopt) << c.command;
    }
  }
}

TEST_F(ExecToolTest, AllowPatternsAreMatchedAfterTheDenyPatterns) {
  ExecToolSettings settings;
  // Both patterns are anchored at the start, which is why "echo git" is refused although it
  // contains the word.
  settings.allow_patterns = {R"(^git\b)", R"(^ls\b)"};
  const ExecTool tool(settings);
  struct Case {
    std::string command;
    std::optional<std::string> refusal;
  };
  // The last row fits ^git\b and is still refused as dangerous: being on the allowlist does not
  // lift a deny pattern.
  const std::vector<Case> cases = {
      {"git status", std::nullopt},
      {"  LS -la", std::nullopt},  // trimmed and lower-cased before matching
      {"cat notes.txt", std::string(kNotAllowed)},
      {"echo git", std::string(kNotAllowed)},
      {"git log --format=%H", std::string(kDangerous)},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.guard_command(c.command, std::nullopt), c.refusal) << c.command;
}

TEST_F(ExecToolTest, WorkspaceRestrictionJudgesEveryPathTheCommandNames) {
  // A link that lies in the workspace but leads out of it. Judged by its text alone, a path
  // through it would look like an inside path.
  stdfs::create_directory_symlink(outside_, workspace_ / "link");
  {
    std::ofstream(workspace_ / "notes.txt") << "inside\n";
  }
  ExecToolSettings settings;
  settings.working_dir = workspace_;
  settings.restrict_to_workspace = true;
  ExecTool tool(settings);
  const std::string ws = workspace_.string();
  struct Case {
    std::string command;
    // The call's own directory, or nullopt to use the configured one.
    std::optional<std::string> working_dir;
    std::optional<std::string> refusal;
  };
  // Paths are judged whether or not they exist: neither secret.txt nor sub is ever created. A path
  // is also found straight after ">" with no space, and an outside working directory is enough to
  // refuse a plain "ls". A ".." gets the traversal text, with either slash.
  const std::vector<Case> cases = {
      {"cat " + ws + "/notes.txt", std::nullopt, std::nullopt},
      {"wc -l " + ws, std::nullopt, std::nullopt},
      {"cat " + outside_.string() + "/secret.txt", std::nullopt, std::string(kOutside)},
      {"cat notes.txt|grep x>/tmp/out.txt", std::nullopt, std::string(kOutside)},
      {"ls", outside_.string(), std::string(kOutside)},
      {"ls", ws + "/sub", std::nullopt},
      {"dir /s", std::nullopt, std::string(kOutside)},  // a switch after white space is judged as a path
      {"cat " + ws + "/link/secret.txt", std::nullopt, std::string(kOutside)},  // links are followed
      {"cat ../notes.txt", std::nullopt, std::string(kTraversal)},
      {"type ..\\notes.txt", std::nullopt, std::string(kTraversal)},
      {"rm -rf " + ws + "/build", std::nullopt, std::string(kDangerous)},
      {"echo hello", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.guard_command(c.command, c.working_dir), c.refusal) << c.command;

  // Without a configured working directory the call's own directory is the reference.
  ExecToolSettings unconfigured;
  // The restriction stays on with no working_dir set, so the second argument of guard_command
  // becomes the boundary.
  unconfigured.restrict_to_workspace = true;
  const ExecTool loose(unconfigured);
  EXPECT_EQ(loose.guard_command("cat " + ws + "/notes.txt", ws), std::nullopt);
  EXPECT_EQ(loose.guard_command("cat " + outside_.string() + "/x", ws), std::optional<std::string>(kOutside));

  // A refused command does not run.
  EXPECT_EQ(call(tool, command_in("touch " + outside_.string() + "/made", ws)), kOutside);
  // The refusal text alone would not prove that touch never ran; the missing file does.
  EXPECT_FALSE(stdfs::exists(outside_ / "made"));
}

TEST_F(ExecToolTest, OutputIsAssembledFromStdoutStderrAndExitCode) {
  ExecToolSettings settings;
  settings.working_dir = workspace_;
  ExecTool tool(settings);
  struct Case {
    std::string command;
    std::string expected;
  };
  // The parts are joined by one newline and empty parts are skipped. For "echo oops >&2; exit 2"
  // that gives "STDERR:\noops\n", the joining newline, then "\nExit code: 2", hence three newlines
  // in a row. Exit code 0 is not mentioned, and death by a signal shows as the negated signal
  // number.
  const std::vector<Case> cases = {
      {"printf 'a\\nb'", "a\nb"},
      {"echo oops >&2; exit 2", "STDERR:\noops\n\n\nExit code: 2"},
      {"true", "(no output)"},
      {"exit 1", "\nExit code: 1"},
      {"echo out; echo err >&2", "out\n\nSTDERR:\nerr\n"},
      {"echo '   ' >&2", "(no output)"},            // blank standard error is left out
      {"printf '  '", "  "},                          // blank standard output is not
      {"printf 'ok\\377\\n'", "ok\xEF\xBF\xBD\n"},    // invalid UTF-8 becomes U+FFFD
      {"kill -9 $$", "\nExit code: -9"},
      {"pwd", workspace_.string() + "\n"},
      {"cat", "(no output)"},  // standard input is empty, not the terminal
  };
  for (const auto& c : cases) EXPECT_EQ(call(tool, command(c.command)), c.expected) << c.command;

  // A directory given with the call wins over the configured one.
  EXPECT_EQ(call(tool, command_in("pwd", outside_.string())), outside_.string() + "\n");
  EXPECT_EQ(call(tool, command_in("pwd", "")), workspace_.string() + "\n");  // empty counts as absent
}

TEST_F(ExecToolTest, LongOutputIsCutAtTenThousandCharacters) {
  ExecTool tool;
  // 25,000 characters less the 10,000 kept leaves the 15,000 reported.
  EXPECT_EQ(call(tool, command("head -c 25000 /dev/zero | tr '\\0' a")),
            std::string(10000, 'a') + "\n... (truncated, 15000 more chars)");

  // Characters, not bytes: 12,000 two-byte characters.
  std::string expected;
  // The expected text is 20,000 bytes long. A cut at 10,000 bytes would keep just 5,000 of these
  // characters.
  for (int i = 0; i < 10000; ++i) expected += "\xC3\xA9";
  // 24,000 bytes arrive. Counting bytes would report 14,000 more, counting characters gives 2,000.
  EXPECT_EQ(call(tool, command("head -c 12000 /dev/zero | tr '\\0' x | sed 's/x/\xC3\xA9/g'")),
            expected + "\n... (truncated, 2000 more chars)");

  struct Case {
    size_t length;
    std::string expected;
  };
  // The limit is inclusive: exactly 10,000 characters pass untouched, and one more brings the
  // notice.
  const std::vector<Case> cases = {
      {9999, std::string(9999, 'b')},
      {10000, std::string(10000, 'b')},
      {10001, std::string(10000, 'b') + "\n... (truncated, 1 more chars)"},
  };
  // Calls the cutting function directly, so the boundary is tested without a shell or its output.
  for (const auto& c : cases) EXPECT_EQ(truncate_output(std::string(c.length, 'b')), c.expected) << c.length;
}

TEST_F(ExecToolTest, TimeLimitKillsTheCommandAndWhatItLeftRunning) {
  ExecToolSettings settings;
  // In seconds. It must stay well below the 30 s sleeps, or the commands could end by themselves.
  settings.timeout = 1;
  settings.working_dir = workspace_;
  ExecTool tool(settings);

  auto started = std::chrono::steady_clock::now();
  // The word "partial" was already printed, yet the result is the timeout text alone: captured
  // output is dropped.
  EXPECT_EQ(call(tool, command("echo partial; sleep 30")), "Error: Command timed out after 1 seconds");
  // 5 s lies between the 1 s limit and the 30 s sleep, so it leaves room for a slow machine and
  // still proves that the sleep was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // The shell is gone at once, but a background child still holds the output pipe.
  started = std::chrono::steady_clock::now();
  // The child inherits standard output, so the pipe does not reach its end when the shell exits
  // and the call lasts until the limit. $! is the child's pid, written to the workspace for the
  // check below.
  EXPECT_EQ(call(tool, command("sleep 30 & echo $! > bg.pid; echo started")), "Error: Command timed out after 1 seconds");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t background = read_pid(workspace_ / "bg.pid");
  // Stops here if the pid was not recorded, since the loop and the final check would pass for pid
  // 0.
  ASSERT_GT(background, 0);
  // The kill may take a moment to show in /proc, so this polls for up to 50 x 20 ms = 1 s.
  for (int i = 0; i < 50 && running(background); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(background));
}

TEST_F(ExecToolTest, StartFailuresAreReported) {
  ExecTool tool;
  // The command itself is valid; the directory is what fails. The failure comes back as the tool's
  // text, not as an exception.
  EXPECT_EQ(call(tool, command_in("true", "/nonexistent-tavrel-dir")),
            "Error executing command: [Errno 2] No such file or directory: '/nonexistent-tavrel-dir'");
}

TEST_F(ExecToolTest, CancellationStopsTheCommandAndPassesThrough) {
  ExecToolSettings settings;
  settings.working_dir = workspace_;
  ExecTool tool(settings);
  asio::io_context ctx;
  bool cancelled = false;
  std::optional<std::string> result;
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    Json args = command("echo $$ > sh.pid; exec sleep 30");
    auto task = co_await spawn(tool.execute(std::move(args), tavrel::testing::no_turn()));
    co_await sleep_for(300ms);
    task.cancel();
    try {
      result = co_await task.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
  }, asio::detached);
  const auto started = std::chrono::steady_clock::now();
  ctx.run_for(10s);
  EXPECT_TRUE(cancelled) << result.value_or("<nothing>");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t pid = read_pid(workspace_ / "sh.pid");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(running(pid));
}

TEST_F(ExecToolTest, DefinitionForTheModel) {
  const ExecTool tool;
  // The whole serialised text is compared, so key order and spacing count too. Only "command" is
  // required; "working_dir" may be left out.
  EXPECT_EQ(json::dumps(tool.to_schema()),
            R"({"type": "function", "function": {"name": "exec", "description": "Execute a shell command and return its output. Use with caution.", )"
            R"("parameters": {"type": "object", "properties": {"command": {"type": "string", "description": "The shell command to execute"}, )"
            R"("working_dir": {"type": "string", "description": "Optional working directory for the command"}}, "required": ["command"]}}})");
}

}  // namespace

namespace {

using tavrel::testing::peak_rss_kb;
using tavrel::testing::reset_peak_rss;
using tavrel::testing::rss_kb;

}  // namespace

// 800 MB of output costs no more memory than a few megabytes of capture, and the model sees the
// same text an unbounded capture would have given it: the first 10,000 characters and the count
// of everything else.
TEST_F(ExecToolTest, EndlessOutputIsCapturedWithinABound) {
  ExecToolSettings settings;
  settings.working_dir = workspace_;
  ExecTool tool(settings);
  // Must come before the run, or a peak left by earlier work in this process would count against
  // the capture.
  reset_peak_rss();
  const long before = rss_kb();
  std::string expected;
  // "y\n" is two characters, so 5,000 rounds give the 10,000 that are kept; 800,000,000 - 10,000 =
  // 799,990,000 remain.
  for (int i = 0; i < 5000; ++i) expected += "y\n";
  expected += "\n... (truncated, 799990000 more chars)";
  // The pipeline's status is that of head, which is 0, so no exit code is added to the count.
  EXPECT_EQ(call(tool, command("yes | head -c 800000000"), 120s), expected);
  const long peak = peak_rss_kb();
  // A reading of zero would make the difference below meaningless.
  ASSERT_GT(before, 0);
  ASSERT_GT(peak, 0);
  // The bound is 20 MB in kB, a small fraction of the 800 MB that flow through.
  if (tavrel::testing::kMemoryFiguresMeaningful)
    EXPECT_LT(peak - before, 20 * 1024) << "peak " << peak << " kB, before " << before << " kB";

  // Both streams, and the exit code that follows them, count towards the cut-off characters.
  EXPECT_EQ(call(tool, command("head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 3")),
            std::string(10000, 'o') + "\n... (truncated, " + std::to_string(3000000 - 10000 + 1 + 8 + 3000000 + 1 + 13) +
                " more chars)");
}
