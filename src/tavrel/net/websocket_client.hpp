#pragma once

// A WebSocket client for ws:// and wss:// URLs, awaitable on the event loop. The sockets, TLS and
// Beast live behind a pimpl so that callers pay nothing for them at compile time.
//
// One connection per object. At most one receive() at a time. Sends never wait on the peer: they go
// to a bounded outgoing queue that one writer task drains, each frame within a write deadline; a
// peer that stops reading until the queue overflows or the deadline passes loses the connection
// (the next send or receive reports why). Connecting and receiving are cancellable: cancelling the
// awaiting task, or passing a time limit, tears the connection down (a WebSocket whose read or write
// was interrupted cannot be used any more).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel::net {

// Same type as the HTTP client's header list (redeclaring an alias of the same type is allowed).
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class WebSocketErrorKind {
  connect,    // bad URL, name resolution, TCP connection
  tls,        // TLS handshake or certificate verification
  handshake,  // the HTTP upgrade was refused or malformed (status() holds the HTTP status, if any)
  timeout,    // a time limit passed
  closed,     // the peer closed the connection, or it was closed here
  other,
};

const char* to_string(WebSocketErrorKind kind);

// A failed connection or exchange. The text names the peer as host:port only, never the URL's
// path or query (which may carry credentials).
class WebSocketError : public std::runtime_error {
 public:
  WebSocketError(WebSocketErrorKind kind, std::string message, int status = 0, Headers headers = {});
  WebSocketErrorKind kind() const { return kind_; }
  // HTTP status and headers of a refused upgrade; 0 and empty otherwise.
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const;  // first match, any letter case

 private:
  WebSocketErrorKind kind_;
  int status_;
  Headers headers_;
};

struct WebSocketOptions {
  // Extra upgrade-request headers (Origin, User-Agent, Cookie, ...); a name the library sets itself
  // (User-Agent, for one) is replaced.
  Headers headers;
  // Name resolution, TCP connection, TLS and upgrade together; 0 = no limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Longest wait of one receive() for the next message; 0 = no limit.
  std::chrono::milliseconds receive_timeout{0};
  // When set, pings go out after half this quiet time and the connection is dropped when nothing
  // at all arrives for this long (the library's keep-alive).
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_message_size = 64u << 20;
  // Bound of the outgoing queue in bytes, and the longest one frame may take to reach the kernel.
  std::size_t max_queued_bytes = 16u << 20;
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  bool permessage_deflate = false;  // offer compression (the peer decides)
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

// The client owns the tasks it starts (the writer, and one per connect, receive or close that a
// time limit may cut off). Its owner awaits close() or drop() before destroying it, on every path,
// failures and cancellation included: they end those tasks and wait for them. A connect() or
// receive() that throws has done the same already (the connection cannot be used afterwards).
class WebSocketClient {
 public:
  WebSocketClient();
  // Drops the connection at once (no close handshake); never blocks. Reaching it with tasks still
  // running (close() not awaited) is a bug of the owner: logged, and a debug build aborts.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Connects and upgrades. TLS (wss://) verifies the peer against the system roots, or the file
  // named by SSL_CERT_FILE when set, and checks the host name; SNI carries the host name. Throws
  // WebSocketError, or `Cancelled`.
  awaitable<void> connect(std::string url, WebSocketOptions options);

  // Queue one message behind those queued before it and return without waiting for the peer.
  // Throw WebSocketError(closed) when the connection is gone, or when the message does not fit the
  // queue (the connection is then dropped).
  awaitable<void> send_text(std::string text);
  awaitable<void> send_binary(std::string data);
  // The same without a coroutine: false instead of the error.
  bool send(std::string data, bool binary);

  // The next whole message. A close by the peer throws WebSocketError(closed) whose text holds the
  // close code and reason (also in close_code()/close_reason()).
  awaitable<WebSocketMessage> receive();

  // Lets the writer finish the queued messages (a few seconds at most), then the close handshake
  // with a normal close code, bounded to a few seconds; afterwards the connection is gone whatever
  // happened, and every task of the client has ended (within two more seconds). A cancelled caller
  // skips the handshake but still gets the tasks ended before `Cancelled` reaches it. Never throws
  // except `Cancelled`; safe to call more than once, and on a client that never connected.
  awaitable<void> close();
  // Drops the connection at once, without the close handshake, and waits (briefly: they end with
  // the socket) until every task of the client has ended. For owners that leave on an error.
  awaitable<void> drop();

  bool is_open() const;
  int close_code() const;
  std::string close_reason() const;

 private:
  awaitable<void> send_message(std::string data, bool binary);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::net
