// The accepting side: the accept loop and the handshake. The HTTP requests before an upgrade are
// read in websocket_prelude.cpp; the connection's own reads, writes and close are in
// websocket_connection.cpp (each its own translation unit: Beast's templates are costly to compile).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "tavrel/core/task.hpp"
#include "tavrel/net/websocket_connection_impl.hpp"
#include "tavrel/net/websocket_prelude.hpp"

namespace tavrel::net {

namespace http = beast::http;
using asio::use_awaitable;

struct WsServer::Impl {
  Impl(Executor e, WsServerOptions o, Handler h)
      : ex(e),
        options(std::move(o)),
        handler(std::move(h)),
        acceptor(e),
        accepting(e, "websocket accept"),
        connections(e, "websocket connections") {
    policy.bound_host = options.host;
    policy.page_origins = options.page_origins;
    policy.allowed_origins = options.allowed_origins;
  }

  Executor ex;
  WsServerOptions options;
  Handler handler;
  tcp::acceptor acceptor;
  TaskGroup accepting;
  TaskGroup connections;
  UpgradePolicy policy;
  // Refusals are logged one line per attempt, but a page retrying in a loop must not fill the log.
  LogLimiter refusals{std::chrono::seconds(1), 20};
  bool closing = false;

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
};

awaitable<void> WsServer::Impl::accept_loop() {
  for (;;) {
    tcp::socket socket(ex);
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(use_awaitable));
    if (ec) {
      co_await throw_if_cancelled();
      if (closing || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep serving the connections we have, try again shortly.
      log::warning("WebSocket accept failed: {}", ec.message());
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    connections.spawn(serve(std::move(socket)), "websocket connection");
  }
}

awaitable<void> WsServer::Impl::serve(tcp::socket socket) {
  beast::error_code ec;
  // Frames are small and each one is awaited by a person: no waiting to coalesce them.
  socket.set_option(tcp::no_delay(true), ec);
  auto impl = std::make_unique<WsConnection::Impl>(std::move(socket), options);
  auto endpoint = beast::get_lowest_layer(impl->ws).socket().remote_endpoint(ec);
  if (!ec) impl->remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());

  // The upgrade request is read first so that its Origin and Host are judged before accepting.
  auto& stream = beast::get_lowest_layer(impl->ws);
  PreludeContext context{policy, options, refusals, impl->remote, closing};
  auto upgrade = co_await read_upgrade_request(stream, context);
  if (!upgrade) co_return;
  http::request<http::string_body> request = std::move(*upgrade);
  stream.expires_never();

  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // Beast pings once half of the idle time has passed in silence and gives up at the full time.
  timeouts.idle_timeout = options.ping_interval + options.ping_timeout;
  timeouts.keep_alive_pings = true;
  impl->ws.set_option(timeouts);
  impl->ws.read_message_max(options.max_message_bytes);
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "tavrel"); }));
  auto [aec] = co_await impl->ws.async_accept(request, asio::as_tuple(use_awaitable));
  if (aec) {
    co_await throw_if_cancelled();
    if (!closing) log::debug("WebSocket handshake failed: {}", aec.message());
    co_return;
  }

  WsConnection::Impl& state = *impl;
  auto connection = std::make_shared<WsConnection>(std::move(impl));
  state.writers.spawn(state.writer(), "websocket writer " + state.remote);

  bool cancelled = false;
  try {
    co_await handler(connection);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    log::error("WebSocket connection handler failed: {}", e.what());
  }
  if (cancelled) co_await reset_cancellation();
  co_await connection->close();
  if (cancelled) throw Cancelled();
}

WsServer::WsServer(Executor ex, WsServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(ex, std::move(options), std::move(handler))) {}

WsServer::~WsServer() {
  impl_->closing = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

void WsServer::listen() {
  auto& d = *impl_;
  const auto address = asio::ip::make_address(d.options.host);
  tcp::endpoint endpoint(address, d.options.port);
  d.acceptor.open(endpoint.protocol());
  try {
    d.acceptor.set_option(tcp::acceptor::reuse_address(true));
    d.acceptor.bind(endpoint);
    d.acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (...) {
    beast::error_code ec;
    d.acceptor.close(ec);
    throw;
  }
  d.policy.port = d.acceptor.local_endpoint().port();
  d.accepting.spawn(d.accept_loop(), "websocket accept loop");
}

uint16_t WsServer::port() const { return impl_->policy.port; }

void WsServer::set_page_origins(std::vector<std::string> origins) { impl_->policy.page_origins = std::move(origins); }

awaitable<void> WsServer::close() {
  auto& d = *impl_;
  d.closing = true;
  beast::error_code ec;
  d.acceptor.close(ec);
  co_await d.accepting.cancel_and_join(Clock::now() + std::chrono::seconds(2));
  // Each connection task ends its handler, which cleans up, then closes its connection.
  co_await d.connections.cancel_and_join(Clock::now() + std::chrono::seconds(5));
}

}  // namespace tavrel::net
