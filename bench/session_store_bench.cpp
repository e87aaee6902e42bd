// The session store against its goals: the event-loop time that a turn costs on a long conversation,
// the memory of many cached conversations, and reading an evicted one back.
//
// Event-loop time is the CPU time of the thread that runs the loop (CLOCK_THREAD_CPUTIME_ID): the
// file work on the worker threads is not in it, waiting for them is not either.
//
//  - BM_StoreTurnLoopTime/N: the store's part of a turn on N stored messages: the session from the
//    cache, then the three saves of a turn (user message; assistant tool call and its result; answer).
//    Goal: under 5 ms at 50,000; no single save over 1 ms on the loop.
//  - BM_AgentTurnLoopTime/N: a whole agent turn (a model that answers at once: one tool call, then
//    the answer) on N stored messages; every request holds every stored message, and is made on
//    the worker threads. Goal: under 5 ms at 50,000 (loop_ms, and worst_turn_loop_ms for the first
//    turn on a session).
//  - BM_AgentTurnHttpLoopTime/N: the same through the real provider to a local service: the request
//    body is written on the worker threads too (request_MiB: its size). Same goals.
//  All three also report other_task_delay_p99_ms and _max_ms: how late a task that wants the loop every
//  millisecond (another window's reply) runs while the turns go on. Goal: under 5 ms at 50,000.
//  - BM_CachedConversationsMemory: 1,000 conversations of 200 messages, each read, extended and
//    saved as a turn does, held in the cache at once. Goal: under 64 MiB of heap.
//  - BM_EvictedReadBackLoopTime/N: reading back a conversation of N messages that left the cache.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/session/manager.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

size_t heap_bytes() { return mallinfo2().uordblks; }

// How late, in milliseconds, each run of the ticker below was.
struct Delays {
  std::vector<double> samples;
  void report(benchmark::State& state) {
    std::sort(samples.begin(), samples.end());
    state.counters["other_task_delay_p99_ms"] = samples.empty() ? 0 : samples[samples.size() * 99 / 100];
    state.counters["other_task_delay_max_ms"] = samples.empty() ? 0 : samples.back();
  }
};

// Runs `work` on a loop beside a task that wants to run every millisecond (as another window's
// frame would), recording how late that task ran each time.
template <class Work>
void run_beside_ticker(Work work, Delays& delays) {
  asio::io_context ctx;
  bool done = false;
  std::exception_ptr error;
  auto ticker = [&]() -> awaitable<void> {
    asio::steady_timer timer(ctx);
    while (!done) {
      const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      delays.samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
    }
  };
  asio::co_spawn(ctx, ticker(), asio::detached);
  asio::co_spawn(ctx, work(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

// A turn as the agent loop stores it: question, tool call, shortened result, answer.
void add_turn(std::vector<Json>& out, int n) {
  const std::string ts = time::now_iso();
  const std::string id = "call_" + std::to_string(n);
  out.push_back(Json{{"role", "user"}, {"content", "第" + std::to_string(n) + "个问题：please check the config file"}, {"timestamp", ts}});
  Json fn = {{"name", "read_file"}, {"arguments", "{\"path\": \"/home/user/project/settings-" + std::to_string(n) + ".json\"}"}};
  out.push_back(Json{{"role", "assistant"}, {"content", ""}, {"timestamp", ts},
                     {"tool_calls", Json::array({Json{{"id", id}, {"type", "function"}, {"function", fn}}})}});
  out.push_back(Json{{"role", "tool"}, {"tool_call_id", id}, {"name", "read_file"}, {"content", std::string(100, 'x') + "..."},
                     {"timestamp", ts}});
  out.push_back(Json{{"role", "assistant"}, {"content", "配置没有问题。The port, the host and the flags are fine."}, {"timestamp", ts}});
}

std::vector<Json> conversation(size_t count) {
  std::vector<Json> out;
  for (int n = 0; out.size() < count; ++n) add_turn(out, n);
  out.resize(count);
  return out;
}

// A model that answers at once. Like the real provider, it lets a worker free the request it was
// handed: on a long conversation that alone takes the loop milliseconds.
class InstantProvider : public providers::LLMProvider {
 public:
  awaitable<providers::LLMResponse> chat(Json messages, providers::ChatOptions) override {
    release_on_worker(std::move(messages));
    providers::LLMResponse r;
    if (calls_++ % 2 == 0) {
      providers::ToolCallRequest call;
      call.id = "call_" + std::to_string(calls_);
      call.name = "list_dir";
      call.arguments = Json{{"path", "."}};
      r.tool_calls.push_back(std::move(call));
      r.finish_reason = "tool_calls";
    } else {
      r.content = "好的，已经看过了。";
    }
    r.usage["total_tokens"] = 3000;
    co_return r;
  }
  std::string get_default_model() const override { return "instant"; }

 private:
  int calls_ = 0;
};

// A chat-completion service on 127.0.0.1 that answers as InstantProvider does (a tool call, then the
// answer), one connection at a time, each closed after its answer. It reads whole requests, so the
// client's sending counts as it would against a real service.
class InstantService {
 public:
  InstantService() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~InstantService() {
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  size_t largest_request() const { return largest_; }

 private:
  void serve() {
    while (!stopping_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[1 << 16];
    size_t header_end = std::string::npos, need = 0;
    while (header_end == std::string::npos || in.size() < need) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
        size_t length = 0;
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < header_end)
          length = std::stoul(in.substr(at + 16));
        need = header_end + 4 + length;
      }
    }
    largest_ = std::max(largest_.load(), need);
    Json message = {{"role", "assistant"}, {"content", "好的，已经看过了。"}};
    std::string finish = "stop";
    if (calls_++ % 2 == 0) {
      message["content"] = nullptr;
      message["tool_calls"] = Json::array({Json{{"id", "call_" + std::to_string(calls_)},
                                                {"type", "function"},
                                                {"function", {{"name", "list_dir"}, {"arguments", "{\"path\": \".\"}"}}}}});
      finish = "tool_calls";
    }
    const std::string body =
        json::dumps(Json{{"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                         {"usage", {{"total_tokens", 3000}}}});
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(c, out.data() + sent, out.size() - sent);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> largest_{0};
  int calls_ = 0;
  std::thread thread_;
};

}  // namespace

static void BM_StoreTurnLoopTime(benchmark::State& state) {
  bench::BenchHome home;
  SessionManager manager(home.path / "ws", size_t{1} << 30);
  {
    auto s = manager.get_or_create("main:desktop");
    s->append_messages(conversation(static_cast<size_t>(state.range(0))));
    manager.save(s);
  }
  std::vector<Json> turn;
  add_turn(turn, 1);
  double loop_ms = 0, worst_save_ms = 0;
  Delays delays;
  for (auto _ : state) {
    auto work = [&]() -> awaitable<void> {
      double t = thread_cpu_ms();
      auto s = co_await manager.async_get_or_create("main:desktop");
      auto save = [&](size_t from, size_t to) -> awaitable<void> {
        for (size_t i = from; i < to; ++i) s->append_message(turn[i]);
        s->updated_at = time::SysClock::now();
        const double start = thread_cpu_ms();
        co_await manager.async_save(s);
        worst_save_ms = std::max(worst_save_ms, thread_cpu_ms() - start);
      };
      co_await save(0, 1);
      co_await save(1, 3);
      co_await save(3, 4);
      loop_ms += thread_cpu_ms() - t;
    };
    run_beside_ticker(work, delays);
  }
  state.counters["loop_ms"] = benchmark::Counter(loop_ms, benchmark::Counter::kAvgIterations);
  state.counters["loop_goal_ms"] = 5;
  state.counters["worst_save_loop_ms"] = worst_save_ms;
  state.counters["save_goal_ms"] = 1;
  delays.report(state);
}
BENCHMARK(BM_StoreTurnLoopTime)->Arg(200)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A whole turn on N stored messages; `http`: through the real provider to InstantService.
static void agent_turns(benchmark::State& state, bool http) {
  bench::BenchHome home;
  const stdfs::path workspace = home.path / "workspace";
  stdfs::create_directories(workspace);
  bus::MessageBus bus;
  std::optional<InstantService> service;
  std::shared_ptr<providers::LLMProvider> provider;
  if (http) {
    service.emplace();
    provider = std::make_shared<providers::CompletionProvider>(
        Json{{"api_base", service->url()}, {"api_key", "sk-bench"}, {"model", "openai/instant"}});
  } else {
    provider = std::make_shared<InstantProvider>();
  }
  agent::AgentLoop loop(bus, provider, workspace, agent::AgentLoopOptions{});
  providers::set_auth_token("bench-token");
  {
    auto s = loop.sessions().get_or_create("cli:bench");
    s->append_messages(conversation(static_cast<size_t>(state.range(0))));
    loop.sessions().save(s);
  }
  auto turn = [&]() -> awaitable<void> {
    std::string answer = co_await loop.process_direct("看看目录", "cli:bench", "cli", "bench", false);
    benchmark::DoNotOptimize(answer);
  };
  double loop_ms = 0, worst_ms = 0;
  Delays delays;
  for (auto _ : state) {
    // The loop time of a turn alone (the ticker's own runs would count in it), then how late the
    // ticker runs beside another turn.
    const double t = thread_cpu_ms();
    run_sync(turn());
    loop_ms += thread_cpu_ms() - t;
    worst_ms = std::max(worst_ms, thread_cpu_ms() - t);
    run_beside_ticker(turn, delays);
    state.PauseTiming();
    while (bus.progress_size() > 0) run_sync(bus.consume_progress());
    state.ResumeTiming();
  }
  state.counters["loop_ms"] = benchmark::Counter(loop_ms, benchmark::Counter::kAvgIterations);
  state.counters["worst_turn_loop_ms"] = worst_ms;  // the first turn also cuts the session's lines into pieces
  state.counters["loop_goal_ms"] = 5;
  delays.report(state);
  state.counters["delay_goal_ms"] = 5;
  if (service) state.counters["request_MiB"] = static_cast<double>(service->largest_request()) / (1 << 20);
  providers::set_auth_token(std::nullopt);
}

static void BM_AgentTurnLoopTime(benchmark::State& state) { agent_turns(state, false); }
BENCHMARK(BM_AgentTurnLoopTime)->Arg(200)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_AgentTurnHttpLoopTime(benchmark::State& state) { agent_turns(state, true); }
BENCHMARK(BM_AgentTurnHttpLoopTime)->Arg(200)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The loop's part of building a request from a session of N messages: the first snapshot copies
// every line into shared pieces, later ones only what was added since.
static void BM_HistorySnapshot(benchmark::State& state) {
  Session s("main:desktop", conversation(static_cast<size_t>(state.range(0))));
  std::vector<Json> turn;
  add_turn(turn, 1);
  double first_ms = 0, later_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.drop_parsed();  // as a session left idle: its pieces go too
    state.ResumeTiming();
    double t = thread_cpu_ms();
    benchmark::DoNotOptimize(s.history_snapshot());
    first_ms += thread_cpu_ms() - t;
    s.append_messages(turn);
    t = thread_cpu_ms();
    benchmark::DoNotOptimize(s.history_snapshot());
    later_ms += thread_cpu_ms() - t;
    ++rounds;
  }
  state.counters["first_ms"] = first_ms / rounds;
  state.counters["later_ms"] = later_ms / rounds;
}
BENCHMARK(BM_HistorySnapshot)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(10);

static void BM_CachedConversationsMemory(benchmark::State& state) {
  bench::BenchHome home;
  const auto base = conversation(196);
  std::vector<Json> turn;
  add_turn(turn, 1);
  for (auto _ : state) {
    // Written first, as earlier runs of the gateway left them.
    {
      SessionManager writer(home.path / "ws", 0);
      for (int c = 0; c < 1000; ++c) {
        auto s = writer.get_or_create("weixin:user" + std::to_string(c));
        s->clear();
        s->append_messages(base);
        writer.save(s);
      }
    }
    malloc_trim(0);
    const size_t before = heap_bytes();
    auto manager = std::make_unique<SessionManager>(home.path / "ws");
    auto work = [&]() -> awaitable<void> {
      for (int c = 0; c < 1000; ++c) {
        auto s = co_await manager->async_get_or_create("weixin:user" + std::to_string(c));
        s->append_messages(turn);
        co_await manager->async_save(s);
      }
    };
    run_sync(work());
    const size_t after = heap_bytes();
    state.counters["heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
    state.counters["estimate_MiB"] = static_cast<double>(manager->cached_bytes()) / (1 << 20);
    state.counters["cached"] = static_cast<double>(manager->cached_sessions());
    state.counters["goal_MiB"] = 64;
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CachedConversationsMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_EvictedReadBackLoopTime(benchmark::State& state) {
  bench::BenchHome home;
  {
    SessionManager writer(home.path / "ws");
    auto s = writer.get_or_create("main:desktop");
    s->append_messages(conversation(static_cast<size_t>(state.range(0))));
    writer.save(s);
  }
  double loop_ms = 0;
  for (auto _ : state) {
    SessionManager manager(home.path / "ws");
    const double t = thread_cpu_ms();
    auto s = run_sync(manager.async_get_or_create("main:desktop"));
    loop_ms += thread_cpu_ms() - t;
    benchmark::DoNotOptimize(s->messages.size());
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.counters["loop_ms"] = benchmark::Counter(loop_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvictedReadBackLoopTime)->Arg(50000)->Unit(benchmark::kMillisecond);
