/*
 * Carries the client's messages over an unencrypted TCP socket. Connecting resolves the host,
 * opens the socket and then upgrades it, and the later reads and writes use the stream that this
 * leaves behind.
 */
#include "tavrel/net/websocket_client_ops.hpp"

namespace tavrel::net {

namespace {

class PlainTransport final : public WsTransport {
 public:
  PlainTransport() = default;

  awaitable<void> connect(WsClientState& state, WsTarget target) override {
    auto endpoints = co_await ws_resolve(state, target);
    ws_ = std::make_unique<PlainWs>(state.executor);
    auto [cec, ep] =
        co_await beast::get_lowest_layer(*ws_).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    // Tested before cec, because abort() closes the socket and the resulting error would otherwise
    // be reported as a failed connection.
    if (state.aborted) throw Cancelled();
    if (cec) throw state.failure(WebSocketErrorKind::connect, "connection", cec);
    beast::get_lowest_layer(*ws_).expires_never();
    co_await ws_upgrade(*ws_, state, target);
  }

  awaitable<WebSocketMessage> read(WsClientState& state) override {
    return ws_read(*ws_, buffer_, state);
  }
  awaitable<boost::system::error_code> write(const std::string& data, bool binary) override {
    return ws_write(*ws_, data, binary);
  }
  awaitable<void> close() override { return ws_close(*ws_); }

  void abort() override {
    boost::system::error_code ec;
    // No stream exists while the name is being resolved; ws_resolve then notices the abort through
    // state.aborted.
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::unique_ptr<PlainWs> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<WsTransport> make_plain_transport() { return std::make_unique<PlainTransport>(); }

}  // namespace tavrel::net
