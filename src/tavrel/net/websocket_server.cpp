#include "tavrel/net/websocket_server.hpp"

#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

struct WsConnection::Impl {
  explicit Impl(tcp::socket socket) : ws(std::move(socket)) {}

  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::string remote;
  // Beast allows one write (or close) at a time: callers take turns through this flag.
  bool busy = false;
  bool closed = false;
  Notifier turn;

  awaitable<void> acquire() {
    while (busy) co_await turn.wait();
    busy = true;
  }
  void release() {
    busy = false;
    turn.notify_one();
  }
};

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

awaitable<std::optional<WsFrame>> WsConnection::read() {
  auto& d = *impl_;
  d.buffer.clear();
  try {
    co_await d.ws.async_read(d.buffer, use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::closed) {
      d.closed = true;
      co_return std::nullopt;
    }
    d.closed = true;
    throw;
  }
  WsFrame frame;
  frame.binary = d.ws.got_binary();
  frame.data = beast::buffers_to_string(d.buffer.data());
  d.buffer.clear();
  co_return frame;
}

awaitable<void> WsConnection::send_text(std::string text) {
  auto& d = *impl_;
  co_await d.acquire();
  std::exception_ptr failure;
  try {
    if (d.closed || !d.ws.is_open()) throw std::runtime_error("connection closed");
    d.ws.text(true);
    co_await d.ws.async_write(asio::buffer(text), use_awaitable);
  } catch (...) {
    failure = std::current_exception();
  }
  d.release();
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> WsConnection::close() {
  auto& d = *impl_;
  co_await d.acquire();
  if (!d.closed && d.ws.is_open()) {
    d.closed = true;
    try {
      co_await with_timeout(d.ws.async_close(websocket::close_code::normal, use_awaitable), std::chrono::seconds(3));
    } catch (...) {
    }
    beast::error_code ignored;
    beast::get_lowest_layer(d.ws).socket().close(ignored);
  }
  d.release();
}

bool WsConnection::is_open() const { return !impl_->closed && impl_->ws.is_open(); }
const std::string& WsConnection::remote() const { return impl_->remote; }

struct WsServer::Impl : std::enable_shared_from_this<WsServer::Impl> {
  Impl(Executor e, WsServerOptions o, Handler h)
      : ex(e), options(std::move(o)), handler(std::move(h)), acceptor(e) {}

  struct Entry {
    std::weak_ptr<WsConnection> connection;
    Task<void> task;
  };

  Executor ex;
  WsServerOptions options;
  Handler handler;
  tcp::acceptor acceptor;
  Task<void> accept_task;
  std::map<uint64_t, Entry> connections;
  uint64_t next_id = 0;
  bool closing = false;
  Notifier all_ended;

  awaitable<void> accept_loop();
  awaitable<void> serve(uint64_t id, tcp::socket socket);
  void forget(uint64_t id);
};

namespace {

bool origin_refused(const WsServerOptions& options, const std::string& origin) {
  return options.accept_origin && !options.accept_origin(origin);
}

}  // namespace

awaitable<void> WsServer::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    tcp::socket socket(ex);
    try {
      co_await acceptor.async_accept(socket, use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (closing || e.code() == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep serving the connections we have, try again shortly.
      log::warning("WebSocket accept failed: {}", e.what());
      socket = tcp::socket(ex);
    }
    if (!socket.is_open()) {
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const uint64_t id = ++next_id;
    auto& entry = connections[id];
    entry.task = Task<void>::spawn(ex, serve(id, std::move(socket)));
  }
}

void WsServer::Impl::forget(uint64_t id) {
  // Posted: the entry holds the task that is finishing right now.
  asio::post(ex, [self = shared_from_this(), id] {
    auto it = self->connections.find(id);
    if (it == self->connections.end()) return;
    it->second.task.detach();
    self->connections.erase(it);
    if (self->connections.empty()) self->all_ended.notify_all();
  });
}

awaitable<void> WsServer::Impl::serve(uint64_t id, tcp::socket socket) {
  auto self = shared_from_this();
  std::shared_ptr<WsConnection> connection;
  try {
    auto impl = std::make_unique<WsConnection::Impl>(std::move(socket));
    beast::error_code ec;
    auto endpoint = beast::get_lowest_layer(impl->ws).socket().remote_endpoint(ec);
    if (!ec) impl->remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());

    // The upgrade request is read first so that its Origin can be judged before accepting.
    auto& stream = beast::get_lowest_layer(impl->ws);
    stream.expires_after(std::chrono::seconds(30));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, use_awaitable);
    const std::string origin(request[http::field::origin]);
    if (!websocket::is_upgrade(request) || origin_refused(options, origin)) {
      if (!origin.empty() && origin_refused(options, origin))
        log::warning("Refused WebSocket upgrade from web origin {} ({})", origin, impl->remote);
      http::response<http::string_body> refusal{http::status::forbidden, request.version()};
      refusal.set(http::field::content_type, "text/plain");
      refusal.keep_alive(false);
      refusal.body() = "Forbidden\n";
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, use_awaitable);
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      forget(id);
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
    co_await impl->ws.async_accept(request, use_awaitable);

    connection = std::make_shared<WsConnection>(std::move(impl));
    connections[id].connection = connection;
  } catch (const std::exception& e) {
    if (!closing) log::debug("WebSocket handshake failed: {}", e.what());
    forget(id);
    co_return;
  }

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
  forget(id);
}

WsServer::WsServer(Executor ex, WsServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(ex, std::move(options), std::move(handler))) {}

WsServer::~WsServer() {
  impl_->closing = true;
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->accept_task = {};
  impl_->connections.clear();  // cancels every connection task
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
  d.accept_task = Task<void>::spawn(d.ex, d.accept_loop());
}

awaitable<void> WsServer::close() {
  auto self = impl_;
  self->closing = true;
  beast::error_code ec;
  self->acceptor.close(ec);
  if (self->accept_task.valid()) {
    self->accept_task.cancel();
    try {
      co_await self->accept_task.wait();
    } catch (...) {
    }
  }
  std::vector<std::shared_ptr<WsConnection>> open;
  for (auto& [id, entry] : self->connections)
    if (auto c = entry.connection.lock()) open.push_back(c);
  for (auto& c : open) co_await c->close();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!self->connections.empty()) {
    if (!co_await self->all_ended.wait_until(deadline)) break;
  }
  // Whatever did not end by itself is cancelled.
  for (auto& [id, entry] : self->connections) entry.task.cancel();
}

}  // namespace tavrel::net
