// The WebSocket server over real sockets on 127.0.0.1: upgrades refused by Origin and Host, and the
// per-connection writer that never lets a peer which stops reading hold anyone else up.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/run_loop.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/websocket_client.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::net {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// A client that performs the upgrade by hand and then, unless asked, never reads again: its small
// receive buffer fills and the server's writes stall.
struct RawPeer {
  explicit RawPeer(const Executor& ex) : socket(ex) {}
  tcp::socket socket;

  // The HTTP status of the upgrade answer.
  awaitable<int> upgrade(uint16_t port, std::vector<std::string> headers) {
    socket.open(tcp::v4());
    // Set between open() and connect, because TCP settles the window it will offer while
    // connecting; a smaller buffer asked for later might not hold the server back.
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(server, use_awaitable);
    std::string request = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    // The headers go out as given and in order, with no Host or Origin added, so a caller can
    // leave one out, send a foreign one or repeat it.
    for (const auto& h : headers) request += h + "\r\n";
    request += "\r\n";
    co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
    std::string answer;
    // as_tuple hands the error back as a value, so a server that hangs up, or a head longer than
    // 4096 bytes, ends as status 0 below instead of an exception.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer, 4096), "\r\n\r\n",
                                                  asio::as_tuple(use_awaitable));
    // The code sits behind the nine characters of "HTTP/1.1 ": in "HTTP/1.1 101 Switching"
    // substr(9, 3) is "101". Twelve characters are the least that hold it, and 0 stands for no
    // usable answer.
    if (ec || answer.size() < 12) co_return 0;
    co_return std::stoi(answer.substr(9, 3));
  }
};

// A server whose handler keeps every connection and reads until it ends.
struct Fixture {
  // The handler captures this, so a Fixture has to stay where it was built while its server runs.
  // The tests keep it as a local of the coroutine and close the server before that coroutine ends.
  explicit Fixture(const Executor& ex, WsServerOptions options)
      : server(ex, with_loopback(std::move(options)), [this](std::shared_ptr<WsConnection> c) { return serve(c); }) {}

  // Whatever host and port a test passes are overwritten. Port 0 lets the kernel choose a free
  // one, so the real number has to be read from server.port() after listen().
  static WsServerOptions with_loopback(WsServerOptions o) {
    o.host = "127.0.0.1";
    o.port = 0;
    return o;
  }

  awaitable<void> serve(std::shared_ptr<WsConnection> c) {
    // Stored before the first read, so a test can find the connection and send on it although its
    // peer never says anything.
    connections.push_back(c);
    try {
      while (co_await c->read()) {
      }
    } catch (const Cancelled&) {
      // Cancellation is passed on and leaves no entry in ended; that list holds only sessions
      // whose read failed with some other exception. A read that returns false ends the session
      // without an entry too.
      throw;
    } catch (const std::exception& e) {
      ended.push_back(e.what());
    }
  }

  // A client can hold its 101 before the handler has run, so this polls for up to 500 x 10 ms = 5
  // s. Tests that use connections[0] and [1] for particular peers wait after each one, which fixes
  // the order.
  awaitable<void> wait_for_connections(size_t n) {
    for (int i = 0; i < 500 && connections.size() < n; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(connections.size(), n);
  }

  std::vector<std::shared_ptr<WsConnection>> connections;
  std::vector<std::string> ended;
  // Declared last so that it is destroyed first: its handler writes to the two vectors above,
  // which must still exist until then.
  WsServer server;
};

std::string host_header(uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port); }
// Built outside the co_await statements (g++ 12 miscompiles braced lists there).
std::vector<std::string> plain_upgrade(uint16_t port) { return {host_header(port)}; }

TEST(WsServerTest, UpgradesAreJudgedByOriginAndHost) {
  log::Capture logs;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    WsServerOptions options;
    options.allowed_origins = {"tavrel-app://desktop"};
    Fixture f(ex, options);
    f.server.listen();
    const uint16_t port = f.server.port();
    struct Case {
      std::vector<std::string> headers;
      int status;
    };
    const Case cases[] = {
        {{host_header(port)}, 101},
        {{host_header(port), "Origin: file://"}, 101},
        {{"Host: localhost:" + std::to_string(port), "Origin: tavrel-app://desktop"}, 101},
        {{host_header(port), "Origin: null"}, 403},
        {{host_header(port), "Origin: http://127.0.0.1:" + std::to_string(port)}, 403},
        {{host_header(port), "Origin: chrome-extension://abc"}, 403},
        {{host_header(port), "Origin: file://", "Origin: file://"}, 403},
        {{"Host: rebound.example:" + std::to_string(port)}, 403},
        {{"Host: 127.0.0.1:1"}, 403},
    };
    for (const auto& c : cases) {
      // A new peer for each case, since an accepted upgrade turns its connection into a WebSocket
      // that can take no further HTTP request.
      RawPeer peer(ex);
      const int status = co_await peer.upgrade(port, c.headers);
      EXPECT_EQ(status, c.status) << c.headers.back();
    }
    co_await f.server.close();
  }, 20s);
  EXPECT_TRUE(logs.contains("warning|Refused WebSocket upgrade from web origin null (127.0.0.1:"));
  EXPECT_TRUE(logs.contains("Refused WebSocket upgrade with 2 Origin headers"));
  EXPECT_TRUE(logs.contains("Refused WebSocket upgrade for non-local Host rebound.example:"));
}

// One HTTP exchange on a connection kept between calls: the status line and the body.
struct PageClient {
  explicit PageClient(const Executor& ex) : socket(ex) {}
  tcp::socket socket;
  // Bytes received but not yet consumed. Reading up to a delimiter may take in more than the
  // headers, and the surplus belongs to the body or to the next answer on this connection.
  std::string pending;

  awaitable<void> connect(uint16_t port) {
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(server, use_awaitable);
  }

  // "" when the server closed the connection instead of answering.
  awaitable<std::string> exchange(std::string request, bool head) {
    // The buffer only points at the bytes. request is a by-value parameter and so lives in the
    // coroutine frame, which keeps it valid across the suspension even when the caller passed a
    // temporary.
    co_await asio::async_write(socket, asio::buffer(request), use_awaitable);
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(pending, 1 << 16), "\r\n\r\n",
                                                  asio::as_tuple(use_awaitable));
    if (ec) co_return std::string();
    // n counts up to and including the blank line, while pending may already hold part of the body
    // behind it.
    std::string headers = pending.substr(0, n);
    pending.erase(0, n);
    std::size_t length = 0;
    if (auto at = headers.find("Content-Length: "); at != std::string::npos) length = std::stoul(headers.substr(at + 16));
    // An answer to HEAD may state the length of a body that it does not carry, and waiting for
    // those bytes would hang. The upgrade is sent with head set for the same reason: no body
    // follows a 101.
    if (head) length = 0;
    // Only the missing part is read. For "<p>GET</p>", 10 bytes long, with 4 already in pending,
    // exactly 6 more are asked for; reading until end of stream would block on a connection that
    // stays open.
    if (pending.size() < length) {
      auto [rec, m] = co_await asio::async_read(socket, asio::dynamic_buffer(pending, 1 << 16),
                                               asio::transfer_exactly(length - pending.size()),
                                               asio::as_tuple(use_awaitable));
      if (rec) co_return std::string();
    }
    std::string body = pending.substr(0, length);
    pending.erase(0, length);
    co_return headers.substr(0, headers.find("\r\n")) + "|" + body;
  }
};

// No Connection header is sent, so HTTP/1.1 keeps the connection open by default and one
// PageClient can make several exchanges.
std::string get(const std::string& path, const std::string& host, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(WsServerTest, PlainRequestsGoToThePageHandlerOnlyForALocalHost) {
  log::Capture logs;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    int calls = 0;
    WsServerOptions options;
    options.page_handler = [&](const PageRequest& request) -> std::optional<PageResponse> {
      ++calls;
      // An empty optional means there is no such page, which the client is expected to see as a
      // 404 with a short text body.
      if (request.target != "/") return std::nullopt;
      PageResponse page;
      page.content_type = "text/html; charset=utf-8";
      page.headers = {{"X-Content-Type-Options", "nosniff"}};
      // The method is echoed so that the body shows what the handler was given; for HEAD the same
      // page is built, but its body must not arrive.
      page.body = "<p>" + request.method + "</p>";
      return page;
    };
    Fixture f(ex, options);
    f.server.listen();
    const uint16_t port = f.server.port();
    const std::string local = "127.0.0.1:" + std::to_string(port);

    // Several requests on one connection, then an upgrade on the same connection.
    PageClient client(ex);
    co_await client.connect(port);
    EXPECT_EQ(co_await client.exchange(get("/", local), false), "HTTP/1.1 200 OK|<p>GET</p>");
    EXPECT_EQ(co_await client.exchange(get("/", "localhost:" + std::to_string(port), "HEAD"), true), "HTTP/1.1 200 OK|");
    EXPECT_EQ(co_await client.exchange(get("/missing", local), false), "HTTP/1.1 404 Not Found|Not Found\n");
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: " + local +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string switched = co_await client.exchange(upgrade, true);
    EXPECT_EQ(switched, "HTTP/1.1 101 Switching Protocols|");
    co_await f.wait_for_connections(1);
    // GET, HEAD and /missing make three calls; the upgrade must not reach the page handler.
    EXPECT_EQ(calls, 3);

    // A name pointed at this machine by someone else's DNS gets nothing, not even the handler's time.
    PageClient rebound(ex);
    co_await rebound.connect(port);
    EXPECT_EQ(co_await rebound.exchange(get("/", "rebound.example:" + std::to_string(port)), false),
              "HTTP/1.1 403 Forbidden|Forbidden\n");
    EXPECT_EQ(calls, 3);
    co_await f.server.close();
  }, 20s);
  EXPECT_TRUE(logs.contains("Refused HTTP request for non-local Host rebound.example:"));

  // Without a handler a plain request is refused.
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    Fixture f(ex, WsServerOptions{});
    f.server.listen();
    PageClient client(ex);
    co_await client.connect(f.server.port());
    EXPECT_EQ(co_await client.exchange(get("/", "127.0.0.1:" + std::to_string(f.server.port())), false),
              "HTTP/1.1 403 Forbidden|Forbidden\n");
    co_await f.server.close();
  }, 10s);
}

TEST(WsServerTest, APeerThatStopsReadingNeitherDelaysOthersNorOutlivesTheWriteDeadline) {
  log::Capture logs;
  std::string failure;
  bool other_got_frame = false;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    WsServerOptions options;
    options.write_timeout = 300ms;
    Fixture f(ex, options);
    f.server.listen();
    RawPeer stalled(ex);
    const int status = co_await stalled.upgrade(f.server.port(), plain_upgrade(f.server.port()));
    EXPECT_EQ(status, 101);
    // Waiting here, before the second client connects, makes connections[0] the stalled peer and
    // connections[1] the reading one.
    co_await f.wait_for_connections(1);
    WebSocketClient other;
    WebSocketOptions client_options;
    client_options.receive_timeout = 5s;
    co_await other.connect("ws://127.0.0.1:" + std::to_string(f.server.port()), client_options);
    co_await f.wait_for_connections(2);

    // Far more than the kernel buffers hold: the writer of the first connection gets stuck.
    const std::string big(256 * 1024, 'x');
    // 32 x 256 KiB = 8 MiB. send() only queues, so each call returns true at once although the
    // peer takes almost nothing.
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(f.connections[0]->send(big));
    EXPECT_TRUE(f.connections[1]->send("hello"));
    const auto got = co_await other.receive();
    other_got_frame = got.data == "hello";

    // The 300 ms deadline runs out in the server's own writer, so the test polls for the failure
    // text, for at most 5 s. Once it is set, send() must refuse further frames.
    for (int i = 0; i < 500 && f.connections[0]->failure().empty(); ++i) co_await sleep_for(10ms);
    failure = f.connections[0]->failure();
    EXPECT_FALSE(f.connections[0]->send("more"));
    for (int i = 0; i < 200 && f.ended.empty(); ++i) co_await sleep_for(10ms);
    EXPECT_EQ(f.ended.size(), 1u);  // the stalled connection's read ended; the other is still open
    co_await other.close();
    co_await f.server.close();
  }, 20s);
  EXPECT_TRUE(other_got_frame);
  EXPECT_NE(failure.find("no frame written within 300 ms"), std::string::npos) << failure;
  EXPECT_TRUE(logs.contains("warning|Closing WebSocket connection 127.0.0.1:"));
}

TEST(WsServerTest, QueueBoundsDropTheConnectionAndCloseIsBoundedWithAStuckWrite) {
  log::Capture logs;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    WsServerOptions options;
    options.max_queued_bytes = 1000;
    // Far longer than the test may run, so that only the queue bound can be what drops these
    // connections.
    options.write_timeout = std::chrono::minutes(10);
    Fixture f(ex, options);
    f.server.listen();
    const uint16_t port = f.server.port();
    RawPeer by_frames(ex), by_bytes(ex);
    co_await by_frames.upgrade(port, plain_upgrade(port));
    co_await by_bytes.upgrade(port, plain_upgrade(port));
    co_await f.wait_for_connections(2);

    // Queued in one go, before the writer runs: tiny frames are charged more than their one byte,
    // so the byte bound holds for them too.
    int sent = 0;
    while (sent < 1000 && f.connections[0]->send("x")) ++sent;
    // The bounds bracket what a one-byte frame is charged: fewer than 100 accepted within 1000
    // bytes means at least 10 bytes each. The loop's own limit of 1000 only stops it if nothing is
    // ever refused.
    EXPECT_GE(sent, 4);
    EXPECT_LT(sent, 100);
    EXPECT_NE(f.connections[0]->failure().find("outgoing queue full"), std::string::npos);
    // The first 600 bytes fit under 1000; a second 600 would make 1200. No co_await separates the
    // two calls, so the first is still queued when the second is judged.
    EXPECT_TRUE(f.connections[1]->send(std::string(600, 'y')));
    EXPECT_FALSE(f.connections[1]->send(std::string(600, 'y')));
    // The peers see the connection end.
    for (RawPeer* peer : {&by_frames, &by_bytes}) {
      std::string rest;
      auto [ec, n] = co_await asio::async_read(peer->socket, asio::dynamic_buffer(rest, 1 << 20),
                                               asio::as_tuple(use_awaitable));
      // Either ending is right: a dropped TCP connection reaches the peer as an orderly end of
      // stream or as a reset, depending on what was still unsent or unread.
      EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }

    co_await f.server.close();

    // A write that can never finish (10 minutes of deadline) does not hold up closing the server.
    WsServerOptions patient;
    patient.write_timeout = std::chrono::minutes(10);
    Fixture g(ex, patient);
    g.server.listen();
    RawPeer stuck(ex);
    co_await stuck.upgrade(g.server.port(), plain_upgrade(g.server.port()));
    co_await g.wait_for_connections(1);
    auto big = std::string(8 * 1024 * 1024, 'z');
    EXPECT_TRUE(g.connections[0]->send(std::move(big)));
    // Gives the writer time to fill the kernel buffers and block. Without the pause the close
    // below might meet a frame whose write has not begun, which is a different case.
    co_await sleep_for(200ms);
    EXPECT_GT(g.connections[0]->queued_bytes(), 0u);  // still being written
    // Has to return well inside the 15 s given to run_loop; a close that waited for the write or
    // its deadline would overrun that.
    co_await g.server.close();
    EXPECT_FALSE(g.connections[0]->is_open());
  }, 15s);
  EXPECT_TRUE(logs.contains("outgoing queue full ("));
}

// A burst of thousands of small frames (a broadcast answering each message of a flooding window) is
// not a peer that stops reading: both directions queue it whole and the peer gets every frame.
TEST(WsServerTest, ABurstOfSmallFramesReachesAPeerThatReads) {
  constexpr int kBurst = 3000;
  int server_got = 0, client_got = 0;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    std::shared_ptr<WsConnection> accepted;
    WsServerOptions options;
    options.host = "127.0.0.1";
    WsServer server(ex, options, [&](std::shared_ptr<WsConnection> c) -> awaitable<void> {
      accepted = c;
      while (co_await c->read()) ++server_got;
    });
    server.listen();
    WebSocketClient client;
    WebSocketOptions client_options;
    client_options.receive_timeout = 10s;
    co_await client.connect("ws://127.0.0.1:" + std::to_string(server.port()), client_options);
    // connect() can return before the handler has stored the connection, so this waits up to 5 s
    // for it.
    for (int i = 0; i < 500 && !accepted; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(accepted);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the check above
    // is an EXPECT and this line keeps the null pointer from being used.
    if (!accepted) co_return;
    const std::string frame(150, 'p');
    // Nothing in this loop suspends, so this coroutine reads no frame until both queues have been
    // handed 3000 x 150 = 450,000 bytes of payload.
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_TRUE(accepted->send(frame)) << i;
      EXPECT_TRUE(client.send(frame, false)) << i;
    }
    while (client_got < kBurst) {
      auto message = co_await client.receive();
      if (message.data != frame) break;
      ++client_got;
    }
    // The client having all its frames says nothing about the other direction, which the handler
    // counts at its own pace.
    for (int i = 0; i < 500 && server_got < kBurst; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(accepted->is_open());
    EXPECT_TRUE(accepted->failure().empty()) << accepted->failure();
    co_await server.close();
  }, 20s);
  EXPECT_EQ(client_got, kBurst);
  EXPECT_EQ(server_got, kBurst);
}

TEST(WebSocketClientWriter, SendsNeverWaitAndAServerThatStopsReadingIsDropped) {
  log::Capture logs;
  std::optional<std::string> error;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    WsServerOptions options;
    options.host = "127.0.0.1";
    // A server that accepts and then never reads a frame.
    WsServer server(ex, options, [](std::shared_ptr<WsConnection>) -> awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
    });
    server.listen();
    WebSocketClient client;
    WebSocketOptions client_options;
    // Much shorter than the receive limit below, so the writer's deadline strikes first and the
    // receive does not end on its own timeout.
    client_options.write_timeout = 300ms;
    client_options.receive_timeout = 10s;
    co_await client.connect("ws://127.0.0.1:" + std::to_string(server.port()), client_options);
    const std::string big(256 * 1024, 'x');
    // 15 MiB, within the queue's 16 MiB bound: queued, none of them waits.
    for (int i = 0; i < 60; ++i) co_await client.send_text(big);
    // The sends have already returned without an error, so the drop shows up here: the server
    // sends nothing, and the pending receive can end only by failing.
    try {
      co_await client.receive();
    } catch (const WebSocketError& e) {
      error = e.what();
    }
    co_await server.close();
  }, 15s);
  // An ASSERT, because the next check dereferences error for its message; it is allowed here,
  // outside the coroutine.
  ASSERT_TRUE(error);
  EXPECT_TRUE(logs.contains("dropped: no message written within 300 ms")) << *error;
}

}  // namespace
}  // namespace tavrel::net
