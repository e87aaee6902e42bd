#pragma once

// The state behind WebSocketClient and the seam between its stream-independent part
// (websocket_client.cpp: URL, queue, writer loop, time limits) and the two transports, plain and TLS
// (websocket_client_plain.cpp, websocket_client_tls.cpp), each in its own translation unit because
// Beast's WebSocket templates are costly to compile. Internal to net/; free of Beast.

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "tavrel/core/task_group.hpp"
#include "tavrel/net/websocket_client.hpp"

namespace tavrel::net {

struct WsTarget {
  bool tls = false;
  std::string host;         // for resolving, SNI and certificate checks (IPv6 without brackets)
  std::string port;
  std::string host_header;  // Host: value
  std::string resource;     // path and query
  bool host_is_ip = false;
};

struct WsClientState;

// One connection's stream. Every operation reports through the client's state (its `aborted`,
// `drop_reason` and close fields), which outlives them: the client joins its tasks before it goes.
// At most one read and one write run at a time.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // Resolves, connects (and for TLS verifies) and upgrades; throws WebSocketError or Cancelled.
  virtual awaitable<void> connect(WsClientState& state, WsTarget target) = 0;
  virtual awaitable<WebSocketMessage> read(WsClientState& state) = 0;
  virtual awaitable<boost::system::error_code> write(const std::string& data, bool binary) = 0;
  virtual awaitable<void> close() = 0;
  // Closes the socket at once: pending operations end with an error. Never blocks.
  virtual void abort() = 0;
};

std::unique_ptr<WsTransport> make_plain_transport();
std::unique_ptr<WsTransport> make_tls_transport();

struct WsClientState {
  explicit WsClientState(Executor ex)
      : executor(ex), writers(ex, "websocket client writer"), operations(ex, "websocket client"), write_timer(ex) {}

  Executor executor;
  std::unique_ptr<WsTransport> transport;
  WebSocketOptions options;
  std::string peer;  // host:port, for messages
  bool open = false;
  bool aborted = false;
  // Outgoing messages (text or binary) and the one writer that drains them; the writer runs only
  // while there is something to write.
  std::deque<std::pair<std::string, bool>> queue;
  std::size_t queued_bytes = 0;  // queued plus the message being written
  bool writing = false;
  TaskGroup writers;
  // Connecting, receiving and the close handshake, each run as a task that a time limit or the
  // caller's cancellation can cut off (see WebSocketClient::Impl::guarded).
  TaskGroup operations;
  asio::steady_timer write_timer;
  std::uint64_t writes_done = 0;  // tells a deadline that fired late from one for the current write
  std::string drop_reason;        // why this side dropped the connection
  int close_code = 0;
  std::string close_reason;

  void abort() {
    aborted = true;
    open = false;
    if (transport) transport->abort();
  }

  WebSocketError failure(WebSocketErrorKind kind, std::string_view what, const boost::system::error_code& ec) const {
    return WebSocketError(kind, fmt::format("WebSocket {} to {} failed: {}", what, peer, ec.message()));
  }

  void check_usable() const {
    if (!drop_reason.empty())
      throw WebSocketError(WebSocketErrorKind::closed, "WebSocket to " + peer + " dropped: " + drop_reason);
    if (!open) throw WebSocketError(WebSocketErrorKind::closed, "WebSocket to " + peer + " is not open");
  }

  void fail(std::string why);
};

}  // namespace tavrel::net
