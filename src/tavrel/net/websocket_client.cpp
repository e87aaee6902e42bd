// The stream-independent part of the client: URLs, the outgoing queue and its writer, time limits
// and the public calls. The streams themselves are in websocket_client_plain.cpp and
// websocket_client_tls.cpp.

#include "tavrel/net/websocket_client.hpp"

#include <boost/asio/ip/address.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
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
  // Reached only by a value outside the enumerators.
  return "other";
}

WebSocketError::WebSocketError(WebSocketErrorKind kind, std::string message, int status, Headers headers)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status), headers_(std::move(headers)) {}

// Names compare without regard to case; when a header is repeated, the first one wins.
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
  // The fragment goes first, so that a slash or question mark inside it cannot be taken for the
  // end of the authority.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string resource(authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end));
  // The last '@' counts, so user information that itself contains one is dropped whole. It is
  // discarded, not sent as credentials.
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
  // Only the error code matters here: it tells an address literal from a name.
  asio::ip::make_address(t.host, ec);
  t.host_is_ip = !ec;
  const std::string bracketed = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + t.port;
  if (resource.empty() || resource.front() == '?') resource.insert(0, "/");
  t.resource = std::move(resource);
  return t;
}

}  // namespace

// The first reason wins: later calls return early, so the log names the cause and not the errors
// that follow from it. `why` must not be empty, since a non-empty drop_reason is what marks the
// connection as dropped.
void WsClientState::fail(std::string why) {
  if (!drop_reason.empty()) return;
  drop_reason = std::move(why);
  log::warning("WebSocket to {} dropped: {}", peer, drop_reason);
  abort();
}

struct WebSocketClient::Impl : WsClientState {
  using WsClientState::WsClientState;

  // Runs `op` as a task of the client and waits for it, at most `limit` (0: no limit). On expiry,
  // or when the caller is cancelled, the connection is dropped and the task cancelled; every
  // operation then ends at once (the socket is closed; a name lookup stops being waited for), and
  // the task is waited for here, briefly, so that the caller gets control back with nothing of the
  // client still running on its behalf.
  template <class T>
  awaitable<T> guarded(awaitable<T> op, std::chrono::milliseconds limit, std::string what) {
    std::optional<T> result;
    std::exception_ptr error;
    bool ended = false;
    auto run = [&](awaitable<T> aw) -> awaitable<void> {
      try {
        result.emplace(co_await std::move(aw));
      } catch (...) {
        error = std::current_exception();
      }
      ended = true;
      done.notify_all();
    };
    if (!operations.spawn(run(std::move(op)), "websocket " + what + " to " + peer))
      throw WebSocketError(WebSocketErrorKind::closed, "WebSocket to " + peer + " has been closed");
    const auto deadline =
        limit.count() > 0 ? Clock::now() + limit : Clock::now() + std::chrono::hours(24 * 365);
    bool cancelled = false;
    try {
      while (!ended) {
        if (!co_await done.wait_until(deadline)) break;
      }
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (!ended) {
      abort();
      operations.cancel_all();
      // `run` refers to this frame: it must have ended before the frame goes.
      co_await reset_cancellation();
      while (!ended) co_await done.wait();
      if (cancelled) throw Cancelled();
      throw WebSocketError(WebSocketErrorKind::timeout,
                           fmt::format("WebSocket {} to {} timed out after {} ms", what, peer, limit.count()));
    }
    if (error) rethrow_translated(error);
    co_return std::move(*result);
  }

  // The same for an operation without a result.
  awaitable<void> guarded_void(awaitable<void> op, std::chrono::milliseconds limit, std::string what) {
    auto wrapped = [](awaitable<void> aw) -> awaitable<bool> {
      co_await std::move(aw);
      co_return true;
    };
    (void)co_await guarded(wrapped(std::move(op)), limit, std::move(what));
  }

  // Drops the connection when the write under way is still running after the write time-out, which
  // ends a write stuck on a peer that does not read. A deadline that fires after its write finished
  // finds `writes_done` moved on and does nothing. The timer belongs to this state, so a wait still
  // pending when the state goes completes with an error and never looks at it.
  void arm_write_deadline() {
    const auto limit = options.write_timeout;
    if (limit.count() <= 0) return;
    write_timer.expires_after(limit);
    write_timer.async_wait([this, seq = writes_done, limit](const error_code& ec) {
      if (ec || writes_done != seq) return;
      fail(fmt::format("no message written within {} ms (the peer does not read)", limit.count()));
    });
  }

  // The only coroutine that writes (Beast allows one write at a time); runs until the queue is empty.
  awaitable<void> writer() {
    struct Idle {
      Impl& impl;
      ~Idle() { impl.writing = false; }
    } idle{*this};
    while (!queue.empty() && open) {
      auto [data, binary] = std::move(queue.front());
      queue.pop_front();
      arm_write_deadline();
      const error_code ec = co_await transport->write(data, binary);
      ++writes_done;
      write_timer.cancel();
      queued_bytes -= data.size();
      if (ec) {
        co_await throw_if_cancelled();
        open = false;
        if (drop_reason.empty() && !aborted) fail("send failed: " + ec.message());
        abort();
        co_return;
      }
    }
  }

  bool idle() const { return writers.idle() && operations.idle(); }

  // Drops the connection and waits until every task of the client has ended; they end at once,
  // their socket being closed. Also from a cancelled caller, which then gets `Cancelled`.
  awaitable<void> drop_and_join() {
    abort();
    writers.cancel_all();
    operations.cancel_all();
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (cancelled) co_await reset_cancellation();
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    co_await writers.join(deadline);
    co_await operations.join(deadline);
    if (cancelled) throw Cancelled();
  }

  Notifier done;  // an operation of `guarded` ended
};

WebSocketClient::WebSocketClient() = default;

WebSocketClient::~WebSocketClient() {
  if (!impl_) return;
  impl_->abort();
  impl_->writers.cancel_all();
  impl_->operations.cancel_all();
  if (impl_->idle() || TaskGroup::abort_on_leftovers()) return;  // the groups report and abort
  // close() was not awaited and a task of the client still runs: it would resume into freed
  // memory, so the state is left to it (a small leak, in an owner that has a bug to fix).
  log::error("WebSocket client to {} destroyed before close() ended its tasks", impl_->peer);
  (void)impl_.release();
}

awaitable<void> WebSocketClient::connect(std::string url, WebSocketOptions options) {
  co_await throw_if_cancelled();
  if (impl_) throw WebSocketError(WebSocketErrorKind::other, "WebSocket client already used for a connection");
  WsTarget target = parse_url(url);
  impl_ = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& d = *impl_;
  d.transport = target.tls ? make_tls_transport() : make_plain_transport();
  d.options = std::move(options);
  d.peer = target.host_header.find(':') == std::string::npos ? target.host_header + ":" + target.port
                                                               : target.host_header;
  const auto limit = d.options.connect_timeout;
  co_await d.guarded_void(d.transport->connect(d, std::move(target)), limit, "connection");
  d.open = true;
}

awaitable<void> WebSocketClient::send_text(std::string text) { return send_message(std::move(text), false); }

awaitable<void> WebSocketClient::send_binary(std::string data) { return send_message(std::move(data), true); }

// Completion means the message was queued, not that it was written. check_usable() runs again
// after a refusal because send() may itself have just dropped the connection over a full queue.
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
    if (!d.writers.spawn(d.writer(), "websocket writer to " + d.peer)) d.writing = false;
  }
  return true;
}

awaitable<WebSocketMessage> WebSocketClient::receive() {
  co_await throw_if_cancelled();
  if (!impl_) throw WebSocketError(WebSocketErrorKind::closed, "WebSocket is not connected");
  auto& d = *impl_;
  d.check_usable();
  std::optional<WebSocketMessage> message;
  std::exception_ptr failure;
  try {
    message.emplace(co_await d.guarded(d.transport->read(d), d.options.receive_timeout, "receive"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (message) co_return std::move(*message);
  // The connection cannot be used after a failed receive: the writer ends with it, so that an
  // owner which lets the client go on this error frees nothing that still runs.
  co_await d.drop_and_join();
  std::rethrow_exception(failure);
}

awaitable<void> WebSocketClient::drop() {
  if (impl_) co_await impl_->drop_and_join();
}

awaitable<void> WebSocketClient::close() {
  if (!impl_) co_return;
  auto& d = *impl_;
  auto state = co_await asio::this_coro::cancellation_state;
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!cancelled && d.open) {
    try {
      // Queued messages go out first; a writer still busy after the deadline is cut off.
      if (!co_await d.writers.join(Clock::now() + std::chrono::seconds(3))) d.abort();
      co_await d.writers.cancel_and_join(Clock::now() + std::chrono::seconds(1));
      if (!d.aborted) {
        d.open = false;
        co_await d.guarded_void(d.transport->close(), std::chrono::seconds(3), "close");
      }
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (const std::exception&) {
    }
  }
  // Whatever happened, the connection is gone and so is every task of the client: an operation
  // still running in another coroutine ends with the dropped socket.
  co_await d.drop_and_join();
  if (cancelled) throw Cancelled();
}

bool WebSocketClient::is_open() const { return impl_ && impl_->open; }
// impl_ is kept after close(), so the code and reason can still be read then; before connect()
// they are 0 and empty.
int WebSocketClient::close_code() const { return impl_ ? impl_->close_code : 0; }
std::string WebSocketClient::close_reason() const { return impl_ ? impl_->close_reason : std::string(); }

}  // namespace tavrel::net
