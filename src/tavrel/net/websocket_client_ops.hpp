#pragma once

// The WebSocket operations the plain and TLS transports of WebSocketClient share, written once over
// the stream type (websocket_client_stream.hpp) and instantiated for each stream type and group in
// a translation unit of its own (websocket_client_{plain,tls}_{handshake,read,write}.cpp):
// Beast's WebSocket templates, over TLS above all, are the costliest code in the program to
// compile. Callers see declarations only, so they instantiate nothing. Internal to net/.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "tavrel/core/task.hpp"
#include "tavrel/core/worker_pool.hpp"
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
awaitable<WebSocketMessage> ws_read(Ws& ws, beast::flat_buffer& buffer, WsClientState& state);
// One message (write).
template <class Ws>
awaitable<boost::system::error_code> ws_write(Ws& ws, const std::string& data, bool binary);
// The close handshake (write).
template <class Ws>
awaitable<void> ws_close(Ws& ws);

// Name resolution on a worker thread: getaddrinfo cannot be interrupted, and Asio's own resolver
// completes a cancelled lookup only once it returns, which would hold the connection (and whoever
// closes it) for as long as a stuck name server takes. Here a cancelled or timed-out connection
// stops waiting at once and the lookup ends on its own, touching nothing of the connection.
inline awaitable<std::vector<asio::ip::tcp::endpoint>> ws_resolve(WsClientState& state, const WsTarget& target) {
  struct Found {
    boost::system::error_code ec;
    std::vector<asio::ip::tcp::endpoint> endpoints;
  };
  auto lookup = [host = target.host, port = target.port] {
    asio::io_context private_context;
    asio::ip::tcp::resolver resolver(private_context);
    Found found;
    const auto results = resolver.resolve(host, port, found.ec);
    if (!found.ec)
      for (const auto& entry : results) found.endpoints.push_back(entry.endpoint());
    return found;
  };
  Found found = co_await worker_pool().run(std::move(lookup));
  if (state.aborted) throw Cancelled();
  if (found.ec) throw state.failure(WebSocketErrorKind::connect, "name resolution", found.ec);
  co_return std::move(found.endpoints);
}

}  // namespace tavrel::net
