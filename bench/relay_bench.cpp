// A phone message's own cost, in process: the whole gateway (agent loop, channel manager, desktop
// channel with its relay connection) runs on its loop thread with a model that answers at once;
// the relay is a plain Beast WebSocket server on 127.0.0.1 in the benchmark thread (TLS costs the
// connection once, not each message).
//
//  - BM_PhoneMessageToRelayReply: from writing a "message" frame on the relay to reading the reply
//    frame there, on a mobile conversation of 100 stored messages (reset before each iteration):
//    the whole turn, session writes included.
//  - BM_PhoneMessageRelayPath: the same frame and reply through the channel alone, with an agent
//    that answers each inbound message at once without a session: the phone message's own cost.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/cli/gateway_command.hpp"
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

class InstantModel : public providers::LLMProvider {
 public:
  awaitable<providers::LLMResponse> chat(Json, providers::ChatOptions) override {
    providers::LLMResponse r;
    r.content = "好的，已经记下了。";
    r.usage["total_tokens"] = 3000;
    co_return r;
  }
  std::string get_default_model() const override { return "instant"; }
};

uint16_t listening_port(tcp::acceptor& a) { return a.local_endpoint().port(); }

class RelayBench {
 public:
  explicit RelayBench(bool whole_gateway) : acceptor_(relay_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), relay_(relay_io_) {
    setenv("TAVREL_RESOURCES_DIR", (home.path / "resources").c_str(), 1);
    setenv("TAVREL_RESOURCES_BASE_URL", "http://127.0.0.1:9/resources", 1);
    setenv("TAVREL_RELAY_URL", ("ws://127.0.0.1:" + std::to_string(listening_port(acceptor_)) + "/ws").c_str(), 1);
    config::reload_settings();
    {
      tcp::acceptor probe(relay_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port_ = probe.local_endpoint().port();
    }
    config::Config cfg;
    cfg.channels.get<tavrel::channels::web::WebConfig>().port = port_;
    cfg.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
    cfg.agents.defaults.heartbeat.enabled = false;
    stdfs::create_directories(cfg.workspace_path());
    if (whole_gateway) {
      gateway = std::make_unique<cli::Gateway>(cfg, std::make_shared<InstantModel>());
      serve_ = [this]() -> awaitable<void> { co_await gateway->serve(); };
    } else {
      sessions_ = std::make_unique<session::SessionManager>(cfg.workspace_path());
      channel_ = std::make_unique<channels::web::WebChannel>(cfg.channels.get<tavrel::channels::web::WebConfig>(), bus_, sessions_.get());
      serve_ = [this]() -> awaitable<void> {
        co_await channel_->start();
        for (;;) {
          bus::InboundMessage in = co_await bus_.consume_inbound();
          bus::OutboundMessage out;
          out.channel = "main";
          out.chat_id = in.chat_id;
          out.content = "好的，已经记下了。";
          co_await channel_->send(out);
        }
      };
    }
    thread_ = std::thread([this] {
      asio::co_spawn(io, serve_(), asio::detached);
      io.run();
    });
    // A desktop window logs in; the gateway then opens the relay.
    auto& window = window_;
    for (int i = 0;; ++i) {
      try {
        window.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        break;
      } catch (...) {
        if (i > 200) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    window.handshake("127.0.0.1:" + std::to_string(port_), "/");
    window.write(asio::buffer(json::dumps(Json{{"type", "auth"}, {"token", "bench-token"}})));
    acceptor_.accept(relay_.next_layer());
    relay_.next_layer().set_option(tcp::no_delay(true));
    relay_.accept();
    if (read().value("type", "") != "backend_online") std::abort();
  }
  ~RelayBench() {
    if (channel_) {
      // The channel closes its connections and its relay on the loop before the loop goes.
      std::promise<void> stopped;
      auto stop = [this, &stopped]() -> awaitable<void> {
        co_await channel_->stop();
        stopped.set_value();
      };
      asio::co_spawn(io, stop(), asio::detached);
      stopped.get_future().wait();
    }
    io.stop();
    thread_.join();
    gateway.reset();
  }

  template <class F>
  void on_loop(F fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void send(const Json& payload) { relay_.write(asio::buffer(json::dumps(payload))); }
  Json read() {
    beast::flat_buffer b;
    relay_.read(b);
    return Json::parse(beast::buffers_to_string(b.data()));
  }
  Json read_until(const std::string& type) {
    for (;;) {
      Json f = read();
      if (f.value("type", "") == type) return f;
    }
  }

  bench::BenchHome home{log::Level::error};
  std::unique_ptr<cli::Gateway> gateway;

 private:
  asio::io_context relay_io_;
  tcp::acceptor acceptor_;
  beast::websocket::stream<tcp::socket> relay_;
  beast::websocket::stream<tcp::socket> window_{relay_io_};
  uint16_t port_ = 0;
  bus::MessageBus bus_;
  std::unique_ptr<session::SessionManager> sessions_;
  std::unique_ptr<channels::web::WebChannel> channel_;
  std::function<awaitable<void>()> serve_;
  std::thread thread_;

 public:
  // Last: the coroutines it still holds go before the channel and the bus they refer to.
  asio::io_context io;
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

void BM_PhoneMessageToRelayReply(benchmark::State& state) {
  RelayBench rb(true);
  const auto base = hundred_messages();
  for (auto _ : state) {
    state.PauseTiming();
    rb.on_loop([&] {
      auto session = rb.gateway->sessions->get_or_create("main:mobile");
      session->clear();
      session->append_messages(base);
    });
    state.ResumeTiming();
    rb.send(Json{{"type", "message"}, {"content", "记一下：周五开会"}});
    Json reply = rb.read_until("message");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PhoneMessageToRelayReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PhoneMessageRelayPath(benchmark::State& state) {
  RelayBench rb(false);
  for (auto _ : state) {
    rb.send(Json{{"type", "message"}, {"content", "记一下：周五开会"}});
    Json reply = rb.read_until("message");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_PhoneMessageRelayPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
