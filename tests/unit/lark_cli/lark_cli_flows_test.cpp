// The binding and scope-authorisation flows of lark-cli, driven against stand-in programs (shell
// scripts) that play each step: set-up, sign-in request, sign-in completion and status. Each case
// checks what the user is shown (progress objects, failure texts) and what the program was asked.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"
#include "tavrel/lark_cli/lark_cli_flows.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace lark = tavrel::lark_cli;
using namespace std::chrono_literals;
using tavrel::awaitable;
using tavrel::json::Json;

std::string dump(const Json& j) { return tavrel::json::dumps(j, {.ensure_ascii = false}); }

// Reports whether a process still runs, read from Linux /proc. A killed process whose parent has
// not yet reaped it keeps its entry with state Z, so a zombie counts as dead here. A pid of zero
// or less, or a missing entry, gives false.
bool alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the command name, which sits in parentheses and may itself hold
  // spaces or a closing parenthesis, so the search is for the last one. In "4321 (lark-cli) S 1"
  // the letter S stands two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// What each step of the stand-in does (shell). $STATE is a file whose presence means "signed in".
struct Steps {
  // Prints two addresses on stdout and, after a pause, a third on stderr; the binding test expects
  // just the first to be shown, cut at the space after "app=1". It also writes the configuration
  // file.
  std::string init =
      R"sh(echo "open https://open.feishu.test/setup?app=1 to create the app"
echo "or (https://open.feishu.test/second)"
mkdir -p "$HOME/.lark-cli" && echo '{}' > "$HOME/.lark-cli/config.json"
sleep 0.2
echo "again https://open.feishu.test/third" >&2)sh";
  // The plain line before the JSON checks that the reply is found among other output. The device
  // code dc-42 must come back in the later --device-code call.
  std::string login =
      R"sh(echo "requesting a device code"
echo '{"verification_url": "https://accounts.feishu.test/verify?c=42", "device_code": "dc-42"}')sh";
  // Creating the marker file is what makes the status step answer "user". A replacement that
  // merely exits 0 therefore completes the sign-in without being bound.
  std::string device = R"sh(touch "$STATE")sh";
  std::string status =
      R"sh(if [ -f "$STATE" ]; then
  echo '{"identity": "user", "tokenStatus": "valid", "userName": "Ada", "userOpenId": "ou_ada", "verified": true}'
else
  echo '{"identity": "bot", "tokenStatus": "", "userName": "", "userOpenId": "", "verified": false}'
fi)sh";
};

class LarkCliFlowTest : public ::testing::Test {
 protected:
  stdfs::path dir() const { return home_.path(); }
  stdfs::path calls_file() const { return dir() / "calls"; }

  // Installs the stand-in as $TAVREL_LARK_CLI_PATH.
  void install(const Steps& steps) {
    const stdfs::path program = dir() / "stand-in" / "lark-cli";
    stdfs::create_directories(program.parent_path());
    std::ofstream out(program, std::ios::binary);
    // The script logs its own pid and its arguments before it picks a step, so a step that fails
    // or hangs is still recorded. Both logs are appended to, and installing again does not clear
    // them. "$*" joins the arguments with spaces, so the log cannot show where one argument ended
    // and the next began.
    out << "#!/bin/sh\n"
        << "STATE='" << (dir() / "signed-in").string() << "'\n"
        << "echo $$ >> '" << (dir() / "pids").string() << "'\n"
        << "echo \"$*\" >> '" << calls_file().string() << "'\n"
        << "case \"$1 $2\" in\n"
        << "  'config init')\n" << steps.init << "\n;;\n"
        << "  'auth login')\n"
        << "    if [ \"$3\" = --device-code ]; then\n" << steps.device << "\n"
        << "    else\n" << steps.login << "\n    fi\n;;\n"
        << "  'auth status')\n" << steps.status << "\n;;\n"
        << "esac\n";
    // Closed before anything runs it: buffered text might otherwise be missing, and Linux refuses
    // to execute a file that is still open for writing.
    out.close();
    stdfs::permissions(program, stdfs::perms(0755));
    // emplace destroys the previous holder before it builds the new one, so a test may install
    // several times without two holders of the variable overlapping.
    env_.emplace("TAVREL_LARK_CLI_PATH", program.string());
  }

  // The presence of this file makes the binding flow skip "config init"; an empty object is
  // enough.
  void write_cli_config() {
    stdfs::create_directories(dir() / ".lark-cli");
    std::ofstream(dir() / ".lark-cli" / "config.json") << "{}";
  }

  // One line per start of the program, in order. If it was never started the file does not exist
  // and the result is empty, which the blank-scopes test relies on.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The pids are those of the script's shell, oldest first, so back() is the step started last.
  std::vector<int> pids() const {
    std::vector<int> out;
    std::ifstream in(dir() / "pids");
    for (int pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // Runs a flow; the notifications land in `seen`, the failure text (if any) is returned.
  template <class Flow>
  std::string run(Flow flow, std::optional<Json>* result = nullptr, std::chrono::milliseconds limit = 20s) {
    // Stays empty on success, so callers compare with "" to assert that the flow finished. Only
    // LarkCliError becomes text; another exception leaves the coroutine. The result is written on
    // success alone.
    std::string failure;
    tavrel::testing::run_loop(
        [&]() -> awaitable<void> {
          lark::Notify notify = [this](const Json& p) { seen.push_back(p); };
          try {
            Json status = co_await flow(std::move(notify));
            if (result) *result = status;
          } catch (const lark::LarkCliError& e) {
            failure = e.what();
          }
        },
        limit);
    return failure;
  }

  // Comparing serialised text also checks the order of the keys, which comparing parsed objects
  // might not.
  std::vector<std::string> seen_dumps() const {
    std::vector<std::string> out;
    for (const auto& p : seen) out.push_back(dump(p));
    return out;
  }

  // Grows over the whole test: run() does not clear it, so a second run in the same test adds to
  // what the first one left.
  std::vector<Json> seen;
  tavrel::testing::TempHome home_;
  tavrel::testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  // Optional because the program's path is known only once install() has written it.
  std::optional<tavrel::testing::ScopedEnv> env_;
};

auto binding() {
  return [](lark::Notify n) { return lark::run_binding_flow(std::move(n)); };
}

// No configuration exists at the start, so this covers the full path: set-up, sign-in request,
// completion, then status.
TEST_F(LarkCliFlowTest, BindingSetsUpTheAppShowsTheFirstAddressAndSignsIn) {
  install(Steps{});
  std::optional<Json> status;
  EXPECT_EQ(run(binding(), &status), "");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["is_bound"], true);

  const std::vector<std::string> expected{
      R"({"type": "feishu_progress", "message": "正在准备飞书组件"})",
      R"({"type": "feishu_progress", "message": "请在飞书中完成应用初始化"})",
      R"({"type": "feishu_qrcode", "url": "https://open.feishu.test/setup?app=1", "stage": "config"})",
      R"({"type": "feishu_progress", "message": "请使用飞书扫码授权"})",
      R"({"type": "feishu_qrcode", "url": "https://accounts.feishu.test/verify?c=42", "stage": "login"})",
      R"({"type": "feishu_progress", "message": "请确认飞书授权（可能自动完成）"})",
      R"({"type": "feishu_bound", "message": "飞书接入成功", "user_name": "Ada", "user_open_id": "ou_ada"})",
  };
  EXPECT_EQ(seen_dumps(), expected);
  const std::vector<std::string> asked{"config init --new", "auth login --recommend --no-wait",
                                       "auth login --device-code dc-42", "auth status --verify"};
  EXPECT_EQ(calls(), asked);
}

TEST_F(LarkCliFlowTest, BindingSkipsTheSetUpOnceTheProgramHasItsConfiguration) {
  write_cli_config();
  install(Steps{});
  EXPECT_EQ(run(binding()), "");
  const std::vector<std::string> asked{"auth login --recommend --no-wait", "auth login --device-code dc-42",
                                       "auth status --verify"};
  EXPECT_EQ(calls(), asked);
  // Progress objects carry no stage, hence the empty default.
  for (const auto& p : seen) EXPECT_NE(p.value("stage", ""), "config") << dump(p);
}

TEST_F(LarkCliFlowTest, EachFailingStepEndsTheBindingWithItsText) {
  struct Case {
    const char* what;
    bool configured;
    Steps steps;
    std::string text;
  };
  // Starts from steps that work and changes one, so the steps before it succeed and the failure
  // text can come only from the changed step.
  auto with = [](auto change) {
    Steps s;
    change(s);
    return s;
  };
  // In the first case stderr is written first, yet stdout leads the text; the spaces around "out
  // line" and the blank line are gone. A failed sign-in request shows its stderr rather than its
  // stdout, and falls back to a fixed text when it printed nothing.
  const Case cases[] = {
      {"set-up fails with output: stdout lines first, then stderr", false,
       with([](Steps& s) { s.init = "echo 'err line' >&2; echo ' out line '; echo; exit 1"; }),
       "out line\nerr line"},
      {"set-up fails silently", false, with([](Steps& s) { s.init = "exit 3"; }), "飞书应用初始化失败"},
      {"set-up ends without an address", false, with([](Steps& s) { s.init = "echo done"; }), "未获取到飞书初始化链接"},
      {"sign-in request fails with its stderr", true,
       with([](Steps& s) { s.login = "echo 'some output'; echo ' login refused ' >&2; exit 2"; }), "login refused"},
      {"sign-in request fails silently", true, with([](Steps& s) { s.login = "exit 1"; }), "获取飞书授权链接失败"},
      {"sign-in request prints garbage (undecodable bytes dropped)", true,
       with([](Steps& s) { s.login = R"(printf '\377\376garbage{{\200')"; }), "garbage{{"},
      {"sign-in request without a device code", true,
       with([](Steps& s) { s.login = R"(echo '{"verification_url": "https://x.test/v"}')"; }), "飞书授权链接返回不完整"},
      {"sign-in request with an empty address", true,
       with([](Steps& s) { s.login = R"(echo '{"verification_url": "", "device_code": "d"}')"; }),
       "飞书授权链接返回不完整"},
      {"completion fails with its output", true, with([](Steps& s) { s.device = "echo 'denied by user'; exit 2"; }),
       "denied by user"},
      {"completion fails silently", true, with([](Steps& s) { s.device = "exit 1"; }), "飞书授权失败"},
      {"status is not bound afterwards", true, with([](Steps& s) { s.device = "exit 0"; }),
       "飞书授权完成，但状态校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case must start unconfigured and signed out. A configuration left by an earlier case
    // would skip the set-up under test, and a left marker would make the status step report a
    // bound user.
    stdfs::remove_all(dir() / ".lark-cli", ec);
    stdfs::remove(dir() / "signed-in", ec);
    if (c.configured) write_cli_config();
    install(c.steps);
    EXPECT_EQ(run(binding()), c.text);
  }
}

TEST_F(LarkCliFlowTest, OutputShownToTheUserIsBounded) {
  write_cli_config();
  Steps steps;
  // Three million bytes are far more than a pipe buffers, so the program can reach its exit only
  // if its output keeps being drained after the kept part is full. Nothing goes to stderr, so the
  // text comes from stdout.
  steps.login = "head -c 3000000 /dev/zero | tr '\\0' x; exit 1";
  install(steps);
  const std::string text = run(binding());
  // The size bound alone would also accept a short fixed message; the check on the first
  // characters proves that the program's own output is shown.
  EXPECT_LT(text.size(), 10000u);
  EXPECT_TRUE(text.starts_with("xxxxxxxx")) << text.substr(0, 40);
}

TEST_F(LarkCliFlowTest, HangingCompletionIsKilledAtItsTimeLimit) {
  write_cli_config();
  Steps steps;
  steps.device = "sleep 300";
  install(steps);
  lark::FlowLimits limits;
  // Only the completion step gets the short limit. Its 300-second sleep would otherwise outlast
  // the 20 seconds that run() allows.
  limits.login_completion = 1s;
  auto flow = [limits](lark::Notify n) { return lark::run_binding_flow(std::move(n), limits); };
  EXPECT_EQ(run(flow), "飞书授权超时，请重试");
  const auto started = pids();
  // Two starts: the sign-in request, which ended by itself, and the hanging completion, which is
  // the last entry.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(alive(started.back()));
}

TEST_F(LarkCliFlowTest, CancellingAHangingSetUpKillsIt) {
  Steps steps;
  steps.init = "echo 'open https://open.feishu.test/setup'; sleep 300";
  install(steps);
  bool cancelled = false;
  tavrel::testing::run_loop(
      [&]() -> awaitable<void> {
        lark::Notify notify = [this](const Json& p) { seen.push_back(p); };
        // Spawned rather than awaited, so this coroutine stays free to watch the notices and
        // cancel in the middle of the set-up.
        auto flow = co_await tavrel::spawn(lark::run_binding_flow(std::move(notify)));
        // The address is shown while the program still runs.
        for (int i = 0; i < 200 && seen.size() < 3; ++i) co_await tavrel::sleep_for(20ms);
        // Reached once three notices are in (two progress texts and the address) or after 200
        // polls of 20 ms, about 4 seconds, which stays within the 10-second limit of the loop.
        flow.cancel();
        try {
          // Waiting after the cancel lets the flow finish unwinding before the pid is checked; the
          // cancellation surfaces here as an exception.
          co_await flow.wait();
        } catch (const tavrel::Cancelled&) {
          cancelled = true;
        }
      },
      10s);
  EXPECT_TRUE(cancelled);
  // Exactly three also shows that no notice followed the cancellation, and it guards the index
  // below.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2]["stage"], "config");
  const auto started = pids();
  // A single start means the sign-in was never requested.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_FALSE(alive(started[0]));
}

TEST_F(LarkCliFlowTest, ScopeAuthorisationAsksForTheTrimmedScopes) {
  install(Steps{});  // no program configuration: scope authorisation never runs the set-up
  // One scope has spaces to trim and one is empty and must vanish, both from the command line and
  // from the "scopes" list in the final notice.
  std::vector<std::string> scopes{" im:message ", "", "calendar:read"};
  auto flow = [scopes](lark::Notify n) { return lark::run_scope_authorization_flow(scopes, std::move(n)); };
  EXPECT_EQ(run(flow), "");
  const std::vector<std::string> expected{
      R"({"type": "feishu_progress", "message": "正在准备飞书补授权"})",
      R"({"type": "feishu_progress", "message": "请使用飞书扫码完成补授权"})",
      R"({"type": "feishu_qrcode", "url": "https://accounts.feishu.test/verify?c=42", "stage": "scope"})",
      R"({"type": "feishu_progress", "message": "请确认飞书补授权（可能自动完成）"})",
      R"({"type": "feishu_scope_authorized", "message": "飞书补授权成功", "scopes": ["im:message", "calendar:read"], "user_name": "Ada"})",
  };
  EXPECT_EQ(seen_dumps(), expected);
  const std::vector<std::string> asked{"auth login --recommend --no-wait --scope im:message calendar:read",
                                       "auth login --device-code dc-42", "auth status --verify"};
  EXPECT_EQ(calls(), asked);
}

TEST_F(LarkCliFlowTest, ScopeAuthorisationFailures) {
  {
    SCOPED_TRACE("only blank scopes: nothing is started");
    // Installed although it must not run: the empty call log then proves that the flow stopped
    // before starting the program.
    install(Steps{});
    std::vector<std::string> blank{" ", "", "\t"};
    auto flow = [blank](lark::Notify n) { return lark::run_scope_authorization_flow(blank, std::move(n)); };
    EXPECT_EQ(run(flow), "补授权失败：缺少 scopes 参数");
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(calls().empty());
  }
  {
    SCOPED_TRACE("not bound afterwards");
    Steps steps;
    // Exits with success but leaves no marker, so the status step answers "bot" and unverified.
    // The block above started nothing, so no marker can remain from it.
    steps.device = "exit 0";
    install(steps);
    std::vector<std::string> scopes{"im:message"};
    auto flow = [scopes](lark::Notify n) { return lark::run_scope_authorization_flow(scopes, std::move(n)); };
    EXPECT_EQ(run(flow), "补授权完成，但状态校验失败");
  }
}

}  // namespace
