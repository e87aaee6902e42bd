#include "tavrel/net/cdp/connection.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_loop.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::net::cdp {
namespace {

using namespace std::chrono_literals;

// The browser's side of the two pipes, written and read by the test directly.
struct FakeBrowser {
  int commands = -1;  // what the connection wrote
  int replies = -1;   // what the connection reads
  // The ends handed to the Connection. The destructor below closes only the test's own two ends.
  int conn_out = -1, conn_in = -1;
  FakeBrowser() {
    int c[2], r[2];
    if (::pipe2(c, O_CLOEXEC) != 0 || ::pipe2(r, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    conn_out = c[1];
    commands = c[0];
    conn_in = r[0];
    replies = r[1];
    ::fcntl(commands, F_SETFL, O_NONBLOCK);
  }
  ~FakeBrowser() {
    if (commands >= 0) ::close(commands);
    if (replies >= 0) ::close(replies);
  }
  void write(const std::string& bytes) const { EXPECT_EQ(::write(replies, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Every complete command received so far.
  std::vector<Json> received() {
    char buf[65536];
    // The descriptor is non-blocking, so the loop stops when the pipe is empty instead of waiting
    // for more.
    for (ssize_t n; (n = ::read(commands, buf, sizeof buf)) > 0;) pending.append(buf, n);
    std::vector<Json> out;
    // Cuts at each NUL; an unfinished tail stays in pending until a later call completes it.
    for (size_t nul; (nul = pending.find('\0')) != std::string::npos;) {
      out.push_back(Json::parse(pending.substr(0, nul)));
      pending.erase(0, nul + 1);
    }
    return out;
  }
  void hang_up() {
    ::close(replies);
    // Keeps the destructor from closing the same descriptor number twice.
    replies = -1;
  }
  std::string pending;
};

// Gives spawned calls time to write their commands and the connection time to read what the test
// wrote.
awaitable<void> settle() { co_await sleep_for(20ms); }

TEST(CdpConnection, RepliesFindTheirCallsWhateverTheReadBoundaries) {
  FakeBrowser peer;
  testing::run_loop([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    Connection conn(ex, peer.conn_out, peer.conn_in);
    std::vector<std::string> events;
    conn.subscribe([&](const Json& ev) { events.push_back(ev["method"].get<std::string>() + "@" + ev.value("sessionId", "")); });
    auto first = Task<Json>::spawn(ex, conn.call("A.one", Json::object(), "", 2000ms));
    auto second = Task<Json>::spawn(ex, conn.call("B.two", Json::object(), "S1", 2000ms));
    co_await settle();
    auto sent = peer.received();
    EXPECT_EQ(sent.size(), 2u);
    // An explicit co_return, because the ASSERT macros use a plain return, which a coroutine
    // doesn't allow.
    if (sent.size() != 2u) co_return;
    EXPECT_EQ(sent[1]["method"], "B.two");
    EXPECT_EQ(sent[1]["sessionId"], "S1");
    const int64_t id1 = sent[0]["id"].get<int64_t>(), id2 = sent[1]["id"].get<int64_t>();
    // The second reply first, an event between, and a message cut across writes.
    const std::string stream = "{\"id\":" + std::to_string(id2) + ",\"result\":{\"v\":2}}" + std::string(1, '\0') +
                               "{\"method\":\"E.vent\",\"sessionId\":\"S1\",\"params\":{}}" + std::string(1, '\0') +
                               "{\"id\":" + std::to_string(id1) + ",\"error\":{\"code\":-32000,\"message\":\"No node\"}}" +
                               std::string(1, '\0');
    // With one-digit ids the first cut falls right after the id's digit, and the second 41 bytes
    // into the event, which follows the 26 bytes of the first reply.
    peer.write(stream.substr(0, 7));
    co_await settle();
    peer.write(stream.substr(7, 60));
    co_await settle();
    peer.write(stream.substr(67));
    Json two = co_await second.wait();
    EXPECT_EQ(two["v"], 2);
    std::string error;
    try {
      co_await first.wait();
    } catch (const CdpError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "No node");
    EXPECT_EQ(events, std::vector<std::string>{"E.vent@S1"});
    co_await conn.close("done", Clock::now() + 1s);
  });
}

TEST(CdpConnection, CallsFailWithTheReasonTheConnectionEnded) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"peer hangs up", "Browser closed"},
      {"message over the bound", "Browser sent a message of more than 1024 bytes"},
      {"no reply in time", "Timeout 200ms exceeded waiting for X.slow"},
  };
  for (const auto& c : cases) {
    FakeBrowser peer;
    const std::string name = c.name;
    testing::run_loop([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      Connection conn(ex, peer.conn_out, peer.conn_in, 1024);
      auto call = Task<Json>::spawn(ex, conn.call("X.slow", Json::object(), "", 200ms));
      co_await settle();
      if (name == "peer hangs up") peer.hang_up();
      // The message has no closing NUL, so the bound of 1024 has to apply while it is still being
      // collected.
      if (name == "message over the bound") peer.write("{\"method\":\"Big\",\"params\":{\"s\":\"" + std::string(2000, 'x'));
      std::string error;
      const auto started = Clock::now();
      try {
        co_await call.wait();
      } catch (const CdpError& e) {
        error = e.what();
      }
      EXPECT_EQ(error, c.expected) << name;
      EXPECT_LT(Clock::now() - started, 1s) << name;
      // Once closed, every later call fails at once with the same reason.
      if (name != "no reply in time") {
        EXPECT_TRUE(conn.closed());
        error.clear();
        try {
          // The long timeout makes sure that a failure here comes from the closed connection and
          // not from waiting.
          co_await conn.call("Y.later", Json::object(), "", 5000ms);
        } catch (const CdpError& e) {
          error = e.what();
        }
        EXPECT_EQ(error, c.expected);
      }
      co_await conn.close("done", Clock::now() + 1s);
    });
  }
}

// Closing while the reader waits on the pipe, the writer has commands queued and calls wait for
// replies: close() ends the reader and the writer before it returns, also when its caller is being
// cancelled, and the connection can be freed at once (the sanitizer build checks that nothing
// touches it afterwards). A connection freed without close() is reported.
TEST(CdpConnection, CloseEndsItsTasksEvenForACancelledCallerAndFreesThemSafely) {
  log::Capture logs;
  const bool strict = TaskGroup::abort_on_leftovers();
  TaskGroup::set_abort_on_leftovers(false);  // a leftover shows in the log, not as a crash
  FakeBrowser peer;
  std::string call_error;
  bool close_cancelled = false;
  testing::run_loop([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Connection>(ex, peer.conn_out, peer.conn_in);
    auto call = Task<Json>::spawn(ex, conn->call("A.waits", Json::object(), "", 5000ms));
    for (int i = 0; i < 8; ++i) conn->send("B.queued", Json::object(), "");
    co_await settle();
    auto closing = Task<void>::spawn(ex, conn->close("Browser has been closed", Clock::now() + 1s));
    closing.cancel();
    try {
      co_await closing.wait();
    } catch (const Cancelled&) {
      close_cancelled = true;
    }
    EXPECT_TRUE(conn->closed());
    conn.reset();
    try {
      co_await call.wait();
    } catch (const CdpError& e) {
      call_error = e.what();
    }
    co_await settle();

    FakeBrowser other;
    auto dropped = std::make_unique<Connection>(ex, other.conn_out, other.conn_in);
    co_await settle();
    dropped.reset();  // close() never awaited
    co_await settle();
  });
  TaskGroup::set_abort_on_leftovers(strict);
  EXPECT_FALSE(close_cancelled) << "close() itself only waits; it has nothing to cut short";
  EXPECT_EQ(call_error, "Browser has been closed");
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("destroyed before close()") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace tavrel::net::cdp
