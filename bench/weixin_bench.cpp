// WeChat channel costs. (1) A received 5 MB picture: AES-128-ECB decryption and saving it in the
// sender's media directory (goal: under 30 ms). (2) An idle long poll: the channel polls a local
// server that holds each poll for 2 s and then answers with no message; the process's CPU time
// over 6 s of polling is reported (goal: about nothing, since the channel only waits on the socket).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/channels/weixin/media.hpp"
#include "tavrel/channels/weixin/weixin_channel.hpp"
#include "tavrel/core/time.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using namespace tavrel::channels::weixin;
namespace stdfs = std::filesystem;

namespace {

void BM_DecryptAndSave5MB(benchmark::State& state) {
  bench::BenchHome home;
  const std::string key = "0123456789abcdef";
  std::string picture(5 << 20, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + (i >> 9));
  const std::string ciphertext = encrypt_aes_ecb(picture, key);
  const stdfs::path dir = sender_media_dir("bench@im.wechat");
  for (auto _ : state) {
    const std::string plain = decrypt_aes_ecb(ciphertext, key);
    const stdfs::path saved = save_media_file(dir, "image_" + std::to_string(time::now_ms()) + ".png", plain);
    state.PauseTiming();
    stdfs::remove(saved);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(picture.size()));
}
BENCHMARK(BM_DecryptAndSave5MB)->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A bare HTTP server on 127.0.0.1 that answers every request after holding it for `hold_ms`.
class HoldingServer {
 public:
  explicit HoldingServer(int hold_ms) : hold_ms_(hold_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int polls() const { return polls_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] {
        char buf[65536];
        while (!stop_) {
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
              ::close(c);
              return;
            }
            req.append(buf, static_cast<size_t>(n));
          }
          // Bodies here are small and arrive with the headers or just after.
          usleep(static_cast<useconds_t>(hold_ms_) * 1000);
          ++polls_;
          const std::string body = R"({"ret":0,"msgs":[],"get_updates_buf":"c"})";
          const std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
          if (::write(c, resp.data(), resp.size()) < 0) break;
        }
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  int port_ = 0;
  int hold_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  std::thread thread_;
};

void BM_IdleLongPollCpu(benchmark::State& state) {
  bench::BenchHome home;
  HoldingServer server(2000);
  for (auto _ : state) {
    tavrel::channels::weixin::WeixinConfig cfg;
    cfg.api_base_url = "http://127.0.0.1:" + std::to_string(server.port());
    cfg.bot_token = "bench-token";
    bus::MessageBus bus;
    WeixinChannel channel(cfg, bus);
    double cpu = 0;
    auto body = [&]() -> awaitable<void> {
      co_await channel.start();
      co_await sleep_for(std::chrono::milliseconds(500));  // connection set up
      const double before = cpu_seconds();
      co_await sleep_for(std::chrono::seconds(6));
      cpu = cpu_seconds() - before;
      co_await channel.stop();
    };
    run_sync(body());
    state.counters["cpu_ms_per_6s"] = cpu * 1000;
    state.counters["polls"] = server.polls();
  }
}
BENCHMARK(BM_IdleLongPollCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
