// The cost of one "exec" and one "run_python" call as the agent loop pays it: the tool's own work,
// the child process or the interpreter run, and the hand-back to the event loop.
// Goals: exec of `true` under 5 ms; run_python of print(1), once the interpreter is up, under 5 ms.

#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "tavrel/agent/tools/python.hpp"
#include "tavrel/agent/tools/shell.hpp"

namespace {

using tavrel::agent::tools::Json;
using tavrel::agent::tools::Tool;

std::string call_once(boost::asio::io_context& ctx, Tool& tool, const Json& args) {
  std::optional<std::string> result;
  ctx.restart();
  const tavrel::agent::tools::TurnContext turn;  // outside any turn
  boost::asio::co_spawn(ctx, tool.execute(args, turn), [&](std::exception_ptr e, std::string r) {
    if (!e) result = std::move(r);
  });
  ctx.run();
  if (!result) throw std::runtime_error("the call failed");
  return *result;
}

void BM_ExecTrue(benchmark::State& state) {
  tavrel::agent::tools::ExecTool tool;
  boost::asio::io_context ctx;
  Json args = Json::object();
  args["command"] = "true";
  for (auto _ : state) benchmark::DoNotOptimize(call_once(ctx, tool, args));
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMillisecond);

void BM_RunPythonPrint(benchmark::State& state) {
  tavrel::agent::tools::RunPythonTool tool;
  boost::asio::io_context ctx;
  Json args = Json::object();
  args["code"] = "print(1)";
  // The first call starts the interpreter; that is paid once per process.
  if (call_once(ctx, tool, args) != "1\n") {
    state.SkipWithError("unexpected output");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(call_once(ctx, tool, args));
}
BENCHMARK(BM_RunPythonPrint)->Unit(benchmark::kMillisecond);

void BM_RunPythonFirstCall(benchmark::State& state) {
  // Only meaningful as the first Python call of the process: run this benchmark alone
  // (--benchmark_filter=FirstCall) to see what the lazy start costs.
  tavrel::agent::tools::RunPythonTool tool;
  boost::asio::io_context ctx;
  Json args = Json::object();
  args["code"] = "print(1)";
  for (auto _ : state) benchmark::DoNotOptimize(call_once(ctx, tool, args));
}
BENCHMARK(BM_RunPythonFirstCall)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
