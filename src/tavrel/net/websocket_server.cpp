// The accepting side: the accept loop and the handshake. The HTTP requests before an upgrade are
// read in websocket_prelude.cpp; the connection's own reads, writes and close are in
// websocket_connection.cpp (each its own translation unit: Beast's templates are costly to compile).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include "tavrel/core/task.hpp"
#include "tavrel/net/peer_credentials.hpp"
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
    policy.allow_remote = options.allow_remote;
    peers.owner_uid = options.owner_uid.value_or(static_cast<uint32_t>(::geteuid()));
    peers.allow_remote = options.allow_remote;
  }

  Executor ex;
  WsServerOptions options;
  Handler handler;
  tcp::acceptor acceptor;
  TaskGroup accepting;
  TaskGroup connections;
  UpgradePolicy policy;
  PeerRules peers;
  // Refusals are logged one line per attempt, but a page retrying in a loop must not fill the log.
  LogLimiter refusals{std::chrono::seconds(1), 20};
  LogLimiter peer_refusals{std::chrono::seconds(1), 1};
  // Failed accepts repeat for as long as the cause lasts (out of descriptors): a line now and then.
  LogLimiter accept_failures{std::chrono::seconds(10), 1};
  bool closing = false;

  awaitable<void> accept_loop();
  awaitable<void> serve(tcp::socket socket);
};

awaitable<void> WsServer::Impl::accept_loop() {
  // The pause after a failed accept doubles while failures go on: out of descriptors, the pending
  // connection stays queued and every attempt fails at once until a descriptor is free again.
  constexpr auto kFirstPause = std::chrono::milliseconds(50);
  constexpr auto kLongestPause = std::chrono::milliseconds(2000);
  auto pause = kFirstPause;
  for (;;) {
    tcp::socket socket(ex);
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(use_awaitable));
    if (ec) {
      co_await throw_if_cancelled();
      if (closing || ec == asio::error::operation_aborted) co_return;
      // Keep serving the connections we have and try again later.
      if (auto held = accept_failures.admit())
        log::warning("WebSocket accept failed: {}; retrying after pauses of up to {} ms{}", ec.message(),
                     kLongestPause.count(), LogLimiter::note(*held));
      co_await sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    connections.spawn(serve(std::move(socket)), "websocket connection");
  }
}

awaitable<void> WsServer::Impl::serve(tcp::socket socket) {
  beast::error_code ec;
  // Frames are small and each one is awaited by a person: no waiting to coalesce them.
  socket.set_option(tcp::no_delay(true), ec);
  auto impl = std::make_unique<WsConnection::Impl>(std::move(socket), options);
  auto& stream = beast::get_lowest_layer(impl->ws);
  const auto endpoint = stream.socket().remote_endpoint(ec);
  if (ec) co_return;  // gone already
  impl->remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());

  // Who connects is judged at once, while the peer's socket surely exists: the kernel's answer is
  // one netlink round trip, short enough to wait for here. A refused peer is still answered 403 to
  // its first request, so that it learns why instead of seeing a reset.
  std::string refusal;
  {
    PeerOwner owner;
    if (is_loopback_peer(endpoint.address())) {
      const auto local = stream.socket().local_endpoint(ec);
      if (ec) co_return;
      owner = loopback_peer_owner(endpoint, local);
    }
    const PeerVerdict verdict = judge_peer(peers, endpoint.address(), owner);
    if (!verdict.accepted) {
      refusal = verdict.reason;
      // A peer that connected and left at once (a port probe) has nothing to be told.
      if (verdict.quiet) co_return;
      if (auto held = peer_refusals.admit())
        log::warning("Refused WebSocket connection from {}: {}{}", impl->remote, refusal, LogLimiter::note(*held));
    }
  }

  // The upgrade request is read first so that its Origin and Host are judged before accepting.
  PreludeContext context{policy, options, refusals, impl->remote, closing, refusal};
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
