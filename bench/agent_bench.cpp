// The agent loop's own cost per turn: a model that answers at once asks for one read_file call and
// then answers, on a session of 100 stored messages. What remains is the loop's work: the prompt
// built twice from the workspace and the session, the permission check, the tool, the progress
// events, and the three saves of the live file (user message, tool batch, answer).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/providers/auth.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Answers every other call with a read_file call and the rest with text, without waiting.
class InstantProvider : public providers::LLMProvider {
 public:
  explicit InstantProvider(std::string path) : path_(std::move(path)) {}
  awaitable<providers::LLMResponse> chat(Json, providers::ChatOptions) override {
    providers::LLMResponse r;
    if (calls_++ % 2 == 0) {
      providers::ToolCallRequest call;
      call.id = "call_" + std::to_string(calls_);
      call.name = "read_file";
      call.arguments = Json::object();
      call.arguments["path"] = path_;
      r.tool_calls.push_back(std::move(call));
      r.finish_reason = "tool_calls";
    } else {
      r.content = "笔记里写的是本周的计划：周三交报告，周五开会。";
    }
    r.usage["total_tokens"] = 3000;
    co_return r;
  }
  std::string get_default_model() const override { return "instant"; }

 private:
  std::string path_;
  int calls_ = 0;
};

// 100 messages of earlier turns: question, tool call, shortened result, answer.
std::vector<Json> earlier_turns(const std::string& path) {
  std::vector<Json> out;
  for (int t = 0; t < 25; ++t) {
    const std::string ts = time::now_iso();
    const std::string id = "old_" + std::to_string(t);
    out.push_back(Json{{"role", "user"}, {"content", "第" + std::to_string(t) + "个问题：帮我看看笔记里写了什么？"},
                       {"timestamp", ts}});
    Json fn = {{"name", "read_file"}, {"arguments", "{\"path\": \"" + path + "\"}"}};
    out.push_back(Json{{"role", "assistant"}, {"content", ""}, {"timestamp", ts},
                       {"tool_calls", Json::array({Json{{"id", id}, {"type", "function"}, {"function", fn}}})}});
    out.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "read_file"},
                       {"content", std::string(100, 'x') + "..."}, {"timestamp", ts}});
    out.push_back(Json{{"role", "assistant"}, {"content", "笔记里写的是本周的计划，一共三项，分别是……"}, {"timestamp", ts}});
  }
  return out;
}

void BM_AgentTurnWithOneToolCall(benchmark::State& state) {
  bench::BenchHome home;
  const stdfs::path workspace = home.path / "workspace";
  stdfs::create_directories(workspace);
  const std::string notes = (workspace / "notes.md").string();
  std::ofstream(notes) << std::string(2000, 'n');

  bus::MessageBus bus;
  agent::AgentLoop loop(bus, std::make_shared<InstantProvider>(notes), workspace, agent::AgentLoopOptions{});
  providers::set_auth_token("bench-token");
  const std::vector<Json> base = earlier_turns(notes);
  auto session = loop.sessions().get_or_create("cli:bench");

  // User and kernel time of the turns alone: the kernel part is mostly the fsync of each save.
  double user_us = 0, sys_us = 0;
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return std::pair<double, double>(us(u.ru_utime), us(u.ru_stime));
  };
  for (auto _ : state) {
    state.PauseTiming();
    session->clear();
    session->append_messages(base);
    while (bus.progress_size() > 0) run_sync(bus.consume_progress());
    const auto before = cpu();
    state.ResumeTiming();
    std::string answer = run_sync(loop.process_direct("帮我看看笔记", "cli:bench", "cli", "bench", false));
    benchmark::DoNotOptimize(answer);
    state.PauseTiming();
    const auto after = cpu();
    user_us += after.first - before.first;
    sys_us += after.second - before.second;
    state.ResumeTiming();
  }
  state.counters["user_us"] = benchmark::Counter(user_us, benchmark::Counter::kAvgIterations);
  state.counters["sys_us"] = benchmark::Counter(sys_us, benchmark::Counter::kAvgIterations);
  providers::set_auth_token(std::nullopt);
}
BENCHMARK(BM_AgentTurnWithOneToolCall)->Unit(benchmark::kMicrosecond);

}  // namespace
