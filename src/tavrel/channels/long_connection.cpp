#include "tavrel/channels/long_connection.hpp"

#include <exception>
#include <utility>

#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels {

namespace {

constexpr auto kJoinTime = std::chrono::seconds(2);
constexpr auto kCloseTime = std::chrono::seconds(1);

double seconds_of(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

ReconnectingConnection::ReconnectingConnection(std::string tag, LongConnectionTimings timings)
    : tag_(std::move(tag)),
      timings_(timings),
      backoff_(timings.first_backoff, timings.max_backoff),
      failure_log_(timings.failure_log_interval,
                   timings.clock ? timings.clock : FailureLog::Now([] { return Clock::now(); })) {}

ReconnectingConnection::~ReconnectingConnection() = default;

awaitable<void> ReconnectingConnection::on_open() { co_return; }

bool ReconnectingConnection::on_lost(int) { return true; }

void ReconnectingConnection::log_connected() { log::info("{} Connected", tag_); }

void ReconnectingConnection::log_failure(const ConnectionFailure& f) {
  if (f.credential) {
    log::error("{}{}", f.text, f.note);  // the session names the platform and what to check
  } else {
    log::warning("{} Connection {}: {}{}", tag_, f.accepted ? "lost" : "failed", f.text, f.note);
  }
  log::info("{} Reconnecting in {:.1f}s", tag_, seconds_of(f.wait));
}

bool ReconnectingConnection::send_message(std::string data, bool binary) {
  if (!ws_) return false;
  return ws_->send(std::move(data), binary);
}

bool ReconnectingConnection::spawn_for_connection(awaitable<void> aw, std::string name) {
  if (!connection_tasks_) return false;
  return connection_tasks_->spawn(std::move(aw), std::move(name));
}

awaitable<void> ReconnectingConnection::run_connection() {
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
        failure_log_.connected();
        ws_ = &ws;
        connection_tasks_ = &connection_tasks;
        read_limit_ = std::chrono::milliseconds(0);
        log_connected();
        co_await on_open();
        outcome = co_await _read_messages(ws);
      } catch (const Cancelled&) {
        cancelled = true;
      } catch (const CredentialError& e) {
        credential_refused = true;
        failure = e.what();
      } catch (const TimeoutError&) {
        failure = "no frame from the server in time";
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "connection ended";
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

    if (!failure.empty() && !on_lost(close_code)) outcome = FrameOutcome::stop;
    if (outcome == FrameOutcome::stop) {
      if (!failure.empty()) log_failure({accepted, credential_refused, failure, {}, ""});
      log::info("{} Not reconnecting", tag_);
      co_return;
    }
    if (outcome == FrameOutcome::reconnect_now) {
      log::info("{} Reconnecting", tag_);
      continue;
    }
    const auto wait = timings_.fixed_wait ? *timings_.fixed_wait : backoff_.next();
    if (failure.empty()) {
      log::info("{} Reconnecting in {:.1f}s", tag_, seconds_of(wait));
    } else if (accepted) {
      // The end of a connection that was made is always told; the attempts after it are counted.
      log_failure({accepted, credential_refused, failure, wait, ""});
    } else if (auto note = failure_log_.failed()) {
      log_failure({accepted, credential_refused, failure, wait, *note});
    }
    co_await sleep_for(wait);
  }
}

awaitable<FrameOutcome> ReconnectingConnection::_read_messages(net::WebSocketClient& ws) {
  bool first = true;
  for (;;) {
    const std::chrono::milliseconds limit =
        first && timings_.first_frame_timeout.count() > 0 ? timings_.first_frame_timeout : read_limit_;
    first = false;
    net::WebSocketMessage message;
    if (limit.count() > 0) {
      message = co_await with_timeout(ws.receive(), limit);
    } else {
      message = co_await ws.receive();
    }
    const FrameOutcome outcome = co_await on_message(std::move(message));
    if (outcome != FrameOutcome::keep) co_return outcome;
  }
}

std::optional<json::Json> JsonCodec::decode(const net::WebSocketMessage& message) const {
  std::optional<json::Json> parsed;
  if (!message.binary) parsed = json::try_parse(text::sanitize_utf8(message.data));
  if (!parsed || !parsed->is_object())
    throw BadFrame("that is not a JSON object (" + std::to_string(message.data.size()) +
                   " bytes): " + text::prefix(text::sanitize_utf8(message.data), 80));
  return parsed;
}

std::optional<std::string> TextCodec::decode(const net::WebSocketMessage& message) const {
  if (message.binary) return std::nullopt;
  return message.data;
}

void log_bad_frame(const std::string& tag, net::LogLimiter& limiter, const std::string& why) {
  if (auto held = limiter.admit()) log::warning("{} Skipped a frame {}{}", tag, why, net::LogLimiter::note(*held));
}

void log_frame_error(const std::string& tag, net::LogLimiter& limiter, const std::string& failure) {
  if (auto held = limiter.admit()) log::warning("{} Skipped a frame: {}{}", tag, failure, net::LogLimiter::note(*held));
}

}  // namespace tavrel::channels
