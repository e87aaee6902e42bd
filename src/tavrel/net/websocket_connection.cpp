/*
 * Runs one server-side connection: send() queues text frames without waiting, writer() drains them
 * under a deadline, and read() returns incoming messages. They share the closing flag, which stops
 * new frames and ends the writer, and the failure text, which lets read() report why the
 * connection was dropped. close() ends the writer before it attempts the close handshake.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrel/core/task.hpp"
#include "tavrel/net/websocket_connection_impl.hpp"

namespace tavrel::net {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// The only coroutine that writes to the stream (Beast allows one write at a time).
awaitable<void> WsConnection::Impl::writer() {
  asio::steady_timer deadline(ws.get_executor());
  for (;;) {
    while (queue.empty() && !closing) co_await wake.wait();
    // Frames still queued at this point are not written; close() clears them.
    if (closing) co_return;
    std::string frame = std::move(queue.front());
    queue.pop_front();
    ws.text(true);
    deadline.expires_after(write_timeout);
    // Whichever ends first cancels the other; both have ended when this returns.
    auto outcome = co_await (ws.async_write(asio::buffer(frame), asio::as_tuple(use_awaitable)) ||
                             deadline.async_wait(asio::as_tuple(use_awaitable)));
    // Subtracted only after the write has ended, so a frame in flight still counts towards the
    // bound in send().
    bytes -= frame.size();
    if (outcome.index() == 1) {
      write_interrupted = true;
      co_await throw_if_cancelled();  // the owner stopped the writer: not the peer's fault
      // A timer that ended with an error did not reach the deadline, so the peer is not blamed.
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

// Returns nullopt when the peer closes with a close frame; other failures throw.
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
    // After fail() has closed the socket, ec shows just the consequence, so the recorded cause is
    // thrown instead.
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
  // For example, with 600 bytes pending, 3 frames queued and 100 new bytes, the charge is 600 + 4
  // * 64 + 100 = 956. A limit of 1000 accepts that, while a new frame of 145 bytes makes 1001 and
  // drops the connection.
  const std::size_t charged = d.bytes + (d.queue.size() + 1) * Impl::kFrameCost + text.size();
  if (charged > d.max_bytes) {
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
  // A repeated call returns at once, even if the first is still in progress.
  if (d.close_started) co_return;
  d.close_started = true;
  d.closing = true;
  d.wake.notify_all();
  // The writer goes first, so that no write is running when the close frame is sent. A write
  // cancelled halfway leaves the stream unusable; then the socket is simply closed.
  if (!co_await d.writers.cancel_and_join(Clock::now() + std::chrono::seconds(2))) {
    // The writer did not end in time; closing the socket makes its pending write fail, so the
    // second join can finish.
    d.drop_socket();
    co_await d.writers.join(Clock::now() + std::chrono::seconds(1));
  }
  d.queue.clear();
  if (!d.dropped && !d.write_interrupted && d.ws.is_open()) {
    try {
      // Bounded because the peer may never answer the close frame. Errors are ignored, as the
      // socket is closed next either way.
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

}  // namespace tavrel::net
