#include "tavrel/channels/long_connection.hpp"

#include <exception>
#include <utility>

#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/websocket_client.hpp"

namespace tavrel::channels {

namespace {

constexpr auto kJoinTime = std::chrono::seconds(2);
constexpr auto kCloseTime = std::chrono::seconds(1);

double seconds_of(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

LongConnection::LongConnection(std::string tag, LongConnectionTimings timings)
    : tag_(std::move(tag)), timings_(timings), backoff_(timings.first_backoff, timings.max_backoff) {}

LongConnection::~LongConnection() = default;

awaitable<void> LongConnection::on_open() { co_return; }

bool LongConnection::on_lost(int) { return true; }

bool LongConnection::send_frame(const json::Json& frame) {
  if (!ws_) return false;
  return ws_->send(json::dumps(frame), false);
}

bool LongConnection::spawn_for_connection(awaitable<void> aw, std::string name) {
  if (!connection_tasks_) return false;
  return connection_tasks_->spawn(std::move(aw), std::move(name));
}

awaitable<void> LongConnection::run_connection() {
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    FrameOutcome outcome = FrameOutcome::reconnect_later;
    std::string failure;
    bool credential_refused = false;
    bool cancelled = false;
    bool accepted = false;
    int close_code = 0;
    Clock::time_point accepted_at{};
    proved_ = false;
    {
      net::WebSocketClient ws;
      TaskGroup connection_tasks(ex, tag_ + " connection");
      try {
        std::string address = co_await open_address();
        net::WebSocketOptions options;
        options.connect_timeout = timings_.connect_timeout;
        options.idle_timeout = timings_.idle_timeout;
        options.max_message_size = timings_.max_frame_bytes;
        co_await ws.connect(std::move(address), options);
        accepted = true;
        accepted_at = Clock::now();
        ++connections_;
        ws_ = &ws;
        connection_tasks_ = &connection_tasks;
        read_limit_ = std::chrono::milliseconds(0);
        log::info("{} Connected", tag_);
        co_await on_open();
        outcome = co_await _read_frames(ws);
      } catch (const Cancelled&) {
        cancelled = true;
      } catch (const CredentialError& e) {
        credential_refused = true;
        failure = e.what();
      } catch (const TimeoutError&) {
        failure = "no frame from the server in time";
      } catch (const std::exception& e) {
        failure = e.what();
      }
      ws_ = nullptr;
      connection_tasks_ = nullptr;
      if (!ws.is_open()) close_code = ws.close_code();
      if (cancelled) co_await reset_cancellation();
      co_await connection_tasks.cancel_and_join(Clock::now() + kJoinTime);
      if (accepted && ws.is_open()) {
        // A bounded close handshake: a server that does not answer it is simply cut off.
        try {
          co_await with_timeout(ws.close(), kCloseTime);
        } catch (const std::exception&) {
        }
      }
      co_await ws.drop();
    }
    if (cancelled) throw Cancelled();
    const bool lasted = accepted && Clock::now() - accepted_at >= STEADY_CONNECTION_TIME;
    if (proved_ && lasted) backoff_.reset();
    if (outcome == FrameOutcome::reconnect_now && !lasted) outcome = FrameOutcome::reconnect_later;

    if (credential_refused) {
      log::error("{}", failure);  // the session names the platform and what to check
    } else if (!failure.empty()) {
      log::warning("{} Connection {}: {}", tag_, accepted ? "lost" : "failed", failure);
    }
    if (!failure.empty() && !on_lost(close_code)) outcome = FrameOutcome::stop;
    if (outcome == FrameOutcome::stop) {
      log::info("{} Not reconnecting", tag_);
      co_return;
    }
    if (outcome == FrameOutcome::reconnect_now) {
      log::info("{} Reconnecting", tag_);
      continue;
    }
    const auto wait = backoff_.next();
    log::info("{} Reconnecting in {:.1f}s", tag_, seconds_of(wait));
    co_await sleep_for(wait);
  }
}

awaitable<FrameOutcome> LongConnection::_read_frames(net::WebSocketClient& ws) {
  bool first = true;
  for (;;) {
    const std::chrono::milliseconds limit = first ? timings_.first_frame_timeout : read_limit_;
    first = false;
    net::WebSocketMessage message;
    if (limit.count() > 0) {
      message = co_await with_timeout(ws.receive(), limit);
    } else {
      message = co_await ws.receive();
    }
    std::optional<json::Json> parsed;
    if (!message.binary) parsed = json::try_parse(text::sanitize_utf8(message.data));
    if (!parsed || !parsed->is_object()) {
      if (auto held = bad_frame_log_.admit())
        log::warning("{} Skipped a frame that is not a JSON object ({} bytes): {}{}", tag_, message.data.size(),
                     text::prefix(text::sanitize_utf8(message.data), 80), net::LogLimiter::note(*held));
      continue;
    }
    FrameOutcome outcome = FrameOutcome::keep;
    std::string failure;
    try {
      outcome = co_await on_frame(std::move(*parsed));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      if (auto held = frame_error_log_.admit())
        log::warning("{} Skipped a frame: {}{}", tag_, failure, net::LogLimiter::note(*held));
    }
    if (outcome != FrameOutcome::keep) co_return outcome;
  }
}

}  // namespace tavrel::channels
