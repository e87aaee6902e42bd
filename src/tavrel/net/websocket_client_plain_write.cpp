/*
 * Instantiates the sending and closing operations for the plain stream, apart from reading.
 */
#include "tavrel/net/websocket_client_stream.hpp"

namespace tavrel::net {

template awaitable<boost::system::error_code> ws_write<PlainWs>(PlainWs& ws, const std::string& data, bool binary);
template awaitable<void> ws_close<PlainWs>(PlainWs& ws);

}  // namespace tavrel::net
