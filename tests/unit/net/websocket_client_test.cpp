// The WebSocket client against a real server (websockets on Debian's Python) on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/websocket_client.hpp"

namespace tavrel::net {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::FakeService;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempHome;
using tavrel::testing::run_loop;

// Scheme and host are separate parameters because the certificate test reaches one server both as
// localhost and as 127.0.0.1.
std::string url(const FakeService& fake, const std::string& scheme, const std::string& host, const std::string& path) {
  return scheme + "://" + host + ":" + std::to_string(fake.port()) + path;
}

// Both limits stay below the 10 s that failure_of allows by default, so a stuck exchange ends as a
// WebSocketError before the loop's own limit. Tests that need other limits change single fields of
// the result.
WebSocketOptions quick() {
  WebSocketOptions o;
  o.connect_timeout = 5s;
  o.receive_timeout = 5s;
  return o;
}

// Runs `body` and returns the WebSocketError it ended with (nullopt if none).
template <class F>
std::optional<WebSocketError> failure_of(F body, std::chrono::milliseconds limit = 10s) {
  // The coroutine captures body and error by reference, which works because both live in this
  // frame until run_loop returns.
  std::optional<WebSocketError> error;
  auto wrapped = [&]() -> awaitable<void> {
    try {
      co_await body();
    } catch (const WebSocketError& e) {
      // Copied out because e ends with the handler. Other exception types are not caught here and
      // leave the coroutine.
      error = e;
    }
  };
  run_loop(wrapped, limit);
  return error;
}

TEST(WebSocketClientTest, ExchangesTextAndBinaryMessagesAndReportsThePeersClose) {
  FakeService fake("fake_read_aloud.py");
  // Results are collected out here and checked after the loop, since the ASSERT macros contain a
  // plain return, which a coroutine may not use. Inside it only EXPECT works.
  std::vector<WebSocketMessage> got;
  std::optional<WebSocketError> error;
  int close_code = 0;
  std::string close_reason;
  // Starts as true so that the final false can only come from the assignment after the close.
  bool open_after_close = true;
  run_loop([&]() -> awaitable<void> {
    WebSocketClient ws;
    co_await ws.connect(url(fake, "ws", "127.0.0.1", "/echo"), quick());
    EXPECT_TRUE(ws.is_open());
    co_await ws.send_text("hello");
    got.push_back(co_await ws.receive());
    // The explicit length keeps the leading NUL; without it the string would be empty. The bytes
    // also cover 0xff, which is not valid in UTF-8 text.
    co_await ws.send_binary(std::string("\0\x01\xff", 3));
    got.push_back(co_await ws.receive());
    // One mebibyte must come back as a single message, however many reads it takes to arrive.
    co_await ws.send_text(std::string(1 << 20, 'x'));
    got.push_back(co_await ws.receive());
    // Two sends at once go out one after the other, in the order they were made.
    const auto ex = co_await asio::this_coro::executor;
    // Both tasks are spawned before either is waited on, so the two sends are pending together.
    // got[3] and got[4] then show the order in which they went out.
    auto first = Task<void>::spawn(ex, ws.send_text("first"));
    auto second = Task<void>::spawn(ex, ws.send_text("second"));
    co_await first.wait();
    co_await second.wait();
    got.push_back(co_await ws.receive());
    got.push_back(co_await ws.receive());
    // The fake answers this text by closing with code 4000 and reason "bye", so the next receive
    // throws instead of returning a message.
    co_await ws.send_text("close");
    try {
      co_await ws.receive();
    } catch (const WebSocketError& e) {
      error = e;
    }
    // Read while ws is still in scope: the client is local to this coroutine, and its close code
    // and reason stay available after the failed receive.
    close_code = ws.close_code();
    close_reason = ws.close_reason();
    open_after_close = ws.is_open();
  }, 10s);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_FALSE(got[0].binary);
  EXPECT_EQ(got[1].data, std::string("\0\x01\xff", 3));
  EXPECT_TRUE(got[1].binary);
  EXPECT_EQ(got[2].data.size(), 1u << 20);
  EXPECT_EQ(got[3].data, "first");
  EXPECT_EQ(got[4].data, "second");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WebSocketErrorKind::closed);
  EXPECT_EQ(close_code, 4000);
  EXPECT_EQ(close_reason, "bye");
  EXPECT_NE(std::string(error->what()).find("4000: bye"), std::string::npos) << error->what();
  EXPECT_FALSE(open_after_close);
}

TEST(WebSocketClientTest, RefusedUpgradeCarriesStatusAndHeadersButNotTheQuery) {
  // The fake expects a different token from the one in the URL below, which makes it answer the
  // upgrade with 403.
  FakeService fake("fake_read_aloud.py", {"--token", "EXPECTED"});
  auto error = failure_of([&]() -> awaitable<void> {
    WebSocketClient ws;
    co_await ws.connect(url(fake, "ws", "127.0.0.1", "/speak?TrustedClientToken=SECRET"), quick());
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WebSocketErrorKind::handshake);
  EXPECT_EQ(error->status(), 403);
  EXPECT_TRUE(error->header("date").has_value());
  // The query can carry a credential and error texts tend to end up in logs, so the URL must not
  // be quoted whole.
  EXPECT_EQ(std::string(error->what()).find("SECRET"), std::string::npos) << error->what();
}

TEST(WebSocketClientTest, BadUrlsAndClosedPortsFailAsConnectErrors) {
  // In turn a wrong scheme, no host, a port that is not a number, and a well-formed URL whose port
  // is expected to be closed. Callers see the same kind for a URL that cannot be used and a server
  // that cannot be reached.
  for (const std::string bad : {"http://127.0.0.1/x", "ws://", "ws://host:port/x", "ws://127.0.0.1:1/x"}) {
    auto error = failure_of([&]() -> awaitable<void> {
      WebSocketClient ws;
      co_await ws.connect(bad, quick());
    });
    ASSERT_TRUE(error) << bad;
    EXPECT_EQ(error->kind(), WebSocketErrorKind::connect) << bad << ": " << error->what();
  }
}

TEST(WebSocketClientTest, TimeLimitsAndCancellationEndWaitsPromptly) {
  // A listener that never accepts: the TCP connection is made by the kernel, the upgrade never answered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname has to read it back before the URL
  // can be built.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string mute = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  auto error = failure_of([&]() -> awaitable<void> {
    WebSocketClient ws;
    WebSocketOptions o;
    // The TCP connect succeeds at once here, so this limit has to cover the wait for the upgrade
    // answer too. The 5 s loop limit leaves ample room to tell the two apart.
    o.connect_timeout = 300ms;
    co_await ws.connect(mute, o);
  }, 5s);
  ::close(fd);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WebSocketErrorKind::timeout) << error->what();

  FakeService fake("fake_read_aloud.py");
  error = failure_of([&]() -> awaitable<void> {
    WebSocketClient ws;
    WebSocketOptions o = quick();
    // The upgrade succeeds on this path, so the timeout can only come from the receive that
    // follows.
    o.receive_timeout = 200ms;
    co_await ws.connect(url(fake, "ws", "127.0.0.1", "/silent"), o);
    co_await ws.receive();
  }, 5s);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), WebSocketErrorKind::timeout) << error->what();

  // No limit: only cancelling the waiting task ends the receive.
  bool cancelled = false;
  run_loop([&]() -> awaitable<void> {
    WebSocketClient ws;
    WebSocketOptions o = quick();
    // Zero switches the limit off; it does not mean that the wait expires at once.
    o.receive_timeout = 0ms;
    co_await ws.connect(url(fake, "ws", "127.0.0.1", "/silent"), o);
    auto waiting = Task<WebSocketMessage>::spawn(co_await asio::this_coro::executor, ws.receive());
    // Gives the receive time to start waiting, so that the cancel meets a suspended operation and
    // not a task that has yet to run.
    co_await sleep_for(100ms);
    waiting.cancel();
    try {
      co_await waiting.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    // Cancelling a receive gives up the connection as well, so the client cannot simply be asked
    // to receive again.
    EXPECT_FALSE(ws.is_open());
  }, 5s);
  EXPECT_TRUE(cancelled);
}

TEST(WebSocketClientTest, SecureConnectionsVerifyTheCertificateAndSendTheServerName) {
  if (!find_executable("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempHome home;
  auto make_cert = [&](const std::string& name) {
    const auto cert = home.path() / (name + ".pem");
    const auto key = home.path() / (name + ".key");
    const auto r = run_process_sync({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                     cert.string(), "-days", "1", "-subj", "/CN=localhost", "-addext",
                                     "subjectAltName=DNS:localhost"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::make_pair(cert, key);
  };
  const auto [cert, key] = make_cert("server");
  // Same subject and names as the first certificate but another key, so trusting this one instead
  // changes only the trust and not the name check.
  const auto [other_cert, other_key] = make_cert("other");
  FakeService fake("fake_read_aloud.py", {"--certfile", cert.string(), "--keyfile", key.string()});

  {
    // OpenSSL takes its default CA file from this variable. It has to be set before connecting,
    // and the scope ends the setting before the next block trusts another file.
    ScopedEnv trust("SSL_CERT_FILE", cert.string());
    std::optional<WebSocketMessage> sni;
    auto error = failure_of([&]() -> awaitable<void> {
      WebSocketClient ws;
      co_await ws.connect(url(fake, "wss", "localhost", "/echo"), quick());
      // The fake answers this text with the server name it received in the TLS handshake.
      co_await ws.send_text("sni?");
      sni = co_await ws.receive();
      co_await ws.close();
    });
    // gtest evaluates the streamed text only when the check fails, so an empty error is not
    // dereferenced.
    EXPECT_FALSE(error) << error->what();
    ASSERT_TRUE(sni);
    EXPECT_EQ(sni->data, "localhost");

    // The certificate names localhost only.
    error = failure_of([&]() -> awaitable<void> {
      WebSocketClient ws;
      // Trust is the same as in the successful case and only the host differs, so the failure
      // comes from the name check.
      co_await ws.connect(url(fake, "wss", "127.0.0.1", "/echo"), quick());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), WebSocketErrorKind::tls) << error->what();
  }
  {
    // The reverse case: the name matches, but the server's certificate is not the trusted one.
    ScopedEnv trust("SSL_CERT_FILE", other_cert.string());
    auto error = failure_of([&]() -> awaitable<void> {
      WebSocketClient ws;
      co_await ws.connect(url(fake, "wss", "localhost", "/echo"), quick());
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), WebSocketErrorKind::tls) << error->what();
  }
}

}  // namespace
}  // namespace tavrel::net
