// An MCP server run as our child: one JSON-RPC message per line on its standard input and output,
// free-form logging on its standard error. The child runs in a process group of its own, so that
// stopping it also stops whatever it started (npx starts node, which may start more).

#include <fcntl.h>
#include <unistd.h>

#include <deque>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "tavrel/agent/mcp/transport.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel::agent::mcp {
namespace {

// What may wait for the child to read it; a server that stops reading its input is cut off.
constexpr size_t kMaxQueuedBytes = size_t{16} << 20;
// One stderr line in the log is cut to this many characters.
constexpr size_t kMaxLogLineChars = 500;

class StdioTransport final : public Transport {
 public:
  StdioTransport(std::string server, const config::McpServerConfig& cfg, std::filesystem::path base_dir)
      : server_(std::move(server)), cfg_(cfg), base_dir_(std::move(base_dir)) {}

  ~StdioTransport() override {
    if (stdin_) {
      boost::system::error_code ec;
      stdin_->close(ec);
    }
  }

  std::string kind() const override { return "stdio"; }

  awaitable<void> open(MessageHandler on_message) override {
    on_message_ = std::move(on_message);
    const auto ex = co_await asio::this_coro::executor;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw TransportError(std::string("cannot create a pipe: ") + std::strerror(errno));
    ProcessOptions options;
    if (!cfg_.cwd.empty()) options.cwd = base_dir_ / fs::expand_user(cfg_.cwd);
    options.env = cfg_.env;
    options.capture = true;
    options.new_process_group = true;
    options.die_with_parent = true;
    // Our pipe becomes its standard input (in place of /dev/null) and stays open for the session.
    options.extra_fds = {{fds[0], 0}};
    options.out_limit = CaptureLimit{0, 0};
    std::vector<std::string> argv{cfg_.command};
    argv.insert(argv.end(), cfg_.args.begin(), cfg_.args.end());
    try {
      child_ = ChildProcess::start(ex, argv, options);
    } catch (const std::exception& e) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw TransportError(fmt::format("cannot start {}: {}", cfg_.command, e.what()));
    }
    ::close(fds[0]);
    stdin_.emplace(ex, fds[1]);
    tasks_.emplace(ex, "mcp " + server_);
    tasks_->spawn(write_loop(), "mcp writer " + server_);
    tasks_->spawn(drain_stderr(), "mcp stderr " + server_);
    log::info("[mcp:{}] started {} (pid {})", server_, cfg_.command, child_.pid());
  }

  awaitable<void> send(Json message) override {
    send_later(std::move(message));
    if (broken_) throw TransportError(broken_reason_);
    co_return;
  }

  void send_later(Json message) override {
    if (broken_) return;
    std::string line = json::dumps(message);  // compact, so never a newline inside
    line += '\n';
    if (queued_bytes_ + line.size() > kMaxQueuedBytes) {
      fail("the server stopped reading its input");
      return;
    }
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    wake_writer_.notify_one();
  }

  awaitable<std::string> run() override {
    // Lines are split here; a line may come in many pieces, and a piece may hold many lines.
    std::string buffer;
    std::string reason;
    net::LogLimiter garbage_log(std::chrono::seconds(5), 3);
    try {
      for (;;) {
        const size_t scanned = buffer.size();
        const bool more = co_await child_.read_some(ChildProcess::Stream::out, buffer);
        size_t start = 0;
        for (size_t nl = buffer.find('\n', scanned); nl != std::string::npos; nl = buffer.find('\n', start)) {
          std::string_view line(buffer.data() + start, nl - start);
          start = nl + 1;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
          auto parsed = json::try_parse(text::sanitize_utf8(line));
          if (!parsed || !parsed->is_object()) {
            // The protocol leaves stdout to the messages; anything else is dropped and noted.
            if (auto held = garbage_log.admit())
              log::warning("[mcp:{}] ignoring a line on stdout that is not a JSON-RPC message: {}{}", server_,
                           text::prefix(text::sanitize_utf8(line), 120), net::LogLimiter::note(*held));
            continue;
          }
          if (on_message_) on_message_(std::move(*parsed));
        }
        buffer.erase(0, start);
        if (buffer.size() > kMaxMessageBytes) {
          reason = fmt::format("sent a message larger than {} bytes", kMaxMessageBytes);
          break;
        }
        if (!more) break;
        if (broken_) {
          reason = broken_reason_;
          break;
        }
      }
    } catch (const Cancelled&) {
      throw;
    }
    if (garbage_log.pending() > 0)
      log::warning("[mcp:{}] {} more lines on stdout were not JSON-RPC messages", server_, garbage_log.pending());
    if (reason.empty() && broken_) reason = broken_reason_;
    if (!reason.empty()) {
      child_.kill();
    }
    const auto code = co_await child_.wait_until(Clock::now() + std::chrono::seconds(2));
    if (!code) child_.kill();
    int exit_code = -9;
    if (code) {
      exit_code = *code;
    } else {
      exit_code = co_await child_.wait();
    }
    if (reason.empty()) {
      reason = exit_code < 0 ? fmt::format("exited on signal {}", -exit_code) : fmt::format("exited with code {}", exit_code);
    }
    child_.kill_leftovers();
    co_return reason;
  }

  awaitable<void> close(Clock::time_point deadline) override {
    if (!child_.valid()) co_return;
    // Closing its input asks a well-behaved server to end; a moment later it is killed.
    if (stdin_) {
      boost::system::error_code ec;
      stdin_->close(ec);
    }
    broken_ = true;
    if (broken_reason_.empty()) broken_reason_ = "the connection was closed";
    const auto grace = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    auto code = co_await child_.wait_until(grace);
    if (!code) {
      child_.kill();
      co_await child_.wait_until(deadline);
    }
    child_.kill_leftovers();
    if (tasks_) co_await tasks_->cancel_and_join(deadline);
  }

 private:
  void fail(std::string reason) {
    if (broken_) return;
    broken_ = true;
    broken_reason_ = std::move(reason);
    log::warning("[mcp:{}] {}", server_, broken_reason_);
    // Ends the read loop: the session sees the connection end and the server restarts.
    child_.kill();
  }

  awaitable<void> write_loop() {
    for (;;) {
      while (queue_.empty()) co_await wake_writer_.wait();
      co_await throw_if_cancelled();
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      auto [ec, n] = co_await asio::async_write(*stdin_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      queued_bytes_ -= line.size();
      if (ec == asio::error::operation_aborted) throw Cancelled();
      if (ec) {
        fail("cannot write to the server: " + ec.message());
        co_return;
      }
    }
  }

  awaitable<void> drain_stderr() {
    net::LogLimiter limiter(std::chrono::seconds(1), 20);
    std::string buffer;
    for (;;) {
      const bool more = co_await child_.read_some(ChildProcess::Stream::err, buffer);
      size_t start = 0;
      for (size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n', start)) {
        log_line(std::string_view(buffer).substr(start, nl - start), limiter);
        start = nl + 1;
      }
      buffer.erase(0, start);
      // A line without end is logged in pieces rather than kept.
      if (buffer.size() > 4096 || (!more && !buffer.empty())) {
        log_line(buffer, limiter);
        buffer.clear();
      }
      if (!more) break;
    }
    if (limiter.pending() > 0)
      log::info("[mcp:{}] {} more lines of standard error were left out of the log", server_, limiter.pending());
  }

  void log_line(std::string_view line, net::LogLimiter& limiter) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) return;
    if (auto held = limiter.admit())
      log::info("[mcp:{}] {}{}", server_, text::prefix(text::sanitize_utf8(line), kMaxLogLineChars),
                net::LogLimiter::note(*held));
  }

  std::string server_;
  config::McpServerConfig cfg_;
  std::filesystem::path base_dir_;
  MessageHandler on_message_;
  ChildProcess child_;
  std::optional<asio::posix::stream_descriptor> stdin_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  Notifier wake_writer_;
  bool broken_ = false;
  std::string broken_reason_;
  std::optional<TaskGroup> tasks_;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(std::string server, const config::McpServerConfig& cfg,
                                                const std::filesystem::path& base_dir) {
  return std::make_unique<StdioTransport>(std::move(server), cfg, base_dir);
}

}  // namespace tavrel::agent::mcp
