#pragma once

// The state of one server-side WebSocket connection, shared by the server (which performs the
// handshake) and the connection's own operations (websocket_connection.cpp). Internal to net/: it
// pulls in Beast's WebSocket stream.

#include <deque>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsConnection::Impl {
  Impl(tcp::socket socket, const WsServerOptions& options)
      : ws(std::move(socket)),
        writers(ws.get_executor(), "websocket writer"),
        max_bytes(options.max_queued_bytes),
        write_timeout(options.write_timeout) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string remote;
  TaskGroup writers;
  // What a queued frame costs besides its text (the string and its place in the queue): the byte
  // bound then holds for many tiny frames as well.
  static constexpr std::size_t kFrameCost = 64;
  std::size_t max_bytes;
  std::chrono::milliseconds write_timeout;

  std::deque<std::string> queue;
  std::size_t bytes = 0;  // queued plus the frame being written
  Notifier wake;
  bool closing = false;            // no more frames are taken
  bool dropped = false;            // the socket was closed here
  bool write_interrupted = false;  // a write was cut short: no close handshake is possible
  bool close_started = false;
  std::string failure;

  // Closes the socket at once: the pending read and write end with an error.
  void drop_socket() {
    closing = true;
    dropped = true;
    beast::get_lowest_layer(ws).close();
    wake.notify_all();
  }

  void fail(std::string why) {
    if (!failure.empty() || dropped) return;
    failure = std::move(why);
    log::warning("Closing WebSocket connection {}: {}", remote, failure);
    drop_socket();
  }

  awaitable<void> writer();
};

}  // namespace tavrel::net
