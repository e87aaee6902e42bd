/*
 * Instantiates the shared HTTP upgrade coroutine for the plain TCP stream.
 */
#include "tavrel/net/websocket_client_stream.hpp"

namespace tavrel::net {

template awaitable<void> ws_upgrade<PlainWs>(PlainWs& ws, WsClientState& state, const WsTarget& target);

}  // namespace tavrel::net
