#include "tavrel/net/websocket_client.hpp"

#include <openssl/ssl.h>

#include <cstdlib>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tavrel/core/notifier.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

const char* to_string(WebSocketErrorKind kind) {
  switch (kind) {
    case WebSocketErrorKind::connect: return "connect";
    case WebSocketErrorKind::tls: return "tls";
    case WebSocketErrorKind::handshake: return "handshake";
    case WebSocketErrorKind::timeout: return "timeout";
    case WebSocketErrorKind::closed: return "closed";
    case WebSocketErrorKind::other: return "other";
  }
  return "other";
}

WebSocketError::WebSocketError(WebSocketErrorKind kind, std::string message, int status, Headers headers)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status), headers_(std::move(headers)) {}

std::optional<std::string> WebSocketError::header(std::string_view name) const {
  const std::string wanted = text::lower(name);
  for (const auto& [k, v] : headers_)
    if (text::lower(k) == wanted) return v;
  return std::nullopt;
}

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and certificate checks (IPv6 without brackets)
  std::string port;
  std::string host_header;  // Host: value
  std::string resource;     // path and query
  bool host_is_ip = false;
};

// ws[s]://[user@]host[:port][/path][?query][#fragment]
Target parse_url(std::string_view url) {
  Target t;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) throw WebSocketError(WebSocketErrorKind::connect, "Invalid WebSocket URL");
  const std::string scheme = text::lower(url.substr(0, scheme_end));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw WebSocketError(WebSocketErrorKind::connect, "Unsupported WebSocket URL scheme: " + scheme);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string resource(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw WebSocketError(WebSocketErrorKind::connect, "Invalid WebSocket URL host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw WebSocketError(WebSocketErrorKind::connect, "Invalid WebSocket URL host");
      port = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) throw WebSocketError(WebSocketErrorKind::connect, "WebSocket URL without a host");
  for (char c : port)
    if (c < '0' || c > '9') throw WebSocketError(WebSocketErrorKind::connect, "Invalid WebSocket URL port");
  t.host = std::string(host);
  const std::string default_port = t.tls ? "443" : "80";
  t.port = port.empty() ? default_port : std::string(port);
  error_code ec;
  asio::ip::make_address(t.host, ec);
  t.host_is_ip = !ec;
  const std::string bracketed = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + t.port;
  if (resource.empty() || resource.front() == '?') resource.insert(0, "/");
  t.resource = std::move(resource);
  return t;
}

}  // namespace

struct WebSocketClient::Impl {
  explicit Impl(Executor ex) : executor(std::move(ex)), resolver(executor), writers(executor, "websocket client writer") {}

  Executor executor;
  tcp::resolver resolver;
  std::optional<ssl::context> tls_context;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> secure;
  WebSocketOptions options;
  std::string peer;  // host:port, for messages
  bool open = false;
  bool aborted = false;
  beast::flat_buffer buffer;
  // Outgoing messages (text or binary) and the one writer that drains them; the writer runs only
  // while there is something to write.
  std::deque<std::pair<std::string, bool>> queue;
  std::size_t queued_bytes = 0;  // queued plus the message being written
  bool writing = false;
  TaskGroup writers;
  std::string drop_reason;  // why this side dropped the connection
  int close_code = 0;
  std::string close_reason;

  // Drops the connection now: every pending operation ends with an error.
  void abort() {
    aborted = true;
    open = false;
    resolver.cancel();
    error_code ec;
    if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ec);
  }

  void check_usable() const {
    if (!drop_reason.empty())
      throw WebSocketError(WebSocketErrorKind::closed, "WebSocket to " + peer + " dropped: " + drop_reason);
    if (!open) throw WebSocketError(WebSocketErrorKind::closed, "WebSocket to " + peer + " is not open");
  }

  void fail(std::string why) {
    if (!drop_reason.empty()) return;
    drop_reason = std::move(why);
    log::warning("WebSocket to {} dropped: {}", peer, drop_reason);
    abort();
  }

  WebSocketError failure(WebSocketErrorKind kind, std::string_view what, const error_code& ec) const {
    return WebSocketError(kind, fmt::format("WebSocket {} to {} failed: {}", what, peer, ec.message()));
  }

  // Runs `op` as a task of its own and waits for it, at most `limit` (0: no limit). On expiry, or
  // when the caller is cancelled, the connection is dropped so that the operation ends promptly
  // even where an operation ignores cancellation (name resolution), and the task is left to finish
  // on its own: it holds the state it uses.
  template <class T>
  static awaitable<T> guarded(std::shared_ptr<Impl> self, awaitable<T> op, std::chrono::milliseconds limit,
                              std::string what) {
    auto task = Task<T>::spawn(self->executor, std::move(op));
    const auto deadline =
        limit.count() > 0 ? Clock::now() + limit : Clock::now() + std::chrono::hours(24 * 365);
    bool finished = false;
    bool cancelled = false;
    try {
      finished = co_await task.wait_until(deadline);
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (!finished) {
      self->abort();
      task.cancel();
      task.detach();
      if (cancelled) throw Cancelled();
      throw WebSocketError(WebSocketErrorKind::timeout,
                           fmt::format("WebSocket {} to {} timed out after {} ms", what, self->peer, limit.count()));
    }
    co_return co_await task.wait();
  }

  template <class Ws>
  void configure(Ws& ws) {
    ws.read_message_max(options.max_message_size);
    if (options.permessage_deflate) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws.set_option(pmd);
    }
    websocket::stream_base::timeout t{};
    t.handshake_timeout = beast::websocket::stream_base::none();
    if (options.idle_timeout.count() > 0) {
      t.idle_timeout = options.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = beast::websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws.set_option(t);
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  }

  template <class Ws>
  awaitable<void> upgrade(Ws& ws, const Target& target) {
    configure(ws);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, target.host_header, target.resource,
                                            asio::as_tuple(asio::use_awaitable));
    if (aborted) throw Cancelled();
    if (ec) {
      if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
        Headers headers;
        for (const auto& field : res) headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        throw WebSocketError(WebSocketErrorKind::handshake,
                             fmt::format("WebSocket upgrade to {} refused: HTTP {} {}", peer, res.result_int(),
                                         std::string(res.reason())),
                             res.result_int(), std::move(headers));
      }
      throw failure(WebSocketErrorKind::handshake, "upgrade", ec);
    }
  }

  static awaitable<void> do_connect(std::shared_ptr<Impl> self, Target target) {
    auto [rec, endpoints] = co_await self->resolver.async_resolve(target.host, target.port,
                                                                  asio::as_tuple(asio::use_awaitable));
    if (self->aborted) throw Cancelled();
    if (rec) throw self->failure(WebSocketErrorKind::connect, "name resolution", rec);

    if (!target.tls) {
      self->plain = std::make_unique<PlainWs>(self->executor);
      auto [cec, ep] = co_await beast::get_lowest_layer(*self->plain)
                           .async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
      if (self->aborted) throw Cancelled();
      if (cec) throw self->failure(WebSocketErrorKind::connect, "connection", cec);
      beast::get_lowest_layer(*self->plain).expires_never();
      co_await self->upgrade(*self->plain, target);
      co_return;
    }

    self->tls_context.emplace(ssl::context::tls_client);
    auto& ctx = *self->tls_context;
    error_code vec;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      ctx.load_verify_file(file, vec);
    } else {
      ctx.set_default_verify_paths(vec);
    }
    if (vec) throw self->failure(WebSocketErrorKind::tls, "trust store", vec);
    ctx.set_verify_mode(ssl::verify_peer);
    self->secure = std::make_unique<TlsWs>(self->executor, ctx);
    auto& tls_stream = self->secure->next_layer();
    // SNI carries names only; an address literal is checked against the certificate's IP entries.
    if (!target.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
      throw WebSocketError(WebSocketErrorKind::tls, "WebSocket TLS to " + self->peer + " failed: cannot set SNI");
    tls_stream.set_verify_callback(ssl::host_name_verification(target.host));

    auto [cec, ep] = co_await beast::get_lowest_layer(*self->secure)
                         .async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (self->aborted) throw Cancelled();
    if (cec) throw self->failure(WebSocketErrorKind::connect, "connection", cec);
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (self->aborted) throw Cancelled();
    if (hec) throw self->failure(WebSocketErrorKind::tls, "TLS handshake", hec);
    beast::get_lowest_layer(*self->secure).expires_never();
    co_await self->upgrade(*self->secure, target);
  }

  template <class Ws>
  static awaitable<WebSocketMessage> read_on(std::shared_ptr<Impl> self, Ws& ws) {
    self->buffer.clear();
    auto [ec, n] = co_await ws.async_read(self->buffer, asio::as_tuple(asio::use_awaitable));
    if (self->aborted) {
      // Dropped by the writer (the peer stopped reading) rather than cancelled by the caller.
      if (!self->drop_reason.empty()) self->check_usable();
      throw Cancelled();
    }
    if (ec) {
      self->open = false;
      if (ec == websocket::error::closed) {
        self->close_code = static_cast<int>(ws.reason().code);
        self->close_reason = std::string(ws.reason().reason.c_str());
        throw WebSocketError(WebSocketErrorKind::closed,
                             fmt::format("WebSocket to {} closed by peer (code {}{}{})", self->peer, self->close_code,
                                         self->close_reason.empty() ? "" : ": ", self->close_reason));
      }
      throw self->failure(WebSocketErrorKind::closed, "receive", ec);
    }
    WebSocketMessage msg;
    msg.binary = ws.got_binary();
    msg.data = beast::buffers_to_string(self->buffer.data());
    self->buffer.consume(n);
    co_return msg;
  }

  static awaitable<WebSocketMessage> do_read(std::shared_ptr<Impl> self) {
    if (self->plain) co_return co_await read_on(self, *self->plain);
    co_return co_await read_on(self, *self->secure);
  }

  // Ends when `limit` passes (and then drops the connection, which ends a write stuck on a peer
  // that does not read), or when cancelled because the write finished first.
  static awaitable<void> write_deadline(std::shared_ptr<Impl> self, std::chrono::milliseconds limit) {
    asio::steady_timer timer(self->executor, limit);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) self->fail(fmt::format("no message written within {} ms (the peer does not read)", limit.count()));
  }

  template <class Ws>
  static awaitable<error_code> write_on(std::shared_ptr<Impl> self, Ws& ws, const std::string& data, bool binary) {
    ws.binary(binary);
    auto outcome = co_await (ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable)) ||
                             write_deadline(self, self->options.write_timeout));
    if (outcome.index() == 1) co_return error_code(asio::error::timed_out);
    co_return std::get<0>(std::get<0>(outcome));
  }

  // The only coroutine that writes (Beast allows one write at a time); runs until the queue is empty.
  static awaitable<void> writer(std::shared_ptr<Impl> self) {
    struct Idle {
      Impl& impl;
      ~Idle() { impl.writing = false; }
    } idle{*self};
    while (!self->queue.empty() && self->open) {
      auto [data, binary] = std::move(self->queue.front());
      self->queue.pop_front();
      error_code ec;
      if (self->plain) {
        ec = co_await write_on(self, *self->plain, data, binary);
      } else {
        ec = co_await write_on(self, *self->secure, data, binary);
      }
      self->queued_bytes -= data.size();
      if (ec) {
        co_await throw_if_cancelled();
        self->open = false;
        if (self->drop_reason.empty() && !self->aborted) self->fail("send failed: " + ec.message());
        self->abort();
        co_return;
      }
    }
  }

  template <class Ws>
  static awaitable<void> close_on(std::shared_ptr<Impl> self, Ws& ws) {
    auto [ec] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)self;
  }

  static awaitable<void> do_close(std::shared_ptr<Impl> self) {
    if (self->plain) {
      co_await close_on(self, *self->plain);
    } else {
      co_await close_on(self, *self->secure);
    }
  }
};

WebSocketClient::WebSocketClient() = default;

WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  impl_->abort();
  // A writer still running holds the state it uses and ends as soon as it runs again.
  impl_->writers.cancel_all();
}

awaitable<void> WebSocketClient::connect(std::string url, WebSocketOptions options) {
  co_await throw_if_cancelled();
  if (impl_) throw WebSocketError(WebSocketErrorKind::other, "WebSocket client already used for a connection");
  Target target = parse_url(url);
  impl_ = std::make_shared<Impl>(co_await asio::this_coro::executor);
  auto self = impl_;
  self->options = std::move(options);
  self->peer = target.host_header.find(':') == std::string::npos ? target.host_header + ":" + target.port
                                                                   : target.host_header;
  const auto limit = self->options.connect_timeout;
  co_await Impl::guarded(self, Impl::do_connect(self, std::move(target)), limit, "connection");
  self->open = true;
}

awaitable<void> WebSocketClient::send_text(std::string text) { return send_message(std::move(text), false); }

awaitable<void> WebSocketClient::send_binary(std::string data) { return send_message(std::move(data), true); }

awaitable<void> WebSocketClient::send_message(std::string data, bool binary) {
  co_await throw_if_cancelled();
  if (!impl_) throw WebSocketError(WebSocketErrorKind::closed, "WebSocket is not connected");
  impl_->check_usable();
  if (!send(std::move(data), binary)) impl_->check_usable();
}

bool WebSocketClient::send(std::string data, bool binary) {
  if (!impl_ || !impl_->open || !impl_->drop_reason.empty()) return false;
  auto& d = *impl_;
  if (d.queue.size() + 1 > d.options.max_queued_frames || d.queued_bytes + data.size() > d.options.max_queued_bytes) {
    d.fail(fmt::format("outgoing queue full ({} messages, {} bytes waiting; the peer does not read)", d.queue.size(),
                       d.queued_bytes));
    return false;
  }
  d.queued_bytes += data.size();
  d.queue.emplace_back(std::move(data), binary);
  if (!d.writing) {
    d.writing = true;
    if (!d.writers.spawn(Impl::writer(impl_), "websocket writer to " + d.peer)) d.writing = false;
  }
  return true;
}

awaitable<WebSocketMessage> WebSocketClient::receive() {
  co_await throw_if_cancelled();
  if (!impl_) throw WebSocketError(WebSocketErrorKind::closed, "WebSocket is not connected");
  auto self = impl_;
  self->check_usable();
  co_return co_await Impl::guarded(self, Impl::do_read(self), self->options.receive_timeout, "receive");
}

awaitable<void> WebSocketClient::close() {
  co_await throw_if_cancelled();
  if (!impl_ || !impl_->open) {
    if (impl_) impl_->abort();
    co_return;
  }
  auto self = impl_;
  bool cancelled = false;
  try {
    // Queued messages go out first; a writer still busy after the deadline is cut off.
    if (!co_await self->writers.join(Clock::now() + std::chrono::seconds(3))) self->abort();
    co_await self->writers.cancel_and_join(Clock::now() + std::chrono::seconds(1));
    if (!self->aborted) {
      self->open = false;
      co_await Impl::guarded(self, Impl::do_close(self), std::chrono::seconds(3), "close");
    }
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const std::exception&) {
  }
  self->abort();
  if (cancelled) throw Cancelled();
}

bool WebSocketClient::is_open() const { return impl_ && impl_->open; }
int WebSocketClient::close_code() const { return impl_ ? impl_->close_code : 0; }
std::string WebSocketClient::close_reason() const { return impl_ ? impl_->close_reason : std::string(); }

}  // namespace tavrel::net
