#include "tavrel/net/websocket_server.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/upgrade_policy.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

struct WsConnection::Impl {
  Impl(tcp::socket socket, const WsServerOptions& options)
      : ws(std::move(socket)),
        writers(ws.get_executor(), "websocket writer"),
        max_frames(options.max_queued_frames),
        max_bytes(options.max_queued_bytes),
        write_timeout(options.write_timeout) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string remote;
  TaskGroup writers;
  std::size_t max_frames;
  std::size_t max_bytes;
  std::chrono::milliseconds write_timeout;

  std::deque<std::string> queue;
  std::size_t bytes = 0;  // queued plus the frame being written
  Notifier wake;
  bool closing = false;            // no more frames are taken
  bool dropped = false;            // the socket was closed here
  bool write_interrupted = false;  // a write was cut short: no close handshake is possible
  bool close_started = false;
  std::string failure;

  // Closes the socket at once: the pending read and write end with an error.
  void drop_socket() {
    closing = true;
    dropped = true;
    beast::get_lowest_layer(ws).close();
    wake.notify_all();
  }

  void fail(std::string why) {
    if (!failure.empty() || dropped) return;
    failure = std::move(why);
    log::warning("Closing WebSocket connection {}: {}", remote, failure);
    drop_socket();
  }

  awaitable<void> writer();
};

// The only coroutine that writes to the stream (Beast allows one write at a time).
awaitable<void> WsConnection::Impl::writer() {
  asio::steady_timer deadline(ws.get_executor());
  for (;;) {
    while (queue.empty() && !closing) co_await wake.wait();
    if (closing) co_return;
    std::string frame = std::move(queue.front());
    queue.pop_front();
    ws.text(true);
    deadline.expires_after(write_timeout);
    // Whichever ends first cancels the other; both have ended when this returns.
    auto outcome = co_await (ws.async_write(asio::buffer(frame), asio::as_tuple(use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(use_awaitable)));
    bytes -= frame.size();
    if (outcome.index() == 1) {
      write_interrupted = true;
      co_await throw_if_cancelled();  // the owner stopped the writer: not the peer's fault
      if (std::get<0>(std::get<1>(outcome))) co_return;
      fail(fmt::format("no frame written within {} ms (the peer does not read)", write_timeout.count()));
      co_return;
    }
    const auto ec = std::get<0>(std::get<0>(outcome));
    if (ec) {
      write_interrupted = true;
      co_await throw_if_cancelled();
      if (!dropped) fail("write failed: " + ec.message());
      co_return;
    }
  }
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

awaitable<std::optional<WsFrame>> WsConnection::read() {
  auto& d = *impl_;
  d.buffer.clear();
  auto [ec, n] = co_await d.ws.async_read(d.buffer, asio::as_tuple(use_awaitable));
  if (ec) {
    if (ec == websocket::error::closed) {
      d.closing = true;
      d.wake.notify_all();
      co_return std::nullopt;
    }
    co_await throw_if_cancelled();
    d.closing = true;
    d.wake.notify_all();
    if (!d.failure.empty()) throw std::runtime_error(d.failure);
    throw boost::system::system_error(ec);
  }
  WsFrame frame;
  frame.binary = d.ws.got_binary();
  frame.data = beast::buffers_to_string(d.buffer.data());
  d.buffer.clear();
  co_return frame;
}

bool WsConnection::send(std::string text) {
  auto& d = *impl_;
  if (d.closing || d.dropped) return false;
  if (d.queue.size() + 1 > d.max_frames || d.bytes + text.size() > d.max_bytes) {
    d.fail(fmt::format("outgoing queue full ({} frames, {} bytes waiting; the peer does not read)", d.queue.size(),
                       d.bytes));
    return false;
  }
  d.bytes += text.size();
  d.queue.push_back(std::move(text));
  d.wake.notify_one();
  return true;
}

awaitable<void> WsConnection::close() {
  auto& d = *impl_;
  if (d.close_started) co_return;
  d.close_started = true;
  d.closing = true;
  d.wake.notify_all();
  // The writer goes first, so that no write is running when the close frame is sent. A write
  // cancelled halfway leaves the stream unusable; then the socket is simply closed.
  if (!co_await d.writers.cancel_and_join(Clock::now() + std::chrono::seconds(2))) {
    d.drop_socket();
    co_await d.writers.join(Clock::now() + std::chrono::seconds(1));
  }
  d.queue.clear();
  if (!d.dropped && !d.write_interrupted && d.ws.is_open()) {
    try {
      co_await with_timeout(d.ws.async_close(websocket::close_code::normal, use_awaitable), std::chrono::seconds(2));
    } catch (...) {
    }
  }
  if (!d.dropped) d.drop_socket();
}

bool WsConnection::is_open() const { return !impl_->closing && impl_->ws.is_open(); }
const std::string& WsConnection::remote() const { return impl_->remote; }
const std::string& WsConnection::failure() const { return impl_->failure; }
std::size_t WsConnection::queued_frames() const { return impl_->queue.size(); }
std::size_t WsConnection::queued_bytes() const { return impl_->bytes; }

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
  awaitable<void> refuse(beast::tcp_stream& stream, unsigned version);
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

awaitable<void> WsServer::Impl::refuse(beast::tcp_stream& stream, unsigned version) {
  http::response<http::string_body> refusal{http::status::forbidden, version};
  refusal.set(http::field::content_type, "text/plain");
  refusal.keep_alive(false);
  refusal.body() = "Forbidden\n";
  refusal.prepare_payload();
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, refusal, asio::as_tuple(use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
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
  stream.expires_after(std::chrono::seconds(30));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  auto [rec, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (rec) {
    co_await throw_if_cancelled();
    if (closing || rec == http::error::end_of_stream || rec == asio::error::eof ||
        rec == beast::error::timeout || rec == asio::error::connection_reset) {
      log::debug("WebSocket handshake failed: {}", rec.message());
      co_return;
    }
    // A request the parser refuses (control bytes in a header, oversized headers) is refused like
    // any other that is not allowed.
    if (auto held = refusals.admit())
      log::warning("Refused malformed WebSocket upgrade ({}): {}{}", impl->remote, rec.message(),
                   LogLimiter::note(*held));
    co_await refuse(stream, 11);
    co_return;
  }
  http::request<http::string_body> request = parser.release();
  std::vector<std::string_view> origins, hosts;
  for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it) origins.push_back(it->value());
  for (auto [it, end] = request.equal_range(http::field::host); it != end; ++it) hosts.push_back(it->value());
  const UpgradeVerdict verdict = judge_upgrade(policy, origins, hosts);
  const bool upgrade = websocket::is_upgrade(request);
  if (!upgrade || !verdict.accepted()) {
    if (upgrade) {
      if (auto held = refusals.admit())
        log::warning("Refused WebSocket upgrade {} ({}){}", verdict.reason, impl->remote, LogLimiter::note(*held));
    }
    co_await refuse(stream, request.version());
    co_return;
  }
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
