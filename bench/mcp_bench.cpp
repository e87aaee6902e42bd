// What an MCP tool call costs on our side. Goal: under 2 ms on top of the server's own time.
//   BM_McpCallOverStdio   - a whole call of McpTool::execute against tests/fakes/fake_mcp.py (the
//                           server's own work there is a JSON parse and dump of a few bytes)
//   BM_McpClientOnly      - the same call against a server answering in memory: only our side
// Run: build/tavrel_bench --benchmark_filter=Mcp

#include <benchmark/benchmark.h>

#include "bench_home.hpp"
#include "tavrel/agent/mcp/server.hpp"
#include "tavrel/agent/mcp/session.hpp"
#include "tavrel/agent/mcp/tool_adapter.hpp"
#include "tavrel/core/task.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::agent::mcp;

// Found from this source file's path: the first parent_path() gives bench, the second the
// directory above it. If the compiler was given a relative path, the result depends on the working
// directory of the run.
const std::filesystem::path kFake = std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "fakes" / "fake_mcp.py";

// Takes both arguments by reference, so the caller must keep them alive until the coroutine ends;
// run_sync in BM_McpCallOverStdio does that by blocking.
awaitable<void> call_loop(benchmark::State& state, McpServer& server) {
  const auto ex = co_await asio::this_coro::executor;
  // run() has to make progress while this coroutine waits for answers, so it gets a task of its
  // own on the same executor.
  auto running = Task<void>::spawn(ex, server.run());
  const auto until = Clock::now() + std::chrono::seconds(20);
  // Waiting for the connection, for up to 20 seconds, happens before the state loop, so the
  // server's start is not measured.
  co_await server.wait_settled(until);
  if (!server.connected()) {
    state.SkipWithError(("server did not start: " + server.last_error()).c_str());
  } else {
    Json args = Json::object();
    args["text"] = "hello";
    for (auto _ : state) {
      // call_tool is given its arguments by move, so each iteration hands over a fresh copy and
      // `args` stays whole for the next. The copy is part of the measured cost.
      Json copy = args;
      std::string method = "echo";
      std::string out = co_await server.call_tool(std::move(method), std::move(copy));
      benchmark::DoNotOptimize(out);
    }
  }
  // Set before the cancel, so that the deadline is in place when run() begins to wind down. This
  // part also runs when the server did not connect.
  server.set_stop_deadline(Clock::now() + std::chrono::seconds(2));
  running.cancel();
  const auto stop_by = Clock::now() + std::chrono::seconds(3);
  // The server is a local of the caller and run() works on it, so the task is waited for before
  // returning. Three seconds leave one spare beyond the server's own stop deadline.
  co_await running.wait_until(stop_by);
}

void BM_McpCallOverStdio(benchmark::State& state) {
  bench::BenchHome home;
  config::McpServerConfig cfg;
  cfg.command = "/usr/bin/python3";
  cfg.args = {kFake.string()};
  // Declared after `home`, so it is destroyed first and its directory outlives it.
  McpServer server("bench", cfg, home.path, nullptr);
  run_sync(call_loop(state, server));
}
BENCHMARK(BM_McpCallOverStdio)->Unit(benchmark::kMicrosecond);

// Answers tools/call at once, as a server that takes no time would.
class InstantTransport final : public Transport {
 public:
  // Must come before any send: the answers go out through the handler stored here.
  awaitable<void> open(MessageHandler on_message) override {
    deliver_ = std::move(on_message);
    co_return;
  }
  // The answer is delivered inside this call, before send() completes, so the caller must be ready
  // for a reply before it sends.
  awaitable<void> send(Json message) override {
    send_later(std::move(message));
    co_return;
  }
  void send_later(Json message) override {
    // A JSON-RPC message without an id is a notification and gets no answer.
    if (!message.contains("id")) return;
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    // The id is echoed so that the session can match the answer to its request. The method is not
    // looked at: every request gets the same tool result, including those sent while the session
    // opens.
    answer["id"] = message["id"];
    Json result = Json::object();
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = "echo: hello";
    result["content"] = Json::array({item});
    answer["result"] = result;
    deliver_(std::move(answer));
  }
  // Stays suspended until close(). The flag is tested before each wait, so a close() that came
  // first ends it at once.
  awaitable<std::string> run() override {
    while (!closed_) co_await note_.wait();
    co_return "closed";
  }
  awaitable<void> close(Clock::time_point) override {
    // The flag is set before the wake-up, so that run() finds it true and leaves its loop.
    closed_ = true;
    note_.notify_all();
    co_return;
  }
  std::string kind() const override { return "memory"; }

 private:
  MessageHandler deliver_;
  Notifier note_;
  bool closed_ = false;
};

awaitable<void> client_loop(benchmark::State& state) {
  Session session("bench", std::make_unique<InstantTransport>());
  co_await session.open();
  Json args = Json::object();
  args["text"] = "hello";
  for (auto _ : state) {
    // Rebuilt each time because request() is given it by move; building it counts as client work.
    Json params = Json::object();
    params["name"] = "echo";
    params["arguments"] = args;
    std::string method = "tools/call";
    Json result = co_await session.request(std::move(method), std::move(params), std::chrono::seconds(5));
    ResultContext context{"bench", "echo", {}};
    // Turning the result into the text for the model is measured along with the request.
    std::string text = co_await render_result(std::move(result), std::move(context));
    benchmark::DoNotOptimize(text);
  }
  // A deadline of now is enough, since the transport's close() ignores it and has nothing to wait
  // for.
  co_await session.close(Clock::now());
}

void BM_McpClientOnly(benchmark::State& state) { run_sync(client_loop(state)); }
BENCHMARK(BM_McpClientOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
