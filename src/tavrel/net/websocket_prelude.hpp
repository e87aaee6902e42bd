#pragma once

// The HTTP exchange on the WebSocket port before a connection is upgraded: requests for the
// gateway's own pages are answered (page_handler), an upgrade is judged by its Origin and Host
// (upgrade_policy.hpp), anything else is refused. Internal to net/.

#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tavrel/core/loop.hpp"
#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/upgrade_policy.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace http = beast::http;

struct PreludeContext {
  const UpgradePolicy& policy;
  const WsServerOptions& options;
  LogLimiter& refusals;
  const std::string& remote;  // "ip:port", for the log
  const bool& closing;        // the server is closing: errors are not worth a line
  const std::string& refused;  // non-empty: the peer may not connect (logged already); 403 to anything
};

// The upgrade request, once one arrives that may be accepted; nullopt when the connection ended
// first (closed by the peer, timed out, or refused here; the socket is then closed).
awaitable<std::optional<http::request<http::string_body>>> read_upgrade_request(beast::tcp_stream& stream,
                                                                                PreludeContext context);

}  // namespace tavrel::net
