/*
 * Instantiates the upgrade for the TLS stream, with Beast's teardown support for TLS included
 * first.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "tavrel/net/websocket_client_stream.hpp"

namespace tavrel::net {

template awaitable<void> ws_upgrade<TlsWs>(TlsWs& ws, WsClientState& state, const WsTarget& target);

}  // namespace tavrel::net
