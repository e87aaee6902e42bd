/*
 * Carries the client's messages over TLS, with the peer's certificate and host name verified.
 * Connecting runs in a fixed order: resolve, load the trust store, create the stream, set the name
 * checks, open the socket, shake hands and upgrade. An abort at a network step surfaces as
 * Cancelled rather than as that step's error.
 */
#include <openssl/ssl.h>

#include <cstdlib>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "tavrel/net/websocket_client_ops.hpp"

namespace tavrel::net {

namespace {

namespace ssl = asio::ssl;

class TlsTransport final : public WsTransport {
 public:
  TlsTransport() = default;

  awaitable<void> connect(WsClientState& state, WsTarget target) override {
    auto endpoints = co_await ws_resolve(state, target);
    context_.emplace(ssl::context::tls_client);
    auto& ctx = *context_;
    boost::system::error_code vec;
    // A variable that is set but empty counts as unset and selects the system's default paths.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
      ctx.load_verify_file(file, vec);
    } else {
      ctx.set_default_verify_paths(vec);
    }
    if (vec) throw state.failure(WebSocketErrorKind::tls, "trust store", vec);
    ctx.set_verify_mode(ssl::verify_peer);
    // The stream takes its verification settings from the context when it is created, so the trust
    // store and verify mode are set before this.
    ws_ = std::make_unique<TlsWs>(state.executor, ctx);
    auto& tls_stream = ws_->next_layer();
    // SNI carries names only; an address literal is checked against the certificate's IP entries.
    if (!target.host_is_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
      throw WebSocketError(WebSocketErrorKind::tls, "WebSocket TLS to " + state.peer + " failed: cannot set SNI");
    // Chain verification alone would accept a valid certificate issued for another host; this also
    // ties it to target.host.
    tls_stream.set_verify_callback(ssl::host_name_verification(target.host));

    auto [cec, ep] =
        co_await beast::get_lowest_layer(*ws_).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (state.aborted) throw Cancelled();
    if (cec) throw state.failure(WebSocketErrorKind::connect, "connection", cec);
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (state.aborted) throw Cancelled();
    if (hec) throw state.failure(WebSocketErrorKind::tls, "TLS handshake", hec);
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
    // Closes the TCP socket beneath the TLS layer, without a TLS shutdown, which would have to
    // wait for the peer.
    if (ws_) beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::optional<ssl::context> context_;  // declared first: it outlives the stream made with it
  std::unique_ptr<TlsWs> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<WsTransport> make_tls_transport() { return std::make_unique<TlsTransport>(); }

}  // namespace tavrel::net
