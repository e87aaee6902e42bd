// The stream-independent part of the client: URLs, the outgoing queue and its writer, time limits
// and the public calls. The streams themselves are in websocket_client_plain.cpp and
// websocket_client_tls.cpp.

#include "tavrel/net/websocket_client.hpp"

#include <boost/asio/ip/address.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/websocket_client_impl.hpp"

namespace tavrel::net {

using boost::system::error_code;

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

// ws[s]://[user@]host[:port][/path][?query][#fragment]
WsTarget parse_url(std::string_view url) {
  WsTarget t;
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

void WsClientState::fail(std::string why) {
  if (!drop_reason.empty()) return;
  drop_reason = std::move(why);
  log::warning("WebSocket to {} dropped: {}", peer, drop_reason);
  abort();
}

struct WebSocketClient::Impl : WsClientState {
  using WsClientState::WsClientState;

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

  // Drops the connection when the write under way is still running after the write time-out, which
  // ends a write stuck on a peer that does not read. A deadline that fires after its write finished
  // finds `writes_done` moved on and does nothing.
  static void arm_write_deadline(const std::shared_ptr<Impl>& self) {
    const auto limit = self->options.write_timeout;
    if (limit.count() <= 0) return;
    self->write_timer.expires_after(limit);
    self->write_timer.async_wait([self, seq = self->writes_done, limit](const error_code& ec) {
      if (ec || self->writes_done != seq) return;
      self->fail(fmt::format("no message written within {} ms (the peer does not read)", limit.count()));
    });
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
      arm_write_deadline(self);
      const error_code ec = co_await self->transport->write(data, binary);
      ++self->writes_done;
      self->write_timer.cancel();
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
  WsTarget target = parse_url(url);
  impl_ = std::make_shared<Impl>(co_await asio::this_coro::executor);
  auto self = impl_;
  self->transport = target.tls ? make_tls_transport(self->executor) : make_plain_transport(self->executor);
  self->options = std::move(options);
  self->peer = target.host_header.find(':') == std::string::npos ? target.host_header + ":" + target.port
                                                                   : target.host_header;
  const auto limit = self->options.connect_timeout;
  co_await Impl::guarded(self, self->transport->connect(self, std::move(target)), limit, "connection");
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
  // Bounded by bytes (each message charged a small fixed cost besides its data) and by the write
  // deadline, not by a count that a burst of small messages reaches while the peer reads normally.
  constexpr std::size_t kMessageCost = 64;
  if (d.queued_bytes + (d.queue.size() + 1) * kMessageCost + data.size() > d.options.max_queued_bytes) {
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
  co_return co_await Impl::guarded(self, self->transport->read(self), self->options.receive_timeout, "receive");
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
      co_await Impl::guarded(self, self->transport->close(self), std::chrono::seconds(3), "close");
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
