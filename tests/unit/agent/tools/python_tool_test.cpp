// "run_python" on the embedded interpreter: argument errors, output assembly, __main__ semantics,
// scripts and their lib folder, the working directory, exits, the time limit and abandoned runs.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>

#include "support/temp_home.hpp"
#include "support/tool_call.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/agent/tools/python.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

// Runs Python snippets and scripts through the run_python tool and compares the text it returns.
// Small helpers build the JSON arguments, and the fixture supplies a workspace and checks after
// each test that the process's directory is unchanged. Simple cases go through call, one at a
// time; those on overlap, a lost loop and cancellation drive an io_context of their own. The
// interpreter, its loaded modules and the current directory belong to the process, so one run
// could disturb the next, which is what the later tests look for.
std::string call(Tool& tool, Json args, std::chrono::seconds bound = 60s) {
  return tavrel::testing::call_tool(tool, std::move(args), bound);
}

Json code(std::string source) {
  Json args = Json::object();
  args["code"] = std::move(source);
  return args;
}

// Takes the arguments by value and returns the changed copy, so calls can be nested to add several
// keys.
Json with(Json args, const std::string& key, std::string value) {
  args[key] = std::move(value);
  return args;
}

// Writes the bytes unchanged, which the script with invalid UTF-8 further down depends on.
void write(const stdfs::path& file, std::string_view content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class RunPythonToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripts print os.getcwd(), which is compared with this path as text, so both need the same
    // resolved form.
    workspace_ = resolve_path(home_.path() / "workspace");
    stdfs::create_directories(workspace_);
    original_cwd_ = stdfs::current_path();
  }
  // Also holds after timed-out and abandoned runs: a directory left behind would shift relative
  // paths for the rest of the process.
  void TearDown() override { EXPECT_EQ(stdfs::current_path(), original_cwd_); }

  // The limit is in seconds. Tools made here differ in settings but share the one interpreter.
  RunPythonTool tool(int64_t timeout = 30) {
    RunPythonToolSettings settings;
    settings.timeout = timeout;
    settings.working_dir = workspace_;
    return RunPythonTool(settings);
  }

  tavrel::testing::TempHome home_;
  stdfs::path workspace_, original_cwd_;
};

TEST_F(RunPythonToolTest, ArgumentErrors) {
  auto python = tool();
  struct Case {
    Json args;
    std::string expected;
  };
  // Presence counts, not content: an empty 'code' with an empty 'file' is still "both". Valid JSON
  // that is no array, such as an object or a string, gets the same error. A relative file is
  // looked up under the call's own working_dir, hence /tmp/sub/missing.py.
  const std::vector<Case> cases = {
      {Json::object(), "Error: Either 'code' or 'file' parameter must be provided"},
      {with(code(""), "file", ""), "Error: Use 'code' or 'file' parameter, not both"},
      {with(code("print(1)"), "args", R"({"a": 1})"), R"(Error: 'args' must be a JSON array string, e.g., '["arg1", "arg2"]')"},
      {with(code("print(1)"), "args", R"("one")"), R"(Error: 'args' must be a JSON array string, e.g., '["arg1", "arg2"]')"},
      {with(Json::object(), "file", "missing.py"), "Error: File not found: " + (workspace_ / "missing.py").string()},
      {with(with(Json::object(), "file", "sub/missing.py"), "working_dir", "/tmp"), "Error: File not found: /tmp/sub/missing.py"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(python, c.args), c.expected) << c.args.dump();

  // The parser's own message follows the prefix, so the test asks just for more than five
  // characters of detail.
  const std::string bad = call(python, with(code("print(1)"), "args", "[1,"));
  const std::string prefix = "Error: Failed to parse 'args' as JSON: ";
  EXPECT_EQ(bad.substr(0, prefix.size()), prefix);
  EXPECT_GT(bad.size(), prefix.size() + 5) << bad;
}

// An exception replaces the output: "print('x'); 1/0" returns the error without the x. SystemExit
// is reported as an error even with code 0, and KeyboardInterrupt is caught like the rest.
TEST_F(RunPythonToolTest, OutputAndErrorsOfInlineCode) {
  auto python = tool();
  struct Case {
    std::string source;
    std::string expected;
  };
  // Output that is only whitespace counts as none. With both streams in use, stdout "a\n" is
  // followed by "\nSTDERR:\n" and then "b\n", which gives the blank line between them; stderr
  // alone has no such line.
  const std::vector<Case> cases = {
      {"print('hi')", "hi\n"},
      {"", "Code executed successfully (no output)"},
      {"print('   ')", "Code executed successfully (no output)"},
      {"import sys; sys.stderr.write('warn\\n')", "STDERR:\nwarn\n"},
      {"import sys\nprint('a')\nprint('b', file=sys.stderr)", "a\n\nSTDERR:\nb\n"},
      {"print('x'); 1/0", "Execution error: ZeroDivisionError: division by zero"},
      {"import sys; sys.exit(0)", "Execution error: SystemExit: 0"},
      {"raise SystemExit", "Execution error: SystemExit: "},
      {"raise KeyboardInterrupt('stop')", "Execution error: KeyboardInterrupt: stop"},
      {"def f(:", "Execution error: SyntaxError: invalid syntax (<string>, line 1)"},
      {"print(__name__, __file__)", "__main__ <string>\n"},
      {"print(sorted(globals()))", "['__builtins__', '__file__', '__name__']\n"},
      {"if __name__ == '__main__':\n    print('guarded')", "guarded\n"},
      {"import sys; print(sys.argv)", "['<string>']\n"},
      {"print('caf\\u00e9 \\udc80')", "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"import os; print(os.getcwd())", workspace_.string() + "\n"},
      // Debian's interpreter and no working-directory entry on the module path.
      {"import sys; print(sys.executable, sys.prefix, '' in sys.path)", "/usr/bin/python3 /usr False\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(python, code(c.source)), c.expected) << c.source;
}

// Globals are fresh for each call, so x is gone, but sys.modules belongs to the interpreter and
// keeps json.
TEST_F(RunPythonToolTest, NothingSurvivesFromOneCallToTheNextButModules) {
  auto python = tool();
  EXPECT_EQ(call(python, code("x = 1\nimport json")), "Code executed successfully (no output)");
  EXPECT_EQ(call(python, code("print(x)")), "Execution error: NameError: name 'x' is not defined");
  EXPECT_EQ(call(python, code("import sys; print('json' in sys.modules)")), "True\n");
}

TEST_F(RunPythonToolTest, ArgumentsAreAppendedAsTheyAre) {
  auto python = tool();
  // The elements turn into Python values, not strings: null becomes None, true becomes True and 2
  // stays a number. For inline code argv[0] is '<string>'.
  EXPECT_EQ(call(python, with(code("import sys; print(sys.argv)"), "args", R"(["a", 2, {"k": null}, [true]])")),
            "['<string>', 'a', 2, {'k': None}, [True]]\n");
}

TEST_F(RunPythonToolTest, LongOutputIsCutAtTenThousandCharacters) {
  auto python = tool();
  // The limit counts characters, not bytes: 10000 é take 20000 bytes. Of 25000 printed, 15000 are
  // reported as cut; end='' keeps a newline from making that 15001.
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(call(python, code("print('\\u00e9' * 25000, end='')")), expected + "\n... (truncated, 15000 more chars)");
}

TEST_F(RunPythonToolTest, ScriptRunsAsMainWithItsSkillLibrary) {
  auto python = tool();
  // For skill/scripts/run.py the folder skill/lib goes on the module path. The distinctive module
  // name avoids a clash in the shared sys.modules.
  write(workspace_ / "skill/lib/helper_for_tavrel_test.py", "ANSWER = 42\n");
  write(workspace_ / "skill/scripts/run.py",
        "import os, sys\n"
        "import helper_for_tavrel_test as helper\n"
        "def main():\n"
        "    lib = os.path.join(os.getcwd(), 'skill', 'lib')\n"
        "    print(helper.ANSWER, sys.argv, __file__, sys.path.count(lib), sys.path.index(lib))\n"
        "if __name__ == '__main__':\n"
        "    main()\n");
  const Json args = with(with(Json::object(), "file", "skill/scripts/run.py"), "args", R"(["x"])");
  // argv[0] and __file__ keep the path as the caller wrote it. The closing "1 0" means the lib
  // folder is on sys.path once, at the front.
  const std::string expected = "42 ['skill/scripts/run.py', 'x'] skill/scripts/run.py 1 0\n";
  EXPECT_EQ(call(python, args), expected);
  // The second run finds the folder already on the path and does not add it again.
  EXPECT_EQ(call(python, args), expected);

  // An absolute path, a script without output, and one run from another directory.
  write(workspace_ / "quiet.py", "x = 1\n");
  const std::string quiet = (workspace_ / "quiet.py").string();
  EXPECT_EQ(call(python, with(with(Json::object(), "file", quiet), "working_dir", "/tmp")),
            "Script " + quiet + " executed successfully (no output)");
}

TEST_F(RunPythonToolTest, ScriptsThatCannotBeReadAndDirectoriesThatCannotBeEntered) {
  auto python = tool();
  // E9 sits at offset 10, after the seven bytes of "print('" and the three of "caf". The quote
  // that follows is no continuation byte, hence the decoder's message.
  write(workspace_ / "latin1.py", "print('caf\xE9')\n");
  stdfs::create_directories(workspace_ / "dir.py");
  struct Case {
    Json args;
    std::string expected;
  };
  // These begin with "Error:" and not "Execution error:", because the failure comes before any of
  // the caller's code runs. A directory named dir.py gets past the "File not found" check and
  // fails when it is opened.
  const std::vector<Case> cases = {
      {with(Json::object(), "file", "latin1.py"),
       "Error: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xe9 in position 10: invalid continuation byte"},
      {with(Json::object(), "file", "dir.py"),
       "Error: IsADirectoryError: [Errno 21] Is a directory: '" + (workspace_ / "dir.py").string() + "'"},
      {with(code("print(1)"), "working_dir", "/nonexistent-tavrel-dir"),
       "Error: FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent-tavrel-dir'"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(python, c.args), c.expected) << c.args.dump();
}

TEST_F(RunPythonToolTest, ExitingTheBackEndIsAnErrorOfTheRunOnly) {
  auto python = tool();
  // A real os._exit would end the whole test program, so in this process it has to surface as
  // SystemExit. In a forked child it must truly exit, or a second copy of the program would go on
  // running; the parent reads back status 7.
  EXPECT_EQ(call(python, code("import os; os._exit(3)")), "Execution error: SystemExit: 3");
  // A forked child still leaves for real.
  EXPECT_EQ(call(python, code("import os\n"
                              "pid = os.fork()\n"
                              "if pid == 0:\n"
                              "    os._exit(7)\n"
                              "_, status = os.waitpid(pid, 0)\n"
                              "print(os.waitstatus_to_exitcode(status))\n")),
            "7\n");
  // Shows that the process and its interpreter outlived both exits.
  EXPECT_EQ(call(python, code("print('still here')")), "still here\n");
}

TEST_F(RunPythonToolTest, CtrlCStaysWithTheProgram) {
  auto python = tool();
  // Loads modules that deal with signals first, so a handler installed on import would already be
  // in place.
  EXPECT_EQ(call(python, code("import signal, subprocess, asyncio")), "Code executed successfully (no output)");
  struct sigaction sigint {};
  // A null new action reads the current handler without changing it.
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &sigint), 0);
  // SIG_DFL and SIG_IGN are markers, not function addresses, so dladdr is asked only about a real
  // handler.
  if (sigint.sa_handler != SIG_DFL && sigint.sa_handler != SIG_IGN) {
    Dl_info where{};
    // dladdr names the binary that contains the handler. One from the program itself is fine; one
    // from libpython would mean the interpreter took over Ctrl-C.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(sigint.sa_handler), &where), 0);
    EXPECT_EQ(std::string(where.dli_fname ? where.dli_fname : "").find("libpython"), std::string::npos) << where.dli_fname;
  }
}

TEST_F(RunPythonToolTest, DebianPackagesAreImportableAndPlotsNeedNoDisplay) {
  // Read before the tool exists, so the check at the end can tell whether the runs changed the
  // process's environment. Only set or unset is compared, not the value.
  const char* backend_before = std::getenv("MPLBACKEND");
  auto python = tool(120);
  EXPECT_EQ(call(python, code("import numpy as np; print(np.arange(4).sum())")), "6\n");
  EXPECT_EQ(call(python, code("import pandas as pd; print(pd.DataFrame({'a': [1, 2]})['a'].sum())")), "3\n");
  EXPECT_EQ(call(python, code("import openpyxl, docx, pypdf, PIL.Image; print('ok')")), "ok\n");
  EXPECT_EQ(call(python, code("import matplotlib.pyplot as plt\n"
                              "plt.plot([1, 2, 3])\n"
                              "plt.savefig('plot.png')\n"
                              "print(plt.get_backend())\n")),
            "agg\n");
  // The script saved to a relative name, so the file must be in the workspace. The size rules out
  // an empty file.
  EXPECT_GT(stdfs::file_size(workspace_ / "plot.png"), 1000u);
  // Programs started by the back end keep the user's own choice of backend.
  EXPECT_EQ(std::getenv("MPLBACKEND") == nullptr, backend_before == nullptr);
}

TEST_F(RunPythonToolTest, TimedOutRunIsAbandonedAndTheNextRunProceeds) {
  auto python = tool(1);
  auto started = std::chrono::steady_clock::now();
  // Spins for 4 s, holding the GIL whenever it can.
  EXPECT_EQ(call(python, code("import time\nend = time.time() + 4\nwhile time.time() < end:\n    pass\n")),
            "Execution error: Timeout after 1 seconds");
  // Less than the script's 4 s, so the result came at the limit and not when the loop ended.
  EXPECT_LT(seconds_since(started), 3.0);
  // The process's directory is back before the result is.
  EXPECT_EQ(stdfs::current_path(), original_cwd_);

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(python, code("print(2)")), "2\n");
  // The abandoned loop may still have seconds to spin, so a quick answer shows that the new run
  // does not wait for it.
  EXPECT_LT(seconds_since(started), 1.0);
}

TEST_F(RunPythonToolTest, AbandonedRunThatEndsLaterLeavesTheNextRunAlone) {
  const stdfs::path other = resolve_path(home_.path() / "other");
  stdfs::create_directories(other);
  auto impatient = tool(1);
  // The limit expires at 1.0 s but the script wakes at 1.5 s. The next run starts at about 1.0 s
  // and sleeps until 2.0 s, so the late clean-up falls in the middle of it.
  EXPECT_EQ(call(impatient, code("import time; time.sleep(1.5); print('late')")),
            "Execution error: Timeout after 1 seconds");
  // The abandoned run ends while this one sleeps; its clean-up must not undo this run's set-up.
  auto python = tool(10);
  const std::string result =
      call(python, with(code("import os, sys, time\ntime.sleep(1.0)\nprint(os.getcwd(), sys.argv)\n"), "working_dir", other.string()));
  // Only the end of the result is compared, which leaves room for output of the abandoned run
  // ahead of it.
  const std::string tail = other.string() + " ['<string>']\n";
  // Stops the test when the result is too short; the subtraction below would wrap around and
  // substr would throw.
  ASSERT_GE(result.size(), tail.size()) << result;
  EXPECT_EQ(result.substr(result.size() - tail.size()), tail) << result;
  EXPECT_EQ(call(python, code("print(3)")), "3\n");
}

TEST_F(RunPythonToolTest, OverlappingCallsRunOneAfterTheOther) {
  // Two agents may call at the same time; the directory and the streams are the process's, so the
  // second run waits for the first. A caller that gives up while its run still waits prevents it.
  const stdfs::path first_dir = resolve_path(home_.path() / "first");
  const stdfs::path second_dir = resolve_path(home_.path() / "second");
  stdfs::create_directories(first_dir);
  stdfs::create_directories(second_dir);
  auto patient = tool(30);
  auto impatient = tool(1);
  std::optional<std::string> first, second, skipped;
  asio::io_context ctx;
  // Only queues the call; nothing runs until ctx does. The result stays empty if the coroutine
  // throws, so an exception cannot pass for a returned text. The handler holds a reference, so the
  // optionals must outlive the loop.
  auto start = [&](RunPythonTool& python, Json args, std::optional<std::string>& result) {
    asio::co_spawn(ctx, python.execute(std::move(args), tavrel::testing::no_turn()), [&result](std::exception_ptr e, std::string r) {
      if (!e) result = std::move(r);
    });
  };
  // The order of these three sets the queue. The first run sleeps for 2 s, and the third has a
  // limit of 1 s that counts its waiting time, so it gives up before its turn comes.
  start(patient, with(code("import os, time\ntime.sleep(2)\nprint(os.getcwd())"), "working_dir", first_dir.string()), first);
  start(patient, with(code("import os\nprint(os.getcwd())"), "working_dir", second_dir.string()), second);
  start(impatient, with(code("open('skipped-ran', 'w').close()"), "working_dir", second_dir.string()), skipped);
  // Returns as soon as the three calls are finished; 15 s is just the upper bound.
  ctx.run_for(15s);
  EXPECT_EQ(first, std::optional<std::string>(first_dir.string() + "\n"));
  EXPECT_EQ(second, std::optional<std::string>(second_dir.string() + "\n"));
  EXPECT_EQ(skipped, std::optional<std::string>("Execution error: Timeout after 1 seconds"));
  // The timeout text alone would not show that the code was kept from running later; the missing
  // file does.
  EXPECT_FALSE(stdfs::exists(second_dir / "skipped-ran"));
}

TEST_F(RunPythonToolTest, RunWhoseLoopIsGoneIsAbandoned) {
  auto python = tool(30);
  {
    // Destroyed at the end of this block, about 300 ms into a script that sleeps for 2 s, so the
    // run outlives the loop that awaited it.
    asio::io_context gone;
    asio::co_spawn(gone, python.execute(code("import time; time.sleep(2)"), tavrel::testing::no_turn()), asio::detached);
    gone.run_for(300ms);
  }
  // Not queued behind the orphan, and its result is never delivered to the dead loop.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(python, code("print(5)")), "5\n");
  EXPECT_LT(seconds_since(started), 1.0);
  // Waits past the end of the orphan's sleep, so that it finishes with its loop gone, and the last
  // call then checks that the tool still works.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(call(python, code("print(6)")), "6\n");
}

TEST_F(RunPythonToolTest, CancelledRunPassesCancellationThrough) {
  auto python = tool(30);
  asio::io_context ctx;
  bool cancelled = false;
  std::optional<std::string> result;
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    Json args = code("import time; time.sleep(2)");
    auto task = co_await spawn(python.execute(std::move(args), tavrel::testing::no_turn()));
    // Gives the script time to start, so that the cancellation hits a run in progress.
    co_await sleep_for(300ms);
    task.cancel();
    try {
      // Assigned only if wait returns normally. The text then shows up in the failure message
      // below.
      result = co_await task.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
  }, asio::detached);
  const auto started = std::chrono::steady_clock::now();
  ctx.run_for(10s);
  EXPECT_TRUE(cancelled) << result.value_or("<nothing>");
  // Less than the script's 2 s sleep: the caller is released on cancellation, not when the script
  // ends.
  EXPECT_LT(seconds_since(started), 1.5);
  // The directory has to be back by now, although the cancelled script may still be asleep.
  EXPECT_EQ(stdfs::current_path(), original_cwd_);
  EXPECT_EQ(call(python, code("print(4)")), "4\n");
}

TEST_F(RunPythonToolTest, DefinitionForTheModel) {
  const RunPythonTool python;
  // Compared as exact text, so key order and spacing count as well. The args line uses the
  // delimiter x because its description contains )" and would end a plain raw string early.
  EXPECT_EQ(json::dumps(python.to_schema()),
            R"({"type": "function", "function": {"name": "run_python", "description": "Execute Python code or .py script files using the built-in Python runtime.", )"
            R"("parameters": {"type": "object", "properties": {"code": {"type": "string", "description": "Python code string to execute"}, )"
            R"("file": {"type": "string", "description": "Path to .py file to execute"}, )"
            R"x("args": {"type": "string", "description": "Command line arguments to pass to the script (as a JSON array string, e.g., '[\"arg1\", \"arg2\"]')"}, )x"
            R"("working_dir": {"type": "string", "description": "Working directory for execution"}}, "required": []}}})");
}

}  // namespace
