#pragma once

// The back end's side of the mobile relay: after a login the channel keeps one outgoing WebSocket
// connection to the relay service, which passes frames between this back end and the user's phone.
// Messages from the phone enter the main channel as the chat "mobile"; replies, permission
// questions and tool progress of the main channel go back out. The connection runs on the channels'
// reconnecting loop: a dropped or refused connection is tried again every 5 seconds, never sooner,
// and while the relay stays unreachable its error is logged once, then once every 10 minutes. The login token travels only in the connection's
// address: no log line, window or file sees it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/channels/long_connection.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel {
class TaskGroup;
}
namespace tavrel::bus {
struct OutboundMessage;
struct ToolProgressEvent;
}  // namespace tavrel::bus
namespace tavrel::net {
class WebSocketClient;
}

namespace tavrel::channels::web {

using json::Json;

class WebChannel;

struct RelayTimings {
  std::chrono::milliseconds reconnect_delay{std::chrono::seconds(5)};
  // Name resolution, TCP, TLS and upgrade together: a relay that accepts and never answers is
  // given up on after this.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Keep-alive: a ping after 30 s of quiet, the connection dropped when nothing answers within
  // another 10 s.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(40)};
  std::size_t max_message_size = 10485760;
};

// The endpoint as it may be logged: without query, fragment or user information.
std::string relay_endpoint_for_log(std::string_view endpoint);
// The address the relay is opened with: the endpoint with the token and "source=backend" in its
// query (the token percent-encoded).
std::string relay_address(std::string_view endpoint, std::string_view token);

class Relay : private FramedConnection<TextCodec> {
 public:
  Relay(WebChannel& channel, std::string endpoint, RelayTimings timings = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // (Re)opens the relay with this login token. A login with the token the running connection
  // already uses keeps that connection.
  awaitable<void> _connect_relay(std::string token);
  // Closes the connection and ends the connection task.
  awaitable<void> _disconnect_relay();
  // "logout": phone messages carry no login token from now on; the connection stays.
  void clear_token() { token_.reset(); }

  // Sends one payload when connected; dropped otherwise (never queued while down).
  void _relay_send(const Json& payload);
  // The main channel's deliveries, passed on to the phone.
  void forward_outbound(const bus::OutboundMessage& msg);
  void forward_progress(const bus::ToolProgressEvent& event);

  bool connected() const { return FramedConnection::connected() && !broken_; }
  bool has_token() const { return token_.has_value(); }

 private:
  awaitable<void> _run();
  // The reconnecting loop's side.
  awaitable<std::string> open_address() override;
  awaitable<void> on_open() override;
  awaitable<FrameOutcome> on_frame(std::string text) override;
  bool on_lost(int close_code) override;
  void log_connected() override;
  void log_failure(const ConnectionFailure& failure) override;
  awaitable<void> _handle_frame(net::WebSocketClient& ws, const std::string& text);
  awaitable<void> _on_mobile_message(const Json& data);
  void _on_permission_response(const Json& data);

  WebChannel& channel_;
  std::string endpoint_;
  std::string endpoint_for_log_;
  RelayTimings timings_;
  std::optional<std::string> token_;       // the relay token: the login it was opened with
  std::optional<std::string> task_token_;  // the token the running task connects with
  bool broken_ = false;  // a send failed on the current connection; the loop replaces it
  std::unique_ptr<TaskGroup> task_;
  uint64_t generation_ = 0;
  std::string address_;  // of the running task (holds the token: never logged)
  net::LogLimiter invalid_json_log_;
  net::LogLimiter error_log_;
};

}  // namespace tavrel::channels::web
