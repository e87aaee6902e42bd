// What the kernel sandbox adds to the start of an "exec": the same command with the sandbox off,
// "workspace" and "strict", as the tool runs it (the policy prepared in the parent for every call,
// then applied in the child between fork and exec). Also the preparation alone (a cached ruleset
// checked against its directories), and a sandboxed run_python.
// Goal: the sandbox adds under 2 ms to an exec start (compare BM_ExecSandbox/off with the others).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_home.hpp"
#include "tavrel/agent/tools/python.hpp"
#include "tavrel/agent/tools/shell.hpp"
#include "tavrel/core/sandbox.hpp"

namespace {

using tavrel::agent::tools::Json;
namespace sandbox = tavrel::sandbox;

std::string run_call(boost::asio::io_context& ctx, tavrel::agent::tools::Tool& tool, const Json& args) {
  static const tavrel::agent::tools::TurnContext turn;  // outside any turn
  std::optional<std::string> result;
  ctx.restart();
  boost::asio::co_spawn(ctx, tool.execute(args, turn), [&](std::exception_ptr e, std::string r) {
    if (!e) result = std::move(r);
  });
  ctx.run();
  if (!result) throw std::runtime_error("the call failed");
  return *result;
}

// A home like a user's: a data directory with its workspace, keys, a few dot directories.
void populate(const std::filesystem::path& home) {
  for (const char* d : {".tavrel/workspace", ".tavrel/sessions", ".ssh", ".gnupg", ".config/chromium", ".config/git",
                        ".cache", ".local/share", "Documents", "Downloads", "projects"})
    std::filesystem::create_directories(home / d);
}

void BM_ExecSandbox(benchmark::State& state) {
  tavrel::bench::BenchHome home;
  populate(home.path);
  const auto mode = static_cast<sandbox::Mode>(state.range(0));
  state.SetLabel(std::string(sandbox::mode_name(mode)));
  if (mode != sandbox::Mode::off && !sandbox::support().landlock_files()) {
    state.SkipWithError("no Landlock on this kernel");
    return;
  }
  tavrel::agent::tools::ExecToolSettings s;
  s.working_dir = home.path / ".tavrel" / "workspace";
  s.sandbox = mode;
  tavrel::agent::tools::ExecTool tool(s);
  boost::asio::io_context ctx;
  Json args = Json::object();
  args["command"] = "true";
  if (run_call(ctx, tool, args) != "(no output)") {
    state.SkipWithError("unexpected output");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_call(ctx, tool, args));
}
BENCHMARK(BM_ExecSandbox)
    ->Arg(static_cast<int>(sandbox::Mode::off))
    ->Arg(static_cast<int>(sandbox::Mode::workspace))
    ->Arg(static_cast<int>(sandbox::Mode::strict))
    ->Unit(benchmark::kMicrosecond);

// A sandboxed run_python starts a child and an interpreter for every run (in process, the
// interpreter is started once): this is its price.
void BM_RunPythonSandboxed(benchmark::State& state) {
  tavrel::bench::BenchHome home;
  populate(home.path);
  tavrel::agent::tools::RunPythonToolSettings s;
  s.working_dir = home.path / ".tavrel" / "workspace";
  s.sandbox = sandbox::Mode::workspace;
  tavrel::agent::tools::RunPythonTool tool(s);
  boost::asio::io_context ctx;
  Json args = Json::object();
  args["code"] = "print(1)";
  if (run_call(ctx, tool, args) != "1\n") {
    state.SkipWithError("unexpected output");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_call(ctx, tool, args));
}
BENCHMARK(BM_RunPythonSandboxed)->Unit(benchmark::kMillisecond);

void BM_SandboxPrepare(benchmark::State& state) {
  tavrel::bench::BenchHome home;
  populate(home.path);
  if (!sandbox::support().landlock_files()) {
    state.SkipWithError("no Landlock on this kernel");
    return;
  }
  const sandbox::Policy policy =
      sandbox::policy_for(sandbox::Mode::workspace, home.path / ".tavrel" / "workspace", sandbox::Limits{});
  size_t rules = 0;
  for (auto _ : state) rules = sandbox::Prepared::prepare(policy)->rule_count();
  state.counters["rules"] = static_cast<double>(rules);
}
BENCHMARK(BM_SandboxPrepare)->Unit(benchmark::kMicrosecond);

}  // namespace
