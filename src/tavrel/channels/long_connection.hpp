#pragma once

// The one reconnecting-connection loop: a WebSocket that a channel opens itself and keeps open (the
// Feishu, DingTalk and QQ long connections, the mobile relay). Each user says how to obtain the
// address (tickets, tokens), what to do once connected and what each frame means; a frame codec
// says how the WebSocket's messages become frames (JSON objects, pbbp2, plain text).
//
// Bounds: the upgrade must complete within `connect_timeout`; a message larger than
// `max_frame_bytes` ends the connection (Beast cannot skip the rest of a message); the first frame
// may be required within `first_frame_timeout`, later ones within the read limit a session sets.
// Messages the codec refuses are logged (at most one line a second) and skipped. After a failure the
// next attempt waits 1 s, doubling to 60 s, with jitter (or a fixed wait); a session that has proved
// itself and stayed up resets the wait. A server that asks for a reconnect right after accepting
// gets the wait too, never a tight loop. The loss of a connection is logged; attempts that keep
// failing after it log their error once, then at most once every 10 minutes with a count, until one
// connects again.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "tavrel/channels/failure_log.hpp"
#include "tavrel/core/backoff.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/cancelled.hpp"
#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/websocket_client.hpp"

namespace tavrel {
class TaskGroup;
}

namespace tavrel::channels {

// A connection that stayed up this long (and was answered) was not refused in disguise: after it
// ends, the reconnect wait starts again from its shortest.
inline constexpr std::chrono::seconds STEADY_CONNECTION_TIME{10};

// The platform refused the channel's credentials: logged as an error (its text names the platform
// and what to check).
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A message the codec cannot read: skipped, its text logged.
class BadFrame : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LongConnectionTimings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Keep-alive: pings after half this quiet time; nothing at all for this long drops the connection.
  // 0: no WebSocket pings (the platform's own frames keep the connection alive).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // 0: the first frame has the session's read limit (none, unless set).
  std::chrono::milliseconds first_frame_timeout{0};
  std::size_t max_frame_bytes = std::size_t{4} << 20;
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
  // Set: every reconnect waits exactly this long (no doubling, no spread).
  std::optional<std::chrono::milliseconds> fixed_wait;
  // Between two failure lines of a connection that keeps failing, by `clock` (empty: the loop's).
  std::chrono::milliseconds failure_log_interval{FailureLog::DEFAULT_INTERVAL};
  FailureLog::Now clock;
};

// What the loop does after a frame.
enum class FrameOutcome {
  keep,             // go on reading
  reconnect_now,    // open a new one without waiting (when this one had stayed up; else as below)
  reconnect_later,  // close it and open a new one after the backoff wait
  stop,             // close it and do not reconnect
};

// One failed or lost connection, as it is reported.
struct ConnectionFailure {
  bool accepted = false;    // the upgrade had completed (the connection was lost, not refused)
  bool credential = false;  // a CredentialError
  std::string text;
  std::chrono::milliseconds wait{0};  // before the next attempt
  std::string note;                   // the failure count note ("" for the first in a row)
};

// The loop over raw WebSocket messages; FramedConnection puts a codec in front of it.
class ReconnectingConnection {
 public:
  // `tag` prefixes every log line ("[DingTalk]").
  ReconnectingConnection(std::string tag, LongConnectionTimings timings);
  virtual ~ReconnectingConnection();
  ReconnectingConnection(const ReconnectingConnection&) = delete;
  ReconnectingConnection& operator=(const ReconnectingConnection&) = delete;

  // Connects, reads and reconnects until cancelled or a session says stop. Never throws except
  // `Cancelled`.
  awaitable<void> run_connection();

  // Connections accepted so far.
  int connections() const { return connections_; }
  bool connected() const { return ws_ != nullptr; }

 protected:
  // The address of the next connection. Throw CredentialError when the credentials are refused,
  // anything else for other failures (both end this attempt).
  virtual awaitable<std::string> open_address() = 0;
  // After the upgrade, before the first frame.
  virtual awaitable<void> on_open();
  // One message of the connection.
  virtual awaitable<FrameOutcome> on_message(net::WebSocketMessage message) = 0;
  // After a connection ended by itself; `close_code` is the peer's close code, or 0. Return false to
  // stop reconnecting.
  virtual bool on_lost(int close_code);
  // Log lines of the loop; override to keep a platform's own wording.
  virtual void log_connected();
  virtual void log_failure(const ConnectionFailure& failure);

  // Queues a message on the current connection without waiting; false when there is none (or its
  // queue is full, which drops it).
  bool send_message(std::string data, bool binary);
  // The current connection, for a handler that must await its write (nullptr between connections).
  net::WebSocketClient* current_connection() const { return ws_; }
  // Starts a task that lives as long as the current connection (a heartbeat); false without one.
  bool spawn_for_connection(awaitable<void> aw, std::string name);
  // The platform accepted this session. When it ends after having stayed up a while, the reconnect
  // wait starts again from its shortest.
  void proved() { proved_ = true; }
  // Longest wait for the next frame on the current connection; 0 = no limit.
  void set_read_limit(std::chrono::milliseconds limit) { read_limit_ = limit; }
  // Failures in a row so far: 0 while connected or before the first attempt.
  std::size_t failures_in_row() const { return failure_log_.in_row(); }

  const std::string& tag() const { return tag_; }

 private:
  awaitable<FrameOutcome> _read_messages(net::WebSocketClient& ws);

  std::string tag_;
  LongConnectionTimings timings_;
  Backoff backoff_;
  FailureLog failure_log_;
  net::WebSocketClient* ws_ = nullptr;
  TaskGroup* connection_tasks_ = nullptr;
  std::chrono::milliseconds read_limit_{0};
  bool proved_ = false;
  int connections_ = 0;
};

// Frames of a codec over the loop. A codec has `Frame`, `decode(message) -> optional<Frame>`
// (nullopt: a message the codec ignores; throws BadFrame for one it cannot read) and
// `encode(frame) -> pair<data, binary>`.
template <class Codec>
class FramedConnection : public ReconnectingConnection {
 public:
  using Frame = typename Codec::Frame;

  FramedConnection(std::string tag, LongConnectionTimings timings, Codec codec = {})
      : ReconnectingConnection(std::move(tag), timings), codec_(std::move(codec)) {}

 protected:
  // One frame. An exception is logged (at most one line a second) and the frame skipped.
  virtual awaitable<FrameOutcome> on_frame(Frame frame) = 0;
  // A message the codec could not read; logs it by default.
  virtual void on_bad_frame(const std::string& why);

  bool send_frame(const Frame& frame) {
    auto [data, binary] = codec_.encode(frame);
    return send_message(std::move(data), binary);
  }

  Codec& codec() { return codec_; }

 private:
  awaitable<FrameOutcome> on_message(net::WebSocketMessage message) final;

  Codec codec_;
  net::LogLimiter bad_frame_log_;
  net::LogLimiter frame_error_log_;
};

// JSON objects in text messages (DingTalk, QQ).
struct JsonCodec {
  using Frame = json::Json;
  std::optional<Frame> decode(const net::WebSocketMessage& message) const;
  std::pair<std::string, bool> encode(const Frame& frame) const { return {json::dumps(frame), false}; }
};

// Text messages as they come (binary ones are ignored).
struct TextCodec {
  using Frame = std::string;
  std::optional<Frame> decode(const net::WebSocketMessage& message) const;
  std::pair<std::string, bool> encode(const Frame& frame) const { return {frame, false}; }
};

// Logs "{tag} Skipped a frame {why}"; the JSON codec's reasons read "that is not a JSON object ...".
void log_bad_frame(const std::string& tag, net::LogLimiter& limiter, const std::string& why);
// Logs "{tag} Skipped a frame: {failure}".
void log_frame_error(const std::string& tag, net::LogLimiter& limiter, const std::string& failure);

template <class Codec>
void FramedConnection<Codec>::on_bad_frame(const std::string& why) {
  log_bad_frame(tag(), bad_frame_log_, why);
}

template <class Codec>
awaitable<FrameOutcome> FramedConnection<Codec>::on_message(net::WebSocketMessage message) {
  std::optional<Frame> frame;
  std::string bad;
  try {
    frame = codec_.decode(message);
  } catch (const BadFrame& e) {
    bad = e.what();
  }
  if (!bad.empty()) on_bad_frame(bad);
  if (!frame) co_return FrameOutcome::keep;
  FrameOutcome outcome = FrameOutcome::keep;
  std::string failure;
  try {
    outcome = co_await on_frame(std::move(*frame));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log_frame_error(tag(), frame_error_log_, failure);
  co_return outcome;
}

// The JSON long connection of DingTalk and QQ.
using LongConnection = FramedConnection<JsonCodec>;

}  // namespace tavrel::channels
