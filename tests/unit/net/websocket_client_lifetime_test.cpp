// The WebSocket client's ownership of its tasks: close() ends the writer and every operation still
// running in other coroutines, also when its own caller has been cancelled, so that the client can
// be freed at once; an owner that frees it earlier is caught. Against an in-process server on
// 127.0.0.1 that accepts and then never reads, so that the writer stays stuck on a full socket.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/run_loop.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/websocket_client.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLeftBehind = "destroyed before close() ended its tasks";

struct AbortOnLeftovers {
  bool before = TaskGroup::abort_on_leftovers();
  explicit AbortOnLeftovers(bool on) { TaskGroup::set_abort_on_leftovers(on); }
  ~AbortOnLeftovers() { TaskGroup::set_abort_on_leftovers(before); }
};

// A server whose sessions never read, and a client connected to it with a writer stuck behind
// megabytes the peer will never take (the write deadline is far away) and a receive waiting in a
// task of its own for a message that never comes.
struct StuckClient {
  explicit StuckClient(const Executor& ex)
      : server(ex, server_options(), [](std::shared_ptr<WsConnection>) -> awaitable<void> {
          co_await sleep_for(std::chrono::hours(1));
        }) {
    server.listen();
  }

  static WsServerOptions server_options() {
    WsServerOptions o;
    o.host = "127.0.0.1";
    return o;
  }

  awaitable<void> connect_and_fill() { co_await connect_and_fill(0ms); }
  awaitable<void> connect_and_fill(std::chrono::milliseconds receive_timeout) {
    WebSocketOptions o;
    o.write_timeout = 60s;
    o.receive_timeout = receive_timeout;
    co_await client->connect("ws://127.0.0.1:" + std::to_string(server.port()), o);
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 56; ++i) EXPECT_TRUE(client->send(big, false));
    receiving = Task<WebSocketMessage>::spawn(co_await asio::this_coro::executor, client->receive());
    co_await sleep_for(50ms);  // the writer is now blocked on the socket, the receive on the read
    EXPECT_TRUE(client->is_open());
    EXPECT_FALSE(receiving.done());
  }

  WsServer server;
  std::unique_ptr<WebSocketClient> client = std::make_unique<WebSocketClient>();
  Task<WebSocketMessage> receiving;
};

TEST(WebSocketClientLifetime, CloseEndsTheWriterAndOtherCoroutinesOperationsEvenWhenItsCallerIsCancelled) {
  log::Capture logs;
  AbortOnLeftovers off(false);  // a leftover shows in the log instead of stopping the test binary
  bool receive_ended = false;
  bool close_cancelled = false;
  Clock::duration took{};
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    StuckClient stuck(ex);
    co_await stuck.connect_and_fill();

    // The owner is being stopped: its close() runs in a coroutine that is already cancelled, so
    // there is no handshake, but the tasks must still be over when close() gives control back.
    const auto started = Clock::now();
    auto closing = Task<void>::spawn(ex, stuck.client->close());
    closing.cancel();
    try {
      co_await closing.wait();
    } catch (const Cancelled&) {
      close_cancelled = true;
    }
    took = Clock::now() - started;
    EXPECT_FALSE(stuck.client->is_open());
    stuck.client.reset();
    // Completions still queued for the dropped socket run now; none may find freed memory.
    co_await sleep_for(50ms);
    receive_ended = stuck.receiving.done();
    try {
      co_await stuck.receiving.wait();
    } catch (const std::exception&) {
    }
    co_await stuck.server.close();
  }, 10s);
  EXPECT_TRUE(close_cancelled);
  EXPECT_TRUE(receive_ended);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(logs.contains(kLeftBehind));
}

TEST(WebSocketClientLifetime, AFailedReceiveOrACloseWithoutAConnectionLeavesNothingRunning) {
  log::Capture logs;
  AbortOnLeftovers off(false);
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const Executor ex = co_await asio::this_coro::executor;
    {
      WebSocketClient never_connected;
      co_await never_connected.close();
      co_await never_connected.close();
    }
    StuckClient stuck(ex);
    co_await stuck.connect_and_fill();
    // The queue overflows: the connection is dropped under the stuck writer.
    EXPECT_FALSE(stuck.client->send(std::string(16u << 20, 'y'), false));
    co_await stuck.client->close();
    co_await stuck.client->close();
    EXPECT_TRUE(stuck.receiving.done());
    stuck.client.reset();
    co_await sleep_for(20ms);

    // A receive that fails (here its time limit) drops the connection and ends the stuck writer
    // with it: an owner may let the client go on that error without closing it.
    StuckClient timed_out(ex);
    co_await timed_out.connect_and_fill(200ms);
    bool timeout = false;
    try {
      co_await timed_out.receiving.wait();
    } catch (const WebSocketError& e) {
      timeout = e.kind() == WebSocketErrorKind::timeout;
    }
    EXPECT_TRUE(timeout);
    timed_out.client.reset();
    co_await sleep_for(20ms);
    co_await timed_out.server.close();
    co_await stuck.server.close();
  }, 10s);
  EXPECT_TRUE(logs.contains("outgoing queue full"));
  EXPECT_FALSE(logs.contains(kLeftBehind));
}

// An owner that frees the client while its writer still runs: a debug build stops there; a
// release build says so and leaves the state to the running tasks instead of freeing it under
// them (the sanitizer build checks that nothing touches freed memory).
TEST(WebSocketClientLifetime, FreeingTheClientWithItsTasksRunningIsCaught) {
  log::Capture logs;
  {
    AbortOnLeftovers off(false);
    tavrel::testing::run_loop([&]() -> awaitable<void> {
      StuckClient stuck(co_await asio::this_coro::executor);
      co_await stuck.connect_and_fill();
      stuck.client.reset();
      co_await sleep_for(50ms);
      try {
        co_await stuck.receiving.wait();
      } catch (const std::exception&) {
      }
      co_await stuck.server.close();
    }, 10s);
  }
  EXPECT_TRUE(logs.contains(kLeftBehind));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto free_too_early = [] {
    AbortOnLeftovers on(true);
    tavrel::testing::run_loop([&]() -> awaitable<void> {
      StuckClient stuck(co_await asio::this_coro::executor);
      co_await stuck.connect_and_fill();
      stuck.client.reset();
    }, 10s);
  };
  EXPECT_DEATH(free_too_early(), "Task group websocket client.* destroyed with running tasks");
}

}  // namespace
}  // namespace tavrel::net
