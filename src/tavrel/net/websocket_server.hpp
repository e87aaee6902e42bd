#pragma once

// A WebSocket server on the event loop, shaped as Beast's example servers: the server owns the
// accept loop and one task per connection; each connection owns a bounded outgoing queue drained by
// one writer task with a write deadline, so `send` never waits on the peer and a peer that stops
// reading is closed instead of slowing anyone else. Peers are judged by who owns their socket
// (peer_credentials.hpp) and upgrades by their Origin and Host headers (upgrade_policy.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel::net {

struct WsFrame {
  bool binary = false;
  std::string data;
};

class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::unique_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The next frame; nullopt when the peer closed normally. Throws std::system_error for any other
  // end (reset, ping time-out, a frame above the limit, the connection dropped here). One task only.
  awaitable<std::optional<WsFrame>> read();
  // Queues one text frame behind the frames queued before it and returns at once. False when the
  // connection is closed or closing, or when the frame does not fit the outgoing queue: the
  // connection is then dropped (logged once), its pending read ends and `failure()` says why.
  bool send(std::string text);
  // Stops the writer (frames still queued are dropped), then closes with a normal closure when the
  // stream allows it; bounded to a few seconds whatever the peer does. Never throws but `Cancelled`
  // is not raised either: run it from clean-up code.
  awaitable<void> close();
  bool is_open() const;
  // "ip:port" of the peer.
  const std::string& remote() const;
  // Why this side dropped the connection ("outgoing queue full", "write deadline passed"); empty
  // when it did not.
  const std::string& failure() const;
  // Frames and bytes waiting in the outgoing queue.
  std::size_t queued_frames() const;
  std::size_t queued_bytes() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A plain HTTP request on the WebSocket port (not an upgrade), for pages the gateway serves itself.
// Its Host header has already been checked like an upgrade's (loopback name or address with this
// server's port), so a page reached through DNS rebinding never gets here.
struct PageRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
};

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // added as given
  std::string body;                                          // not sent for HEAD
};

struct WsServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // A ping goes out after this long without traffic; the connection is dropped when nothing (pong
  // included) arrives within `ping_timeout` after it.
  std::chrono::seconds ping_interval{20};
  std::chrono::seconds ping_timeout{20};
  std::size_t max_message_bytes = 10 * 1024 * 1024;
  // Bound of each connection's outgoing queue, in bytes (each frame is charged a small fixed cost
  // besides its text, so that many tiny frames are bounded too); a frame that would pass it drops
  // the connection. There is no count of frames: a window that reads normally may fall thousands of
  // small frames behind in a burst and catch up within the write deadline.
  std::size_t max_queued_bytes = 16 * 1024 * 1024;
  // Longest time one frame may take to reach the kernel; a peer that reads slower is dropped.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // Who may connect (peer_credentials.hpp): a loopback peer only when its socket belongs to
  // `owner_uid` (unset: this process's effective user), a peer from any other address only with
  // `allow_remote`. Others are answered 403 to their first request.
  std::optional<uint32_t> owner_uid;
  bool allow_remote = false;
  // Origins besides "no Origin" and "file://" that may open a connection (compared exactly): the
  // gateway's own page origins (own_page_origins in upgrade_policy.hpp, once it serves a page) and
  // the configured ones.
  std::vector<std::string> page_origins;
  std::vector<std::string> allowed_origins;
  // Answers plain HTTP requests; without it (or when it returns nullopt) they get 403 and 404.
  // Runs on the loop: it must not block.
  std::function<std::optional<PageResponse>(const PageRequest&)> page_handler;
};

class WsServer {
 public:
  // Runs once per accepted connection, after the handshake, as a task of the server; the connection
  // is closed when it returns or is cancelled.
  using Handler = std::function<awaitable<void>(std::shared_ptr<WsConnection>)>;

  WsServer(Executor ex, WsServerOptions options, Handler handler);
  // Only cancels what is still running: call close() first.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds, listens and starts accepting. Throws std::system_error (address in use, ...).
  void listen();
  // The port listened on (the bound one when the options asked for 0).
  uint16_t port() const;
  // Replaces the origins of the gateway's own pages (known only once the port is bound).
  void set_page_origins(std::vector<std::string> origins);
  // Stops accepting, cancels every connection task (their handlers clean up and their connections
  // close) and waits for them, at most a few seconds.
  awaitable<void> close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::net
