/*
 * Instantiates message reading for the TLS stream, separately from writing and closing.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "tavrel/net/websocket_client_stream.hpp"

namespace tavrel::net {

template awaitable<WebSocketMessage> ws_read<TlsWs>(TlsWs& ws, beast::flat_buffer& buffer, WsClientState& state);

}  // namespace tavrel::net
