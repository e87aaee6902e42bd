/*
 * Configures a client stream, upgrades it and moves whole messages over it, taking errors as
 * return values so that the shared state can be looked at first. ws_upgrade applies ws_configure
 * before the handshake, since the settings shape the request. ws_read turns failures into
 * exceptions and clears the open flag, while ws_write hands its error code back to the caller.
 */
#pragma once

// The definitions of the stream operations declared in websocket_client_ops.hpp. Included only by
// the websocket_client_{plain,tls}_{handshake,read,write}.cpp files, each of which instantiates one
// group for one stream type.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/core/task.hpp"
#include "tavrel/net/websocket_client_ops.hpp"

namespace tavrel::net {


// The next whole message on `ws`, reported through `state` as WebSocketClient::receive describes.
template <class Ws>
awaitable<WebSocketMessage> ws_read(Ws& ws, beast::flat_buffer& buffer, WsClientState& state) {
  buffer.clear();
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  // Tested before ec: abort() closes the socket, so the read ends with an error that would
  // otherwise pass for a network failure.
  if (state.aborted) {
    // Dropped by the writer (the peer stopped reading) rather than cancelled by the caller.
    if (!state.drop_reason.empty()) state.check_usable();
    throw Cancelled();
  }
  if (ec) {
    state.open = false;
    if (ec == websocket::error::closed) {
      state.close_code = static_cast<int>(ws.reason().code);
      state.close_reason = std::string(ws.reason().reason.c_str());
      throw WebSocketError(WebSocketErrorKind::closed,
                           fmt::format("WebSocket to {} closed by peer (code {}{}{})", state.peer, state.close_code,
                                       state.close_reason.empty() ? "" : ": ", state.close_reason));
    }
    throw state.failure(WebSocketErrorKind::closed, "receive", ec);
  }
  WebSocketMessage msg;
  msg.binary = ws.got_binary();
  msg.data = beast::buffers_to_string(buffer.data());
  buffer.consume(n);
  co_return msg;
}

template <class Ws>
awaitable<boost::system::error_code> ws_write(Ws& ws, const std::string& data, bool binary) {
  // Text or binary is a setting of the stream that the next message takes on, so it has to precede
  // the write.
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class Ws>
awaitable<void> ws_close(Ws& ws) {
  auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

template <class Ws>
void ws_configure(Ws& ws, const WebSocketOptions& options) {
  ws.read_message_max(options.max_message_size);
  if (options.permessage_deflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
  }
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  if (options.idle_timeout.count() > 0) {
    // With 30 s here, a ping goes out after 15 s of silence and the connection ends at 30 s if
    // nothing arrives.
    t.idle_timeout = options.idle_timeout;
    t.keep_alive_pings = true;
  } else {
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
  }
  ws.set_option(t);
  // Runs while the request is being built, on its own copy of the headers. Since set() replaces,
  // the later of two entries with the same name is the one sent.
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

// The HTTP upgrade on a connected stream; a refusal carries the status and headers.
template <class Ws>
awaitable<void> ws_upgrade(Ws& ws, WsClientState& state, const WsTarget& target) {
  ws_configure(ws, state.options);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, target.host_header, target.resource, asio::as_tuple(asio::use_awaitable));
  if (state.aborted) throw Cancelled();
  if (ec) {
    // A refusal leaves the parsed response in res. Other failures, such as a lost connection, take
    // the general error below.
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      Headers headers;
      // Copied into strings because res ends with this coroutine.
      for (const auto& field : res) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      throw WebSocketError(WebSocketErrorKind::handshake,
                           fmt::format("WebSocket upgrade to {} refused: HTTP {} {}", state.peer, res.result_int(),
                                       std::string(res.reason())),
                           res.result_int(), std::move(headers));
    }
    throw state.failure(WebSocketErrorKind::handshake, "upgrade", ec);
  }
}

}  // namespace tavrel::net
