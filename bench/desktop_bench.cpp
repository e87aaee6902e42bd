// The desktop channel's own latency, in process: the whole gateway (agent loop, channel manager,
// WebSocket server) runs on its loop thread with a model that answers at once; desktop windows are
// plain Beast clients on 127.0.0.1 in the benchmark thread.
//
//  - BM_MessageFrameToReply: from writing a "message" frame to reading the reply frame, on a
//    conversation of 100 stored messages (reset before each iteration).
//  - BM_ProgressToTenWindows: from publishing one tool-progress event to the moment the last of
//    10 open windows has read its frame.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/cli/gateway_command.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using json::Json;
namespace stdfs = std::filesystem;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

class InstantProvider : public providers::LLMProvider {
 public:
  awaitable<providers::LLMResponse> chat(Json, providers::ChatOptions) override {
    providers::LLMResponse r;
    r.content = "好的，已经记下了。";
    r.usage["total_tokens"] = 3000;
    co_return r;
  }
  std::string get_default_model() const override { return "instant"; }
};

int free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A gateway on its own thread, with a private HOME.
class RunningGateway {
 public:
  RunningGateway() {
    setenv("TAVREL_RESOURCES_DIR", (home.path / "resources").c_str(), 1);
    setenv("TAVREL_RESOURCES_BASE_URL", "http://127.0.0.1:9/resources", 1);
    // The login opens the mobile relay: nothing listens there.
    setenv("TAVREL_RELAY_URL", "ws://127.0.0.1:9/ws", 1);
    config::reload_settings();
    config::Config cfg;
    port = free_port();
    cfg.channels.get<tavrel::channels::web::WebConfig>().port = port;
    cfg.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
    cfg.agents.defaults.heartbeat.enabled = false;
    stdfs::create_directories(cfg.workspace_path());
    gateway = std::make_unique<cli::Gateway>(cfg, std::make_shared<InstantProvider>());
    serve = [this]() -> awaitable<void> { co_await gateway->serve(); };
    thread = std::thread([this] {
      asio::co_spawn(io, serve(), asio::detached);
      io.run();
    });
    // Wait until the server accepts.
    for (int i = 0; i < 200; ++i) {
      try {
        asio::io_context probe;
        tcp::socket s(probe);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::abort();
  }
  ~RunningGateway() {
    io.stop();
    thread.join();
    gateway.reset();
  }

  // Runs `fn` on the gateway's loop and waits for it.
  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  bench::BenchHome home{log::Level::error};
  int port = 0;
  asio::io_context io;
  std::unique_ptr<cli::Gateway> gateway;
  std::function<awaitable<void>()> serve;
  std::thread thread;
};

class Window {
 public:
  explicit Window(int port) : ws_(io_) {
    tcp::socket& s = ws_.next_layer();
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    s.set_option(tcp::no_delay(true));
    // The Host names the port, as a browser or the desktop application sends it.
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    read_until("connected");
  }
  void send(const Json& payload) { ws_.write(asio::buffer(json::dumps(payload))); }
  Json read() {
    beast::flat_buffer b;
    ws_.read(b);
    return Json::parse(beast::buffers_to_string(b.data()));
  }
  Json read_until(const std::string& type) {
    for (;;) {
      Json f = read();
      if (f.value("type", "") == type) return f;
    }
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
};

std::vector<Json> hundred_messages() {
  std::vector<Json> out;
  for (int i = 0; i < 100; ++i) {
    Json m = Json::object();
    m["role"] = i % 2 ? "assistant" : "user";
    m["content"] = "第" + std::to_string(i) + "条消息：今天的安排是写报告、开会和整理笔记。";
    m["timestamp"] = time::now_iso();
    out.push_back(m);
  }
  return out;
}

void BM_MessageFrameToReply(benchmark::State& state) {
  RunningGateway gw;
  Window w(gw.port);
  w.send(Json{{"type", "auth"}, {"token", "bench-token"}});
  const auto base = hundred_messages();
  for (auto _ : state) {
    state.PauseTiming();
    gw.on_loop([&] {
      auto session = gw.gateway->sessions->get_or_create("main:desktop");
      session->clear();
      session->append_messages(base);
    });
    state.ResumeTiming();
    w.send(Json{{"type", "message"}, {"content", "记一下：周五开会"}});
    Json reply = w.read_until("message");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_MessageFrameToReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProgressToTenWindows(benchmark::State& state) {
  RunningGateway gw;
  std::vector<std::unique_ptr<Window>> windows;
  for (int i = 0; i < 10; ++i) windows.push_back(std::make_unique<Window>(gw.port));
  for (auto _ : state) {
    gw.on_loop([&] {
      bus::ToolProgressEvent ev;
      ev.channel = "main";
      ev.chat_id = "desktop";
      ev.tool_name = "read_file";
      ev.status = "start";
      ev.content = "读取文件: notes.md";
      asio::co_spawn(gw.io, gw.gateway->bus.publish_progress(std::move(ev)), asio::detached);
    });
    for (auto& w : windows) benchmark::DoNotOptimize(w->read_until("tool_progress"));
  }
}
BENCHMARK(BM_ProgressToTenWindows)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
