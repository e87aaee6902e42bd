#pragma once

// A platform's long connection: JSON text frames over one WebSocket that the channel opens itself
// and keeps open. The loop here is shared by the channels that receive their messages this way;
// each one says how to obtain the address (tickets, tokens), what to do once connected and what
// each frame means.
//
// Bounds: the upgrade must complete within `connect_timeout`; a frame larger than `max_frame_bytes`
// ends the connection (Beast cannot skip the rest of a message); the first frame may be required
// within `first_frame_timeout`, later ones within the read limit a session sets. Frames that are not
// JSON objects are logged (at most one line a second) and skipped. After a failure the next attempt
// waits 1 s, doubling to 60 s, with jitter; a session that has proved itself and stayed up resets the
// wait. A server that asks for a reconnect right after accepting gets the wait too, never a tight loop.

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrel/core/backoff.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel {
class TaskGroup;
}
namespace tavrel::net {
class WebSocketClient;
}

namespace tavrel::channels {

// A connection that stayed up this long (and was answered) was not refused in disguise: after it
// ends, the reconnect wait starts again from its shortest.
inline constexpr std::chrono::seconds STEADY_CONNECTION_TIME{10};

// The platform refused the channel's credentials: logged as an error once per attempt.
class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LongConnectionTimings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Keep-alive: pings after half this quiet time; nothing at all for this long drops the connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // 0: the server may stay silent after the upgrade.
  std::chrono::milliseconds first_frame_timeout{0};
  std::size_t max_frame_bytes = std::size_t{4} << 20;
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(60)};
};

// What the loop does after a frame.
enum class FrameOutcome {
  keep,             // go on reading
  reconnect_now,    // open a new one without waiting (when this one had stayed up; else as below)
  reconnect_later,  // close it and open a new one after the backoff wait
  stop,             // close it and do not reconnect
};


class LongConnection {
 public:
  // `tag` prefixes every log line ("[DingTalk]").
  LongConnection(std::string tag, LongConnectionTimings timings);
  virtual ~LongConnection();
  LongConnection(const LongConnection&) = delete;
  LongConnection& operator=(const LongConnection&) = delete;

  // Connects, reads and reconnects until cancelled or a session says stop. Never throws except
  // `Cancelled`.
  awaitable<void> run_connection();

  // Connections accepted so far.
  int connections() const { return connections_; }

 protected:
  // The address of the next connection. Throw CredentialError when the credentials are refused,
  // anything else for other failures (both end this attempt).
  virtual awaitable<std::string> open_address() = 0;
  // After the upgrade, before the first frame.
  virtual awaitable<void> on_open();
  // One frame that parsed as a JSON object. An exception is logged and the frame skipped.
  virtual awaitable<FrameOutcome> on_frame(json::Json frame) = 0;
  // After a connection ended by itself; `close_code` is the peer's close code, or 0. Return false to
  // stop reconnecting.
  virtual bool on_lost(int close_code);

  // Queues a frame on the current connection without waiting; false when there is none (or its
  // queue is full, which drops it).
  bool send_frame(const json::Json& frame);
  // Starts a task that lives as long as the current connection (a heartbeat); false without one.
  bool spawn_for_connection(awaitable<void> aw, std::string name);
  // The platform accepted this session. When it ends after having stayed up a while, the reconnect
  // wait starts again from its shortest.
  void proved() { proved_ = true; }
  // Longest wait for the next frame on the current connection; 0 = no limit.
  void set_read_limit(std::chrono::milliseconds limit) { read_limit_ = limit; }

  const std::string& tag() const { return tag_; }

 private:
  awaitable<FrameOutcome> _read_frames(net::WebSocketClient& ws);

  std::string tag_;
  LongConnectionTimings timings_;
  Backoff backoff_;
  net::WebSocketClient* ws_ = nullptr;
  TaskGroup* connection_tasks_ = nullptr;
  std::chrono::milliseconds read_limit_{0};
  bool proved_ = false;
  int connections_ = 0;
  net::LogLimiter bad_frame_log_;
  net::LogLimiter frame_error_log_;
};

}  // namespace tavrel::channels
