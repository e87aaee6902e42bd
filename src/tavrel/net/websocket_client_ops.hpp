#pragma once

// The WebSocket operations the plain and TLS transports of WebSocketClient share, written once over
// the stream type (websocket_client_stream.hpp) and instantiated for each stream type and group in
// a translation unit of its own (websocket_client_{plain,tls}_{handshake,read,write}.cpp):
// Beast's WebSocket templates, over TLS above all, are the costliest code in the program to
// compile. Callers see declarations only, so they instantiate nothing. Internal to net/.

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tavrel/core/task.hpp"
#include "tavrel/net/websocket_client_impl.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The HTTP upgrade on a connected stream; a refusal carries the status and headers (handshake).
template <class Ws>
awaitable<void> ws_upgrade(Ws& ws, WsClientState& state, const WsTarget& target);
// The next whole message, reported through `state` as WebSocketClient::receive describes (read).
template <class Ws>
awaitable<WebSocketMessage> ws_read(Ws& ws, beast::flat_buffer& buffer, std::shared_ptr<WsClientState> state);
// One message (write).
template <class Ws>
awaitable<boost::system::error_code> ws_write(Ws& ws, const std::string& data, bool binary);
// The close handshake; `keep` holds the state, and so the stream, while a close left to finish on
// its own runs (write).
template <class Ws>
awaitable<void> ws_close(Ws& ws, std::shared_ptr<WsClientState> keep);

inline awaitable<asio::ip::tcp::resolver::results_type> ws_resolve(asio::ip::tcp::resolver& resolver,
                                                                  WsClientState& state, const WsTarget& target) {
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (state.aborted) throw Cancelled();
  if (rec) throw state.failure(WebSocketErrorKind::connect, "name resolution", rec);
  co_return endpoints;
}

}  // namespace tavrel::net
