// The lark-cli bridge: program lookup, platform names, output parsing, start retries, time limits and
// cancellation, binding status and unbinding. The program is played by small shell scripts that print
// what the real one prints.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <boost/asio/detached.hpp>

#include "support/temp_home.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace lark = tavrel::lark_cli;
using namespace std::chrono_literals;
using tavrel::awaitable;
using tavrel::json::Json;

// The mode is set explicitly because a newly created file has no execute bit. Tests pass 0644 to
// get a program that cannot be started. An existing script is overwritten, which lets one test
// play several programs in turn.
stdfs::path write_script(const stdfs::path& path, const std::string& body, stdfs::perms mode = stdfs::perms(0755)) {
  stdfs::create_directories(path.parent_path());
  {
    // The inner block closes the file before anyone runs it: Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body << "\n";
  }
  stdfs::permissions(path, mode);
  return path;
}

// Non-ASCII text stays readable, so expected values can hold the Chinese names as they are.
// Comparing the dumped text also pins the order of the keys.
std::string dump(const Json& j) { return tavrel::json::dumps(j, {.ensure_ascii = false}); }

// Gives 0 when the file is missing or empty. alive(0) is false, so a test has to check for a
// positive pid first, or a script that never ran would pass as a killed one.
int read_pid(const stdfs::path& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// Running (a zombie no longer counts: in a container nobody may be reaping orphans).
bool alive(int pid) {
  if (pid <= 0) return false;
  // Relies on Linux's /proc; a process that is gone has no such file and counts as not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // is the one to trust. In "42 (sh) Z 1" it is at index 6, and the state letter follows two
  // places later, at index 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// What a LarkCliError says, or "" when something else (or nothing) was thrown.
template <class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const lark::LarkCliError& e) {
    return e.what();
  } catch (...) {
    // A text no test expects, so a wrong exception type cannot pass for "nothing thrown", which is
    // the empty string.
    return "(another exception)";
  }
  return "";
}

TEST(LarkCliPlatform, NamesFromTheTablesOrTheUnsupportedText) {
  struct Case {
    const char* system;
    const char* machine;
    const char* dir;  // or the error text
    const char* extension;
  } cases[] = {
      {"Linux", "x86_64", "linux-amd64", ".tar.gz"},
      {"Linux", "aarch64", "linux-arm64", ".tar.gz"},
      {"Darwin", "arm64", "darwin-arm64", ".tar.gz"},
      {"Darwin", "x86_64", "darwin-amd64", ".tar.gz"},
      {"Windows", "AMD64", "windows-amd64", ".zip"},
      {"Windows", "ARM64", "windows-arm64", ".zip"},
      {"Linux", "i686", "当前平台暂不支持自动安装飞书 CLI: Linux-I686", nullptr},
      {"FreeBSD", "amd64", "当前平台暂不支持自动安装飞书 CLI: FreeBSD-AMD64", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + "/" + c.machine);
    // A null extension marks the rows where the platform is refused and `dir` holds the error
    // text.
    if (c.extension) {
      const auto p = lark::platform_for(c.system, c.machine);
      EXPECT_EQ(p.dir(), c.dir);
      EXPECT_EQ(p.archive_extension, c.extension);
    } else {
      // The text shows the machine in capitals and the system as given: i686 appears as I686.
      // FreeBSD is refused although its amd64 is a known machine.
      EXPECT_EQ(error_text([&] { lark::platform_for(c.system, c.machine); }), c.dir);
    }
  }
  // The tests themselves have to run on one of the supported platforms.
  EXPECT_NO_THROW(lark::current_platform());
}

TEST(LarkCliOutput, AddressIsTheFirstUrlWithoutTrailingPunctuation) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  } cases[] = {
      {"请打开链接完成授权 (https://open.feishu.cn/page?code=a1b2) 然后返回", "https://open.feishu.cn/page?code=a1b2"},
      {"{\"url\": \"https://example.com/x\"},", "https://example.com/x"},
      {"see [https://example.com/a_b]}, then", "https://example.com/a_b"},
      {"<a href='https://example.com/q'>link</a>", "https://example.com/q"},
      {"first http://a.example/1 then https://b.example/2", "http://a.example/1"},
      {"\thttps://example.com/tab\tnext", "https://example.com/tab"},
      {"ftp://example.com/file and https:// alone", std::nullopt},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lark::extract_url(c.line), c.url) << c.line;
}

TEST(LarkCliOutput, PayloadIsTheWholeTextOrTheLastLineThatParses) {
  // The whole text is tried first, which is the only way to read an answer spread over lines: in
  // the fourth row no single line parses. After that the last line that parses wins, so {"new": 2}
  // beats {"old": 1}, and a log line after the answer does no harm. A bare 3 is a valid payload
  // too.
  struct Case {
    std::string output;
    std::optional<std::string> payload;  // as dumped
  } cases[] = {
      {"", std::nullopt},
      {" \n\t\n", std::nullopt},
      {"  {\"a\": 1}  \n", R"({"a": 1})"},
      {"{\n  \"a\": [1,\n 2]\n}\n", R"({"a": [1, 2]})"},
      {"[info] loading config\nwarning: slow network\n{\"identity\": \"user\"}\n\n", R"({"identity": "user"})"},
      {"{\"old\": 1}\n{\"new\": 2}\n", R"({"new": 2})"},
      {"{\"a\": 1}\ntrailing log line\n", R"({"a": 1})"},
      {"progress\n3\n", "3"},
      {"no json at all\nnone here either", std::nullopt},
      {"{\"name\": \"ca\xfe" "f\xc3\xa9\"}", R"({"name": "café"})"},  // undecodable bytes are dropped
  };
  // The last row's literal is split after \xfe because a hex escape would otherwise swallow the f
  // that follows it.
  for (const auto& c : cases) {
    const auto payload = lark::extract_json_payload(c.output);
    EXPECT_EQ(payload ? std::optional(dump(*payload)) : std::nullopt, c.payload) << c.output;
  }
}

TEST(LarkCliLaunch, ErrorTexts) {
  const stdfs::path program = "/opt/x/lark-cli";
  const std::string blocked = "飞书组件已下载，但被系统或杀毒软件拦截。请在安全软件中选择信任，然后再次点击“扫码接入”。";
  struct Case {
    // The error code decides in most rows. The third is the exception: its code is a plain I/O
    // error, and the words "Access is denied." alone mark it as blocked.
    std::error_code code;
    const char* message;
    std::string text;
  } cases[] = {
      {std::make_error_code(std::errc::permission_denied), "Permission denied", blocked},
      {std::make_error_code(std::errc::operation_not_permitted), "Operation not permitted", blocked},
      {std::make_error_code(std::errc::io_error), "Access is denied.", blocked},
      {std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory",
       "飞书组件未找到: /opt/x/lark-cli"},
      {std::make_error_code(std::errc::executable_format_error), "Exec format error", "启动飞书组件失败: Exec format error"},
  };
  for (const auto& c : cases) EXPECT_EQ(lark::launch_error_text(program, c.code, c.message), c.text) << c.message;
}

class LarkCliTest : public ::testing::Test {
 protected:
  stdfs::path dir() const { return home_.path(); }
  // A directory on PATH beside the system's own (the stand-ins need sh, sleep, cat).
  stdfs::path path_bin() const { return home_.path() / "path-bin"; }

  // Has to be declared first, because path_ builds its value from it.
  tavrel::testing::TempHome home_;
  tavrel::testing::ScopedEnv override_{"TAVREL_LARK_CLI_PATH", ""};
  // path-bin need not exist yet; a test that wants a program on PATH creates it through
  // write_script().
  tavrel::testing::ScopedEnv path_{"PATH", (home_.path() / "path-bin").string() + ":/usr/bin:/bin"};
};

TEST_F(LarkCliTest, LookupOrderOverrideThenPathThenManagedCopy) {
  // Holds as long as the machine has no lark-cli of its own in /usr/bin or /bin.
  EXPECT_EQ(lark::find_cli_binary(), std::nullopt);
  // Checked before the test itself calls managed_binary_path() or write_script(), as either would
  // create the directory and make the check worthless.
  EXPECT_TRUE(stdfs::is_directory(home_.data_dir() / "bin")) << "computing the managed path creates its directory";

  const auto managed = write_script(lark::managed_binary_path(), "exit 0");
  EXPECT_EQ(lark::managed_binary_path(), home_.data_dir() / "bin" / "lark-cli");
  EXPECT_EQ(lark::find_cli_binary(), managed);

  // Each step adds a candidate of higher rank while the lower ones stay in place, so the answer
  // shows the precedence and not just what happens to exist.
  const auto on_path = write_script(path_bin() / "lark-cli", "exit 0");
  EXPECT_EQ(lark::find_cli_binary(), on_path);

  const auto chosen = write_script(dir() / "chosen" / "lark-cli", "exit 0");
  {
    // Blanks and the line break around the path are trimmed off.
    tavrel::testing::ScopedEnv env("TAVREL_LARK_CLI_PATH", "  " + chosen.string() + " \n");
    EXPECT_EQ(lark::find_cli_binary(), chosen);
  }
  {
    // An override that names nothing usable is passed over, and the search goes on along PATH
    // without an error.
    tavrel::testing::ScopedEnv env("TAVREL_LARK_CLI_PATH", (dir() / "missing" / "lark-cli").string());
    EXPECT_EQ(lark::find_cli_binary(), on_path);
  }
  {
    tavrel::testing::ScopedEnv env("TAVREL_LARK_CLI_PATH", dir().string());  // a directory is no program
    EXPECT_EQ(lark::find_cli_binary(), on_path);
  }
}

TEST_F(LarkCliTest, BindingStatusFromTheProgramsAnswer) {
  // Being bound takes both the identity "user" and the token status "valid"; the second and third
  // rows each lack one of them. When the program fails or gives no object, the answer has neither
  // token_status nor verified, even if valid JSON was printed before the failure.
  struct Case {
    const char* what;
    std::string script;
    std::string expected;
  } cases[] = {
      {"signed-in user, after log lines",
       R"(echo "[lark-cli] reading /root/.lark-cli/config.json"
echo "token refreshed"
echo '{"identity": "user", "tokenStatus": "valid", "userName": "张三", "userOpenId": "ou_123", "verified": false}')",
       R"({"type": "feishu_status", "available": true, "is_bound": true, "user_name": "张三", "user_open_id": "ou_123", "token_status": "valid", "verified": false})"},
      {"expired token",
       R"(echo '{"identity": "user", "tokenStatus": "expired", "userName": "张三", "userOpenId": "ou_123"}')",
       R"({"type": "feishu_status", "available": true, "is_bound": false, "user_name": "张三", "user_open_id": "ou_123", "token_status": "expired", "verified": null})"},
      {"application identity only",
       R"(echo '{"identity": "bot", "tokenStatus": "valid"}')",
       R"({"type": "feishu_status", "available": true, "is_bound": false, "user_name": "", "user_open_id": "", "token_status": "valid", "verified": null})"},
      {"program fails",
       R"(echo '{"identity": "user", "tokenStatus": "valid"}'; echo "not configured" >&2; exit 3)",
       R"({"type": "feishu_status", "available": true, "is_bound": false, "user_name": "", "user_open_id": ""})"},
      {"answer is not an object", R"(echo '["user"]')",
       R"({"type": "feishu_status", "available": true, "is_bound": false, "user_name": "", "user_open_id": ""})"},
      {"no answer", "exit 0",
       R"({"type": "feishu_status", "available": true, "is_bound": false, "user_name": "", "user_open_id": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_script(path_bin() / "lark-cli", "[ \"$*\" = \"auth status\" ] || { echo \"bad args: $*\" >&2; exit 9; }\n" +
                                              c.script);
    EXPECT_EQ(dump(tavrel::run_sync(lark::get_binding_status())), c.expected);
  }

  // Verification passes the flag through; the program's "verified" comes back unchanged.
  write_script(path_bin() / "lark-cli", R"([ "$*" = "auth status --verify" ] || exit 9
echo '{"identity": "user", "tokenStatus": "valid", "userName": "n", "userOpenId": "o", "verified": {"ok": true}}')");
  // Here `verified` is an object, which shows that the value is handed on and not turned into a
  // boolean.
  EXPECT_EQ(dump(tavrel::run_sync(lark::get_binding_status(true))),
            R"({"type": "feishu_status", "available": true, "is_bound": true, "user_name": "n", "user_open_id": "o", "token_status": "valid", "verified": {"ok": true}})");
}

TEST_F(LarkCliTest, WithoutTheProgramNothingIsBoundAndUnbindSucceeds) {
  EXPECT_EQ(dump(tavrel::run_sync(lark::get_binding_status(true))),
            R"({"type": "feishu_status", "available": false, "is_bound": false, "user_name": "", "user_open_id": ""})");
  // With no program there is no login to end, so this gives the same answer as a real logout.
  EXPECT_EQ(dump(tavrel::run_sync(lark::unbind())), R"({"type": "feishu_unbound", "message": "飞书已解除绑定"})");
}

TEST_F(LarkCliTest, UnbindRunsLogoutAndReportsItsError) {
  const auto marker = dir() / "logged-out";
  struct Case {
    std::string script;
    // The error is the program's stderr with the blanks around it removed. What it printed on
    // stdout is not used; an empty stderr gives the general text.
    std::string error;  // "" for success
  } cases[] = {
      {"echo \"$*\" > '" + marker.string() + "'; echo 'Logged out.'", ""},
      {"echo '  token store is locked  ' >&2; exit 1", "token store is locked"},
      {"echo 'only on stdout'; exit 2", "解除飞书绑定失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    write_script(path_bin() / "lark-cli", c.script);
    // A fresh optional per case, so a result from the case before cannot stand in for a missing
    // one.
    std::optional<Json> result;
    EXPECT_EQ(error_text([&] { result = tavrel::run_sync(lark::unbind()); }), c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ(dump(*result), R"({"type": "feishu_unbound", "message": "飞书已解除绑定"})");
      // The script wrote its arguments here, which proves that the logout ran and was not merely
      // reported.
      std::ifstream in(marker);
      std::string args;
      std::getline(in, args);
      EXPECT_EQ(args, "auth logout");
    }
  }
}

TEST_F(LarkCliTest, CommandCollectsBothStreamsInFullAndDropsUndecodableBytes) {
  // 1 MiB on each stream: reading one pipe after the other would leave the program blocked.
  const auto program = write_script(dir() / "lark-cli", R"(head -c 1048576 /dev/zero | tr '\0' a
head -c 1048576 /dev/zero | tr '\0' b >&2
printf 'caf\303\251 \377end\n'
exit 4)");
  std::vector<std::string> args;
  // The limit of 20 s turns a blocked pipe into a failure instead of a test that hangs.
  const auto r = tavrel::run_sync(lark::run_cli_command(program, args, std::optional<tavrel::Clock::duration>(20s)));
  EXPECT_EQ(r.exit_code, 4);
  // The é takes two bytes, so the last line is 10 bytes long and the total is 1048586. The byte
  // \377 is dropped and not replaced, or the size would differ.
  EXPECT_EQ(r.out.size(), 1048576u + std::string("café end\n").size());
  EXPECT_TRUE(r.out.ends_with("café end\n"));
  EXPECT_EQ(r.err.size(), 1048576u);
}

TEST_F(LarkCliTest, TimeLimitKillsAndReapsTheProgramAndWhatItStarted) {
  const auto pids = dir() / "pids";
  // The script records its own pid and then that of its background sleep. Killing the shell alone
  // would leave the sleep running, so both have to be checked.
  const auto program = write_script(dir() / "lark-cli", "echo $$ > '" + pids.string() + "'\nsleep 30 &\necho $! >> '" +
                                                            pids.string() + "'\necho waiting\nwait");
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args{"auth", "login"};
  const std::string text = error_text([&] {
    tavrel::run_sync(lark::run_cli_command(program, args, std::optional<tavrel::Clock::duration>(300ms)));
  });
  EXPECT_EQ(text, "飞书授权超时，请重试");
  // Well under the 30 s of the sleep, so the end came from the kill and not from the program
  // finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  std::ifstream in(pids);
  int shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  EXPECT_GT(shell, 0);
  // Looked at once, without waiting: the program has to be gone by the time the error reaches the
  // caller.
  EXPECT_FALSE(alive(shell)) << "the program was not reaped";
  // The background child may need a moment to be reaped by init after the kill.
  for (int i = 0; i < 50 && alive(sleeper); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(sleeper)) << "what the program started survived";
}

TEST_F(LarkCliTest, CancellingTheCallerKillsTheProgram) {
  const auto pid_file = dir() / "pid";
  // With exec the sleep takes over the shell's process, so the recorded pid is that of the process
  // that has to die.
  const auto program = write_script(dir() / "lark-cli", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30");
  tavrel::asio::io_context ctx;
  bool cancelled = false;
  tavrel::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    std::vector<std::string> args;
    // No time limit is passed, so the cancellation is what ends the program.
    auto run = co_await tavrel::spawn(lark::run_cli_command(program, args));
    // Time for the script to start and write its pid before it is killed.
    co_await tavrel::sleep_for(300ms);
    run.cancel();
    try {
      co_await run.wait();
    } catch (const tavrel::Cancelled&) {
      cancelled = true;
    }
  }, tavrel::asio::detached);
  const auto started = std::chrono::steady_clock::now();
  // The coroutine runs inside this call, which returns early once no work is left; 10 s is the
  // limit for a cancellation that hangs.
  ctx.run_for(10s);
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int pid = read_pid(pid_file);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(alive(pid)) << "the program was not killed and reaped";
}

TEST_F(LarkCliTest, StartIsTriedTwiceTwoSecondsApart) {
  // All three run at once, so the test waits for one pause only.
  const auto blocked = write_script(dir() / "blocked" / "lark-cli", "echo never", stdfs::perms(0644));
  const auto missing = dir() / "missing" / "lark-cli";
  const auto late = write_script(dir() / "late" / "lark-cli", "echo started late; exit 5", stdfs::perms(0644));

  tavrel::asio::io_context ctx;
  std::string blocked_text, missing_text;
  std::optional<lark::CommandResult> late_result;
  tavrel::Clock::duration blocked_took{};
  // The program path is taken by value because the coroutine runs later than the call. `text` and
  // `took` refer to locals of the test, which outlive ctx.run_for().
  auto expect_failure = [](stdfs::path program, std::string& text, tavrel::Clock::duration* took) -> awaitable<void> {
    const auto t0 = tavrel::Clock::now();
    std::vector<std::string> args;
    try {
      co_await lark::run_cli_command(program, args);
    } catch (const lark::LarkCliError& e) {
      text = e.what();
    }
    if (took) *took = tavrel::Clock::now() - t0;
  };
  tavrel::asio::co_spawn(ctx, expect_failure(blocked, blocked_text, &blocked_took), tavrel::asio::detached);
  tavrel::asio::co_spawn(ctx, expect_failure(missing, missing_text, nullptr), tavrel::asio::detached);
  tavrel::asio::co_spawn(ctx, [&]() -> awaitable<void> {
    std::vector<std::string> args;
    auto run = co_await tavrel::spawn(lark::run_cli_command(late, args));
    co_await tavrel::sleep_for(1s);  // the security software lets it through during the pause
    // This falls between the first try at about 0 s and the second at about 2 s, so the second one
    // finds an executable file.
    stdfs::permissions(late, stdfs::perms(0755));
    late_result = co_await run.wait();
  }, tavrel::asio::detached);
  ctx.run_for(15s);

  EXPECT_EQ(blocked_text, "飞书组件已下载，但被系统或杀毒软件拦截。请在安全软件中选择信任，然后再次点击“扫码接入”。");
  // One full pause lies between the two tries, so a failure cannot be reported sooner.
  EXPECT_GE(blocked_took, 2s);
  EXPECT_LT(blocked_took, 5s);
  EXPECT_EQ(missing_text, "飞书组件未找到: " + missing.string());
  ASSERT_TRUE(late_result);
  // A program that started and exits with 5 is a result and not a failed start, so it does not
  // throw.
  EXPECT_EQ(late_result->exit_code, 5);
  EXPECT_EQ(late_result->out, "started late\n");
}

TEST_F(LarkCliTest, StartedProgramIsReadLineByLineFromBothStreams) {
  const auto program = write_script(dir() / "lark-cli", R"(echo "args: $*"
echo "step 1" >&2
printf 'crlf line\r\n'
echo "open https://example.com/setup?x=1 to continue" >&2
printf 'bad \377byte\n'
printf 'no newline at the end')");
  std::vector<std::string> out_lines, err_lines;
  int code = -1;
  // The lambda is a temporary that lives until run_sync() returns, so its captures stay valid
  // while the coroutine runs.
  tavrel::run_sync([&]() -> awaitable<void> {
    std::vector<std::string> args{"config", "init", "--new"};
    lark::CliProcess proc = co_await lark::start_cli(program, args);
    auto ex = co_await tavrel::asio::this_coro::executor;
    // (Named, so that the lambda the coroutine refers to outlives it.)
    auto drain_err = [&]() -> awaitable<void> {
      while (auto line = co_await proc.read_line(lark::CliProcess::Stream::err)) err_lines.push_back(*line);
    };
    // stderr gets a task of its own while the loop below reads stdout, so neither stream has to
    // wait for the other to end. read_line() gives an empty optional at the end of a stream, which
    // ends both loops.
    auto read_err = tavrel::Task<void>::spawn(ex, drain_err());
    while (auto line = co_await proc.read_line(lark::CliProcess::Stream::out)) out_lines.push_back(*line);
    // Has to finish before `proc` goes out of scope, since drain_err reads from it.
    co_await read_err.wait();
    code = co_await proc.wait();
  }());
  // The line ending is removed together with its \r, the undecodable byte is dropped, and a last
  // line without a newline is still delivered.
  const std::vector<std::string> expected_out{"args: config init --new", "crlf line", "bad byte", "no newline at the end"};
  const std::vector<std::string> expected_err{"step 1", "open https://example.com/setup?x=1 to continue"};
  EXPECT_EQ(out_lines, expected_out);
  EXPECT_EQ(err_lines, expected_err);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lark::extract_url(err_lines[1]), "https://example.com/setup?x=1");
}

TEST_F(LarkCliTest, CancelledReaderStopsAndTheProgramDiesWithItsHandle) {
  const auto pid_file = dir() / "pid";
  const auto program = write_script(dir() / "lark-cli", "echo $$ > '" + pid_file.string() + "'\necho ready\nexec sleep 30");
  bool cancelled = false;
  std::optional<std::string> first;
  const auto started = std::chrono::steady_clock::now();
  tavrel::run_sync([&]() -> awaitable<void> {
    std::vector<std::string> args;
    lark::CliProcess proc = co_await lark::start_cli(program, args);
    // "ready" is printed after the pid was written, so from here on the pid file can be relied on.
    first = co_await proc.read_line(lark::CliProcess::Stream::out);
    auto read_next = [&]() -> awaitable<void> { co_await proc.read_line(lark::CliProcess::Stream::out); };
    // The script prints nothing more, so this reader hangs until it is cancelled.
    auto reader = tavrel::Task<void>::spawn(co_await tavrel::asio::this_coro::executor, read_next());
    co_await tavrel::sleep_for(200ms);
    reader.cancel();
    try {
      co_await reader.wait();
    } catch (const tavrel::Cancelled&) {
      // The cancellation stops the reader alone; the program is ended when `proc` is destroyed at
      // the end of the coroutine.
      cancelled = true;
    }
  }());
  EXPECT_EQ(first, "ready");
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const int pid = read_pid(pid_file);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(alive(pid));
}

TEST_F(LarkCliTest, DroppingAStartedProgramKillsIt) {
  const auto pid_file = dir() / "pid";
  const auto program = write_script(dir() / "lark-cli", "echo $$ > '" + pid_file.string() + "'\necho ready\nexec sleep 30");
  tavrel::run_sync([&]() -> awaitable<void> {
    std::vector<std::string> args;
    lark::CliProcess proc = co_await lark::start_cli(program, args);
    co_await proc.read_line(lark::CliProcess::Stream::out);  // the pid file is written by now
  }());
  // Nothing here cancels or waits for the program, so the handle's destruction is the only thing
  // that can have ended its 30 s sleep.
  const int pid = read_pid(pid_file);
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(alive(pid));
}

// A program that prints without end costs a bounded capture: a command keeps the head and the tail
// of its output (where the JSON answer is), a line reader hands out an endless line in pieces.
TEST_F(LarkCliTest, EndlessOutputIsBounded) {
  // With the argument "line" the script prints one line of 3,500,000 x's and then "end". Otherwise
  // it prints 30,000,000 bytes of "y" lines with the answer last.
  const auto program = write_script(dir() / "lark-cli", R"(if [ "$1" = line ]; then head -c 3500000 /dev/zero | tr '\0' x; echo; echo end; exit 0; fi
yes | head -c 30000000
echo
echo '{"identity": "user", "userName": "Ann"}')");
  std::optional<lark::CommandResult> result;
  std::vector<size_t> line_sizes;
  tavrel::run_sync([&]() -> awaitable<void> {
    std::vector<std::string> args;
    result = co_await lark::run_cli_command(program, args, std::chrono::seconds(60));
    std::vector<std::string> line_args{"line"};
    lark::CliProcess proc = co_await lark::start_cli(program, line_args);
    while (auto line = co_await proc.read_line(lark::CliProcess::Stream::out)) line_sizes.push_back(line->size());
    co_await proc.wait();
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  // 2 << 20 is 2,097,152 bytes, about a fourteenth of what was printed.
  EXPECT_LE(result->out.size(), size_t{2} << 20);
  EXPECT_EQ(result->out.substr(0, 6), "y\ny\ny\n");
  // The output as a whole is no JSON, so the answer is found as the last line that parses. That
  // works only if the cut falls in the middle and leaves the tail whole.
  EXPECT_EQ(lark::extract_json_payload(result->out), tavrel::json::parse(R"({"identity": "user", "userName": "Ann"})"));
  // A piece holds at most 1 << 20 = 1,048,576 bytes. Three of them make 3,145,728, which leaves
  // 354,272 for the fourth. The newline ends that piece without an extra empty line, and "end"
  // gives the 3.
  const std::vector<size_t> expected_sizes{1 << 20, 1 << 20, 1 << 20, 3500000 - 3 * (1 << 20), 3};
  EXPECT_EQ(line_sizes, expected_sizes);
}

}  // namespace
