/*
 * Instantiates writing and the close handshake for the TLS stream, separately from message
 * reading.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "tavrel/net/websocket_client_stream.hpp"

namespace tavrel::net {

template awaitable<boost::system::error_code> ws_write<TlsWs>(TlsWs& ws, const std::string& data, bool binary);
template awaitable<void> ws_close<TlsWs>(TlsWs& ws);

}  // namespace tavrel::net
