#pragma once

// A WebSocket server on the event loop: one task per connection, keep-alive pings, a message size
// limit, an origin filter on the upgrade, and one writer per connection (writes are queued, never
// concurrent).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  // end (reset, ping time-out, a frame above the limit). Call from one task only.
  awaitable<std::optional<WsFrame>> read();
  // Writes one text frame after the frames queued before it. Throws when the connection is gone.
  awaitable<void> send_text(std::string text);
  // Closes the connection (normal closure), ignoring failures; the pending read then ends.
  awaitable<void> close();
  bool is_open() const;
  // "ip:port" of the peer.
  const std::string& remote() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct WsServerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // A ping goes out after this long without traffic; the connection is dropped when nothing (pong
  // included) arrives within `ping_timeout` after it.
  std::chrono::seconds ping_interval{20};
  std::chrono::seconds ping_timeout{20};
  std::size_t max_message_bytes = 10 * 1024 * 1024;
  // Asked with the Origin header of each upgrade (empty when absent); false answers 403.
  std::function<bool(const std::string& origin)> accept_origin;
};

class WsServer {
 public:
  // Runs once per accepted connection, after the handshake, as its own task; the connection is
  // closed when it returns.
  using Handler = std::function<awaitable<void>(std::shared_ptr<WsConnection>)>;

  WsServer(Executor ex, WsServerOptions options, Handler handler);
  ~WsServer();  // cancels the accept loop and every connection task
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Binds, listens and starts accepting. Throws std::system_error (address in use, ...).
  void listen();
  // Stops accepting, closes every connection and waits until their tasks have ended.
  awaitable<void> close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::net
