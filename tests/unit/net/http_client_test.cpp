// The HTTP client against a real peer on 127.0.0.1 (tests/fakes/http_test_server.py): exchanges,
// limits, failure kinds, cancellation, streaming, TLS trust, loops that end early, blocking use.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "support/memory.hpp"
#include "support/fake_service.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/net/http_helper.hpp"

// Runs HttpClient over real sockets and checks what each exchange ends with: a response, an error
// kind or a cancellation. Coroutine requests go through fetch, which runs attempt on a private
// loop made by run_loop, so that expected failures come back as values instead of exceptions;
// blocking calls run on plain threads or on the test's own. The fixture's tests share one Python
// peer and one client instance. The peer lists the tags of connections that were hung up on, so a
// tag that a test looks up there must not be reused by another test. The closing tests send the
// same kinds of request through request_blocking_in_helper and look in /proc for helpers left
// behind.
extern char** environ;

using namespace tavrel;
using namespace tavrel::net;
using namespace std::chrono_literals;

namespace {

std::filesystem::path fake_script(const std::string& name) {
  return tavrel::testing::source_root() / "tests" / "fakes" / name;
}

// The Python peer, started on a free port; killed and reaped when dropped.
class TestServer {
 public:
  explicit TestServer(std::vector<std::string> extra_args) : TestServer("http_test_server.py", std::move(extra_args)) {}
  TestServer(const std::string& script, std::vector<std::string> extra_args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args{"/usr/bin/python3", "-u", fake_script(script).string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start the test server");
    }
    std::string line;
    const auto deadline = Clock::now() + 10s;
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      throw std::runtime_error("the test server did not report its port");
    }
  }
  ~TestServer() { stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }

 private:
  // Can be called twice: pid_ goes back to -1 after the first time. The guard matters, because
  // kill with -1 would signal every process this user may signal. waitpid collects the child so
  // that it does not stay behind as a zombie.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};

// What a request ended with.
struct Attempt {
  // An Attempt returned by attempt has exactly one of the three set. Exceptions of other types,
  // such as one thrown by a sink, pass through to the caller.
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  bool cancelled = false;
};

// g++ 12 at -O1 flags this frame's allocation as a mismatched new/delete; it is not: Asio's frame
// allocator pairs its own aligned_alloc and free, and the warning vanishes at -O0 and -O2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
awaitable<Attempt> attempt(HttpRequest req) {
  Attempt a;
  try {
    a.response = co_await HttpClient::instance().request(std::move(req));
  } catch (const HttpError& e) {
    a.error = e;
  } catch (const Cancelled&) {
    // Swallowing Cancelled lets the coroutine finish normally, so a test can wait for the task and
    // then read the flag.
    a.cancelled = true;
  }
  co_return a;
}
#pragma GCC diagnostic pop

// For spawned requests. (A Task<Attempt> makes g++ 12 warn about a default-constructed result in
// Asio's completion path, falsely, under the sanitizers.)
awaitable<void> attempt_into(Attempt& out, HttpRequest req) { out = co_await attempt(std::move(req)); }

// Runs `body` as the main coroutine of a private loop; fails the test if it outlives `limit`.
template <class F>
void run_loop(F body, std::chrono::milliseconds limit = 10000ms) {
  asio::io_context ctx;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(ctx, detail::cancellable(body()), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  // run_for returns as soon as no work is left, so the limit costs a quick test nothing.
  ctx.run_for(limit);
  // ASSERT leaves this function and not the test: after a timeout the caller carries on, and fetch
  // then returns an Attempt with nothing set.
  ASSERT_TRUE(finished) << "coroutine did not finish in time";
  // The exception is kept by the completion handler and thrown here, outside the loop, so it
  // reaches the caller as if the body had been an ordinary function.
  if (error) std::rethrow_exception(error);
}

// Each call uses a new loop that is gone on return while the client instance stays, so consecutive
// calls also have the client serve one loop after another.
Attempt fetch(HttpRequest req) {
  Attempt result;
  run_loop([&]() -> awaitable<void> { result = co_await attempt(std::move(req)); });
  return result;
}

// Byte i of the peer's /bytes answers is i modulo 251, so any slice can be computed from its
// offset: pattern(990, 10) runs from 237 to 246. As 251 divides no power of two, a block lost or
// repeated shows up: byte 256 is 5, not 0.
std::string pattern(size_t first, size_t count) {
  std::string s;
  for (size_t i = first; i < first + count; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

// A port on which nobody listens: bound, so no other process can take it while the test runs.
class RefusingPort {
 public:
  // The port is left at 0, which asks the system for a free one, and getsockname then tells which
  // it was. There is no listen call, and that is what makes connections to the port fail.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot bind a local port");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Removes a variable for the length of a scope and puts the old value back at the end. If there
// was none, the destructor does nothing, so a value set inside the scope has to be unset by hand.
class UnsetEnv {
 public:
  explicit UnsetEnv(std::string name) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    unsetenv(name_.c_str());
  }
  ~UnsetEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace

class HttpClientTest : public ::testing::Test {
 protected:
  // One peer serves the whole suite, which saves starting Python for each test. Deleting it in
  // TearDownTestSuite runs the destructor that ends the process.
  static void SetUpTestSuite() { server_ = new TestServer({}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string url(std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }

  // The 5 s timeout is shorter than run_loop's 10 s default, so a stuck request is reported by the
  // client as a timeout before the loop gives up on it.
  static HttpRequest make(std::string path) {
    HttpRequest req;
    req.url = url(path);
    req.timeout = 5s;
    return req;
  }

  // True once the peer saw the client hang up on the /slow request tagged `tag` (waits up to 3 s).
  static bool peer_saw_hang_up(const std::string& tag) {
    const auto deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
      // The peer answers /closed with a JSON array of tags. It may notice a closed connection a
      // little late, so the list is fetched again every 20 ms instead of once. The call is
      // blocking and needs no loop, so it works after a test's own loop is gone.
      auto closed = HttpClient::instance().request_blocking(make("/closed"));
      for (const auto& t : closed.json())
        if (t.get<std::string>() == tag) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  static inline TestServer* server_ = nullptr;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  struct Case {
    std::string method;
    std::string body;
    std::string sent_method;
    std::optional<std::string> content_length;  // nullopt: no such header
  };
  // An empty body is announced as length 0 for PATCH but not at all for GET and DELETE, and a
  // lower-case method goes out in upper case. The last body has 2 << 20, that is 2097152, bytes.
  const std::vector<Case> cases = {
      {"GET", "", "GET", std::nullopt},    {"POST", "a=1&b=2", "POST", "7"}, {"PUT", "{\"k\": 1}", "PUT", "8"},
      {"PATCH", "", "PATCH", "0"},         {"DELETE", "", "DELETE", std::nullopt}, {"post", "lower", "POST", "5"},
      // Large enough for curl to ask "Expect: 100-continue" on its own.
      {"POST", std::string(2 << 20, 'x'), "POST", std::to_string(2 << 20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    HttpRequest req = make("/echo?q=1");
    req.method = c.method;
    req.body = c.body;
    // The empty value is a case of its own: libcurl takes "X-Empty:" as an order to leave the
    // header out, so the client has to pass it on in another form for the peer to see it.
    req.headers = {{"X-Token", "abc"}, {"X-Empty", ""}};
    auto a = fetch(req);
    ASSERT_TRUE(a.response) << (a.error ? a.error->what() : "cancelled");
    EXPECT_EQ(a.response->status, 200);
    auto echo = a.response->json();
    EXPECT_EQ(echo["method"], c.sent_method);
    EXPECT_EQ(echo["path"], "/echo?q=1");
    EXPECT_EQ(echo["headers"]["x-token"], "abc");
    EXPECT_EQ(echo["headers"]["x-empty"], "");
    if (c.content_length) {
      EXPECT_EQ(echo["headers"]["content-length"], *c.content_length);
    } else {
      EXPECT_FALSE(echo["headers"].contains("content-length"));
    }
    EXPECT_EQ(echo["body"], c.body);
    EXPECT_FALSE(echo["headers"].contains("expect"));
    EXPECT_EQ(a.response->effective_url, url("/echo?q=1"));
    EXPECT_EQ(a.response->header("content-type"), "application/json");
  }

  // post_json writes the value with the project's JSON writer and types it.
  HttpResponse posted;
  run_loop([&]() -> awaitable<void> {
    json::Json value = json::Json::parse(R"({"b": [1, 2.5, "\u00e9"], "a": null})");
    Headers headers;
    headers.emplace_back("Authorization", "Bearer t");
    posted = co_await HttpClient::instance().post_json(url("/echo"), value, headers);
  });
  auto echo = posted.json();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["headers"]["authorization"], "Bearer t");
  EXPECT_EQ(echo["body"], R"({"b": [1, 2.5, "\u00e9"], "a": null})");
}

TEST_F(HttpClientTest, ErrorStatusIsReturnedOrRaised) {
  auto returned = fetch(make("/status/404"));
  ASSERT_TRUE(returned.response);
  EXPECT_EQ(returned.response->status, 404);
  EXPECT_EQ(returned.response->body, "status 404");
  // The odd spelling checks that header lookup ignores case.
  EXPECT_EQ(returned.response->header("x-TEST"), "one");
  EXPECT_FALSE(returned.response->header("X-Absent"));
  std::vector<std::string> multi;
  // X-Multi comes twice, and a lookup by name returns one value at most, so the list is walked to
  // show that both are kept, in order.
  for (const auto& [name, value] : returned.response->headers)
    if (name == "X-Multi") multi.push_back(value);
  EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));

  for (const std::string path : {"/status/404", "/status/503"}) {
    HttpRequest req = make(path);
    req.fail_on_http_error = true;
    // A sink must not swallow the error answer: it belongs to the error.
    std::string streamed;
    req.sink = [&streamed](std::string_view piece) {
      streamed += piece;
      return true;
    };
    auto raised = fetch(req);
    ASSERT_TRUE(raised.error) << path;
    EXPECT_EQ(raised.error->kind(), HttpErrorKind::http_status);
    // "/status/" is 8 characters long, so the pointer lands on the digits: "/status/404" gives
    // 404.
    const int code = std::atoi(path.c_str() + 8);
    EXPECT_EQ(raised.error->status(), code);
    EXPECT_EQ(raised.error->body(), fmt::format("status {}", code));
    EXPECT_STREQ(raised.error->what(), code == 404 ? "HTTP 404 Not Found" : "HTTP 503 Service Unavailable");
    EXPECT_EQ(streamed, "");
  }

  // An empty success answer must not count as a failure when fail_on_http_error is set.
  HttpRequest ok = make("/status/204");
  ok.fail_on_http_error = true;
  auto fine = fetch(ok);
  ASSERT_TRUE(fine.response);
  EXPECT_EQ(fine.response->status, 204);
}

TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  HttpResponse r;
  run_loop([&]() -> awaitable<void> { r = co_await HttpClient::instance().head(url("/bytes/5000"), Headers{}); });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5000");
  EXPECT_EQ(r.body, "");

  // The announced length of a body that never comes is no reason to refuse the answer.
  HttpRequest bounded = make("/bytes/5000");
  bounded.method = "HEAD";
  bounded.max_body_bytes = 100;
  auto a = fetch(bounded);
  ASSERT_TRUE(a.response) << a.error->what();
  EXPECT_EQ(a.response->header("Content-Length"), "5000");
}

TEST_F(HttpClientTest, RangeReturnsTheRequestedSlice) {
  struct Case {
    int64_t first;
    std::optional<int64_t> last;
    size_t count;
    std::string content_range;
  };
  // Both ends of a range are included, so 100 to 199 is 100 bytes and 0 to 0 is one. Without an
  // end the range runs to the last byte: from 990 of 1000 that leaves 10.
  const std::vector<Case> cases = {
      {100, 199, 100, "bytes 100-199/1000"}, {990, std::nullopt, 10, "bytes 990-999/1000"}, {0, 0, 1, "bytes 0-0/1000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_range);
    HttpRequest req = make("/bytes/1000");
    req.range = std::make_pair(c.first, c.last);
    auto a = fetch(req);
    ASSERT_TRUE(a.response);
    EXPECT_EQ(a.response->status, 206);
    EXPECT_EQ(a.response->header("Content-Range"), c.content_range);
    EXPECT_EQ(a.response->body, pattern(static_cast<size_t>(c.first), c.count));
  }
}

TEST_F(HttpClientTest, RedirectsFollowUpToTheLimit) {
  struct Case {
    int max_redirects;
    int status;  // 0: fails with too_many_redirects
    std::string effective_path;
  };
  // /redirect/3 needs three hops to reach /redirect/0. A limit of 3 is just enough and 2 is one
  // short, which is an error. A limit of 0 does not fail: it turns following off and returns the
  // first 302 itself.
  const std::vector<Case> cases = {{10, 200, "/redirect/0"}, {3, 200, "/redirect/0"}, {2, 0, ""}, {0, 302, "/redirect/3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_redirects);
    HttpRequest req = make("/redirect/3");
    req.max_redirects = c.max_redirects;
    auto a = fetch(req);
    if (c.status == 0) {
      ASSERT_TRUE(a.error);
      EXPECT_EQ(a.error->kind(), HttpErrorKind::too_many_redirects);
      EXPECT_TRUE(std::string_view(a.error->what()).starts_with("HTTP too_many_redirects error: ")) << a.error->what();
      continue;
    }
    ASSERT_TRUE(a.response) << a.error->what();
    EXPECT_EQ(a.response->status, c.status);
    EXPECT_EQ(a.response->effective_url, url(c.effective_path));
    if (c.status == 200) {
      EXPECT_EQ(a.response->body, "done");  // nothing of the intermediate answers
      EXPECT_FALSE(a.response->header("Location"));
    } else {
      EXPECT_EQ(a.response->header("Location"), "/redirect/2");
      EXPECT_EQ(a.response->body, "moved");
    }
  }
}

TEST_F(HttpClientTest, FailuresNameTheirKind) {
  RefusingPort refusing;
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds timeout;
    HttpErrorKind kind;
    std::chrono::milliseconds min_elapsed, max_elapsed;
  };
  // The slow answer asks for a 5 s delay against a 300 ms timeout, so an end between 250 ms and 2
  // s shows that the timeout caused it. A connection dropped in mid-answer counts as connect, and
  // a scheme that is not HTTP as other.
  const std::vector<Case> cases = {
      {"slow answer", url("/slow?delay=5&tag=timeout"), 300ms, HttpErrorKind::timeout, 250ms, 2000ms},
      {"refused", fmt::format("http://127.0.0.1:{}/", refusing.port()), 5000ms, HttpErrorKind::connect, 0ms, 2000ms},
      {"dropped mid-answer", url("/drop"), 5000ms, HttpErrorKind::connect, 0ms, 2000ms},
      {"not http", "ftp://127.0.0.1/x", 5000ms, HttpErrorKind::other, 0ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.url = c.url;
    req.timeout = c.timeout;
    const auto started = Clock::now();
    auto a = fetch(req);
    const auto elapsed = Clock::now() - started;
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind(), c.kind);
    const std::string prefix = fmt::format("HTTP {} error: ", to_string(c.kind));
    const std::string text = a.error->what();
    // The size check demands some text after the prefix, so an error without any detail fails
    // here.
    EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
    EXPECT_GE(elapsed, c.min_elapsed);
    EXPECT_LT(elapsed, c.max_elapsed);
  }
}

TEST_F(HttpClientTest, CancellationEndsTheWaitAndTheConnection) {
  struct Case {
    std::string path;
    std::string tag;
    bool streaming;  // the body is arriving when the task is cancelled
  };
  const std::vector<Case> cases = {
      {"/slow?delay=10&tag=cancel-waiting", "cancel-waiting", false},
      {"/drip?chunks=1000&interval=0.02&tag=cancel-streaming", "cancel-streaming", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The sink holds its own share of the counter, and the counter is atomic, so counting works
    // whichever thread calls the sink and however long the client keeps it.
    auto pieces = std::make_shared<std::atomic<int>>(0);
    run_loop([&]() -> awaitable<void> {
      HttpRequest req = make(c.path);
      // Zero sets no time limit, so within this test the cancel is what ends the request.
      req.timeout = 0ms;
      req.sink = [pieces](std::string_view) {
        ++*pieces;
        return true;
      };
      Attempt a;
      auto task = co_await spawn(attempt_into(a, std::move(req)));
      // Long enough for the request to be under way: at one chunk every 20 ms about 15 have been
      // sent by now, while the /slow peer still has nearly 10 s to go.
      co_await sleep_for(300ms);
      EXPECT_EQ(*pieces > 0, c.streaming);
      const auto cancelled_at = Clock::now();
      task.cancel();
      co_await task.wait();
      // Waiting for the task must end promptly, without the rest of the delay or the body: 100 ms
      // against 10 s or more.
      EXPECT_LT(Clock::now() - cancelled_at, 100ms);
      EXPECT_TRUE(a.cancelled);
      // Once the caller has its answer, the sink is not called again.
      const int seen = *pieces;
      // At 20 ms a chunk, a transfer still running would bring about seven more in this time.
      co_await sleep_for(150ms);
      EXPECT_EQ(*pieces, seen);
    });
    // The caller seeing Cancelled does not prove that the socket was closed; the peer's list does.
    EXPECT_TRUE(peer_saw_hang_up(c.tag));
  }
}

TEST_F(HttpClientTest, LoopEndingWithARequestInFlightIsHarmless) {
  // (The coroutines take what they need as parameters: a lambda's captures die with the temporary.)
  auto run = [](bool& resumed, HttpRequest req) -> awaitable<void> {
    co_await HttpClient::instance().request(std::move(req));
    resumed = true;
  };

  // The loop is destroyed while the transfer runs: the transfer goes with it.
  bool resumed = false;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, run(resumed, make("/slow?delay=10&tag=orphan")), asio::detached);
    // Gives the request time to reach the peer, yet stops far short of its 10 s delay, so the
    // coroutine is still suspended when ctx is destroyed at the end of the scope.
    ctx.run_for(300ms);
  }
  EXPECT_TRUE(peer_saw_hang_up("orphan"));
  EXPECT_FALSE(resumed);

  // The answer is handed to a loop that has stopped running, which is then destroyed.
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, run(resumed, make("/slow?delay=0.2&tag=late")), asio::detached);
    // The loop stops at 100 ms, the answer comes at about 200 ms and ctx lives until about 600 ms.
    // The result thus arrives while the loop exists but no longer runs, and destroying the loop
    // must drop it without resuming the coroutine.
    ctx.run_for(100ms);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(resumed);

  // The client still serves other loops afterwards.
  auto a = fetch(make("/echo"));
  ASSERT_TRUE(a.response);
  EXPECT_EQ(a.response->status, 200);
}

TEST_F(HttpClientTest, StreamsTheBodyToASinkWithProgress) {
  constexpr size_t kSize = 1 << 20;
  std::string received;
  std::vector<std::pair<int64_t, int64_t>> reports;
  HttpRequest req = make(fmt::format("/bytes/{}", kSize));
  req.sink = [&](std::string_view piece) {
    received += piece;
    return true;
  };
  req.progress = [&](int64_t now, int64_t total) { reports.emplace_back(now, total); };
  auto a = fetch(req);
  ASSERT_TRUE(a.response) << a.error->what();
  EXPECT_EQ(a.response->status, 200);
  // Bytes given to a sink are not collected as well, so the body of the response stays empty.
  EXPECT_EQ(a.response->body, "");
  EXPECT_EQ(received.size(), kSize);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(received == pattern(0, kSize));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(static_cast<int64_t>(kSize), static_cast<int64_t>(kSize)));
  // Strictly growing counts mean that no progress report repeats an earlier one.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);

  // A sink that refuses stops the transfer; one that throws hands its exception to the caller.
  HttpRequest refused = make(fmt::format("/bytes/{}", kSize));
  refused.sink = [](std::string_view) { return false; };
  auto stopped = fetch(refused);
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->kind(), HttpErrorKind::other);
  EXPECT_STREQ(stopped.error->what(), "HTTP other error: the body sink stopped the transfer");

  HttpRequest throwing = make(fmt::format("/bytes/{}", kSize));
  throwing.sink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
  std::string thrown;
  // The request is awaited directly, with its own handler, because the sink's exception is neither
  // an HttpError nor Cancelled and would escape from attempt.
  run_loop([&]() -> awaitable<void> {
    try {
      co_await HttpClient::instance().request(throwing);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  EXPECT_EQ(thrown, "disk full");
}

// A streamed body that trickles in, many small writes, is read at most once per read interval
// after its first reads; one that comes faster than it is read is not held back by the interval.
TEST_F(HttpClientTest, ReadsOfATricklingBodyArePaced) {
  struct Outcome {
    std::string body;
    int pieces = 0;
    std::chrono::milliseconds took{};
  };
  auto stream = [](const std::string& path, std::chrono::milliseconds interval) {
    Outcome out;
    HttpRequest req = make(path);
    req.read_interval = interval;
    req.sink = [&](std::string_view piece) {
      out.body += piece;
      ++out.pieces;
      return true;
    };
    const auto started = Clock::now();
    auto a = fetch(req);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(a.response) << (a.error ? a.error->what() : "");
    return out;
  };
  // 150 writes of 64 bytes, 2 ms apart (0.3 s or more).
  const std::string trickle = "/drip?chunks=150&bytes=64&interval=0.002";
  const Outcome unpaced = stream(trickle, 0ms);
  ASSERT_GT(unpaced.pieces, 60) << "the peer's writes did not arrive apart";
  const Outcome paced = stream(trickle, 60ms);
  EXPECT_EQ(paced.body, std::string(150 * 64, 'x'));
  EXPECT_LT(paced.pieces, 8 + 1 + paced.took / 60ms + 4) << "over " << paced.took.count() << " ms";

  // 4 MiB at once: with a 5 s interval a paced read would take minutes.
  const Outcome burst = stream("/drip?chunks=64&kib=64&interval=0", 5000ms);
  EXPECT_EQ(burst.body.size(), 64u * 64 * 1024);
  EXPECT_LT(burst.took, 3000ms);
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheConfiguredRoots) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  std::string dir_template = (std::filesystem::temp_directory_path() / "tavrel-tls-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the string must be mutable and the
  // path is built from it afterwards.
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  const auto cert = (dir / "cert.pem").string();
  const auto key = (dir / "key.pem").string();
  // The certificate is self-signed, so the same file can serve as the peer's certificate and as
  // the trusted root. The alternative name is given as an IP because the URL addresses the peer by
  // IP, and the host check has to match it.
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  {
    std::vector<std::string> args{"--tls", cert, key};
    // The inner scope ends the TLS peer before the directory with its certificate and key is
    // removed.
    TestServer tls(args);
    const std::string secure_url = fmt::format("https://127.0.0.1:{}/echo", tls.port());
    HttpRequest req;
    req.url = secure_url;
    req.timeout = 5s;
    {
      // Without the variable the test's certificate is not among the roots, and the request must
      // fail as tls. A value inherited from the caller's environment would blur that.
      UnsetEnv no_roots("SSL_CERT_FILE");
      auto untrusted = fetch(req);
      ASSERT_TRUE(untrusted.error);
      EXPECT_EQ(untrusted.error->kind(), HttpErrorKind::tls);
      EXPECT_TRUE(std::string_view(untrusted.error->what()).starts_with("HTTP tls error: ")) << untrusted.error->what();
    }
    {
      UnsetEnv restore("SSL_CERT_FILE");
      // The same client has just refused this peer, so success now depends on the changed variable
      // taking effect for the next request and not being read once for good.
      setenv("SSL_CERT_FILE", cert.c_str(), 1);
      auto trusted = fetch(req);
      // The guard restores a former value but leaves the variable alone if there was none, so the
      // test's own value is removed here.
      unsetenv("SSL_CERT_FILE");
      ASSERT_TRUE(trusted.response) << trusted.error->what();
      EXPECT_EQ(trusted.response->status, 200);
      EXPECT_EQ(trusted.response->json()["method"], "GET");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HttpClientTest, ConcurrentRequestsFromOneLoopOverlap) {
  constexpr int kRequests = 5;
  // Sized in advance because each task keeps a reference to its element; growing the vector would
  // move the elements and leave those references dangling.
  std::vector<Attempt> results(kRequests);
  const auto started = Clock::now();
  run_loop([&]() -> awaitable<void> {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      HttpRequest req = make(fmt::format("/slow?delay=0.5&tag=c{}", i));
      tasks.push_back(co_await spawn(attempt_into(results[i], std::move(req))));
    }
    // Waiting in order is fine: the requests are all running by now, so the total is set by the
    // slowest and not by the sum.
    for (auto& task : tasks) co_await task.wait();
  });
  // One after the other they would take 2.5 s.
  EXPECT_LT(Clock::now() - started, 1500ms);
  for (const auto& r : results) {
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->body, "slow");
  }
}

TEST_F(HttpClientTest, BlockingRequestsFromAPlainThread) {
  RefusingPort refusing;
  std::optional<HttpResponse> ok;
  std::optional<HttpErrorKind> failed;
  // The thread has no io_context of its own. Its results are read after join, which orders the
  // accesses, so the optionals need no lock. The expected HttpError is caught inside, since an
  // exception that leaves a thread function terminates the process.
  std::thread worker([&] {
    ok = HttpClient::instance().request_blocking(make("/echo"));
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/", refusing.port());
    try {
      HttpClient::instance().request_blocking(req);
    } catch (const HttpError& e) {
      failed = e.kind();
    }
  });
  worker.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->json()["method"], "GET");
  EXPECT_EQ(failed, HttpErrorKind::connect);
}

namespace {

using tavrel::testing::peak_rss_kb;

}  // namespace

// A body over the request's bound fails with its own kind: at once when its length is announced,
// and while it arrives when it is not (the connection is dropped, nothing is buffered whole). Error
// answers that are kept rather than streamed obey the same bound.
TEST_F(HttpClientTest, BodiesOverTheBoundFailWhileTheyArrive) {
  struct Case {
    std::string name, path, tag;
    bool sink;
  };
  // The first body announces 3000000 bytes against a bound of 1 << 20, that is 1048576. The second
  // comes with length=0, so its excess shows only as the bytes add up. The third answers "status
  // 500", which is 10 bytes against a bound of 4.
  const std::vector<Case> cases = {
      {"announced length", "/bytes/3000000", "", false},
      {"unknown length", "/drip?chunks=4000&interval=0.0005&length=0&tag=too-large", "too-large", false},
      {"error answer of a streamed request", "/status/500", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = make(c.path);
    req.max_body_bytes = c.sink ? 4 : 1 << 20;
    // With both the flag and a sink set, the error answer is kept for the exception instead of
    // being streamed, and so falls under the bound.
    req.fail_on_http_error = c.sink;
    if (c.sink) req.sink = [](std::string_view) { return true; };
    const auto started = Clock::now();
    auto a = fetch(req);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind(), HttpErrorKind::too_large);
    EXPECT_EQ(std::string(a.error->what()),
              fmt::format("HTTP too_large error: response body exceeds {} bytes", req.max_body_bytes));
    // The dripping body would take two seconds to arrive whole.
    EXPECT_LT(Clock::now() - started, 1500ms);
    if (!c.tag.empty()) EXPECT_TRUE(peer_saw_hang_up(c.tag));
  }
  // Within the bound, and streamed bodies, are untouched by it.
  HttpRequest fits = make("/bytes/3000000");
  // Exactly as large as the body: reaching the bound is allowed, and only going over it fails.
  fits.max_body_bytes = 3000000;
  auto ok = fetch(fits);
  ASSERT_TRUE(ok.response);
  EXPECT_EQ(ok.response->body.size(), 3000000u);
  HttpRequest streamed = make("/bytes/3000000");
  // A bound of 10 bytes does not stop 3000000 streamed ones, since it limits what is collected in
  // memory and not what is transferred.
  streamed.max_body_bytes = 10;
  size_t seen = 0;
  streamed.sink = [&seen](std::string_view piece) {
    seen += piece.size();
    return true;
  };
  EXPECT_TRUE(fetch(streamed).response);
  EXPECT_EQ(seen, 3000000u);
}

// The default bound keeps an endless answer from growing the process.
TEST_F(HttpClientTest, DefaultBoundStopsAnEndlessBody) {
  // Resets the peak first, so that memory used by earlier tests does not count in the difference.
  tavrel::testing::reset_peak_rss();
  const long before = peak_rss_kb();
  // 3200 chunks of 64 KiB come to 200 MiB, sent without a pause and without an announced length.
  HttpRequest req = make("/drip?chunks=3200&kib=64&interval=0&length=0&tag=endless");
  // Takes make's 5 s timeout out of the way for a large transfer. fetch still runs its loop for 10
  // s at most, so that is the limit in effect.
  req.timeout = 60s;
  auto a = fetch(req);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->kind(), HttpErrorKind::too_large);
  if (tavrel::testing::kMemoryFiguresMeaningful)
    EXPECT_LT(peak_rss_kb() - before, (kDefaultMaxBodyBytes >> 10) + 40 * 1024);
}

// A body just under the bound is collected whole and costs about its own size at its peak, not the
// twice its size a doubling buffer would hold while copying itself; with and without a length.
TEST_F(HttpClientTest, LargeBodyArrivesWholeAtAboutItsOwnSize) {
  for (const char* length : {"0", "1"}) {
    SCOPED_TRACE(length);
    tavrel::testing::reset_peak_rss();
    const long before = peak_rss_kb();
    // 960 chunks of 64 KiB make exactly 60 MiB, the size checked below. The two rounds differ only
    // in the length parameter, so the body is collected once with its size known beforehand and
    // once without.
    HttpRequest req = make(std::string("/drip?chunks=960&kib=64&interval=0&tag=large&length=") + length);
    req.timeout = 60s;
    auto a = fetch(req);
    ASSERT_FALSE(a.error) << a.error->what();
    ASSERT_EQ(a.response->body.size(), size_t{60} << 20);
    EXPECT_EQ(a.response->body.find_first_not_of('x'), std::string::npos);
    // Allows 20 MiB beyond the body. Holding two copies of it, even briefly, would take 120 MiB
    // and fail.
    if (tavrel::testing::kMemoryFiguresMeaningful) EXPECT_LT(peak_rss_kb() - before, 60 * 1024 + 20 * 1024);
  }
}

// A blocking request on a worker thread ends soon after its stop token is asked to stop, even on a
// connection that delivers nothing.
TEST_F(HttpClientTest, StopTokenEndsABlockingRequest) {
  // The first peer stays silent for 20 s; the second sends 10000 chunks 10 ms apart, about 100 s
  // in all. Neither could end by itself within the limit below.
  for (const std::string path : {"/slow?delay=20&tag=stop-waiting", "/drip?chunks=10000&interval=0.01&tag=stop-dripping"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    std::optional<HttpErrorKind> kind;
    std::chrono::steady_clock::duration took{};
    std::thread worker([&] {
      HttpRequest req = make(path);
      req.timeout = 0ms;
      req.stop = stop.get_token();
      try {
        HttpClient::instance().request_blocking(req);
      } catch (const HttpError& e) {
        kind = e.kind();
      }
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = Clock::now();
    stop.request_stop();
    worker.join();
    took = Clock::now() - asked;
    // A stop token ends a blocking call with an HttpError of kind cancelled, while cancelling a
    // coroutine's task raises Cancelled.
    EXPECT_EQ(kind, HttpErrorKind::cancelled);
    EXPECT_LT(took, 1500ms);
  }
}

// ---- the same exchanges run in the helper process (tavrel-core http-helper) ---------------------

namespace {

struct Blocking {
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
};

// The blocking counterpart of attempt: `perform` is any callable that takes the request and either
// returns a response or throws HttpError. The request is passed by value, so one case can be run
// through both the client and the helper.
template <class F>
Blocking blocking(F perform, HttpRequest req) {
  Blocking out;
  try {
    out.response = perform(std::move(req));
  } catch (const HttpError& e) {
    out.error = e;
  }
  return out;
}

// Helpers of this process still running (none may outlive its request).
int helpers_alive() {
  int alive = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes, and processes that end during the walk, have no
    // readable stat line and are skipped.
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or parentheses, so the search
    // is for the last one. In "4242 (tavrel-core) S 4100" the text from close + 2 is "S 4100": the
    // state, then the parent's id.
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(tavrel-core)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    // The state is read just to get past it, so a helper that has exited but was not reaped counts
    // as well.
    if (ppid == getpid()) ++alive;
  }
  return alive;
}

}  // namespace

TEST_F(HttpClientTest, TheHelperAnswersAsTheClientItselfDoes) {
  RefusingPort refusing;
  struct Case {
    std::string name;
    HttpRequest req;
  };
  std::vector<Case> cases;
  cases.push_back({"bytes over several frames", make("/bytes/200000")});
  HttpRequest head = make("/bytes/5000");
  head.method = "HEAD";
  cases.push_back({"head", head});
  HttpRequest range = make("/bytes/1000");
  range.range = std::make_pair(int64_t{100}, std::optional<int64_t>(199));
  cases.push_back({"range", range});
  HttpRequest post = make("/echo");
  post.method = "POST";
  // The explicit length of 5 keeps the zero byte; a plain literal would end after "a". Zero and
  // newline bytes show that the body reaches the helper as raw bytes.
  post.body = std::string("a\0b\n{", 5);
  post.headers = {{"X-Test", "one"}, {"Content-Type", "application/octet-stream"}};
  cases.push_back({"post with a body", post});
  HttpRequest failing = make("/status/503");
  failing.fail_on_http_error = true;
  cases.push_back({"error answer", failing});
  cases.push_back({"redirects", make("/redirect/2")});
  HttpRequest refused;
  refused.url = fmt::format("http://127.0.0.1:{}/", refusing.port());
  cases.push_back({"connection refused", refused});
  HttpRequest bounded = make("/bytes/5000");
  bounded.max_body_bytes = 1000;
  cases.push_back({"body over the bound", bounded});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Blocking here = blocking([](HttpRequest r) { return HttpClient::instance().request_blocking(std::move(r)); }, c.req);
    const Blocking there = blocking(request_blocking_in_helper, c.req);
    // Both ways must end alike before details are compared. If neither gave a response, both hold
    // an error, because blocking returns with one or the other.
    ASSERT_EQ(here.response.has_value(), there.response.has_value());
    if (here.response) {
      EXPECT_EQ(there.response->status, here.response->status);
      EXPECT_EQ(there.response->body, here.response->body);
      EXPECT_EQ(there.response->effective_url, here.response->effective_url);
      EXPECT_EQ(there.response->header("Content-Length"), here.response->header("Content-Length"));
      EXPECT_EQ(there.response->header("Content-Range"), here.response->header("Content-Range"));
    } else {
      EXPECT_EQ(there.error->kind(), here.error->kind());
      EXPECT_EQ(there.error->status(), here.error->status());
      EXPECT_EQ(there.error->body(), here.error->body());
      // curl's text, but for the time it took ("after 0 ms").
      auto untimed = [](std::string text) {
        if (const auto at = text.find(" after "); at != std::string::npos) {
          if (const auto ms = text.find(" ms", at); ms != std::string::npos) text.erase(at, ms + 3 - at);
        }
        return text;
      };
      EXPECT_EQ(untimed(there.error->what()), untimed(here.error->what()));
    }
  }
  // Whatever the outcome, the helper must be gone and reaped by the time the call returns.
  EXPECT_EQ(helpers_alive(), 0);
}

TEST_F(HttpClientTest, TheHelperStreamsToTheSinkAndEndsWithAStopOrARefusal) {
  // Streamed in order, with progress, on the calling thread.
  HttpRequest streamed = make("/bytes/300000");
  std::string got;
  int64_t last_progress = 0;
  const auto caller = std::this_thread::get_id();
  bool same_thread = true;
  // Were the sink called on another thread, `got` would be shared without a lock; the id check
  // holds the helper call to the calling thread.
  streamed.sink = [&](std::string_view piece) {
    same_thread = same_thread && std::this_thread::get_id() == caller;
    got += piece;
    return true;
  };
  streamed.progress = [&](int64_t received, int64_t) { last_progress = received; };
  const HttpResponse r = request_blocking_in_helper(streamed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(got, pattern(0, 300000));
  EXPECT_EQ(last_progress, 300000);
  EXPECT_TRUE(same_thread);

  // A sink that wants no more ends the exchange as the client's own does.
  HttpRequest refused = make("/drip?chunks=1000&interval=0.01&tag=helper-refused");
  refused.timeout = 0ms;
  refused.sink = [](std::string_view) { return false; };
  const Blocking r2 = blocking(request_blocking_in_helper, refused);
  ASSERT_TRUE(r2.error);
  EXPECT_EQ(r2.error->kind(), HttpErrorKind::other);
  EXPECT_STREQ(r2.error->what(), "HTTP other error: the body sink stopped the transfer");

  // A stop kills the helper at once, on a silent connection or in the middle of a body. Each stop
  // comes once the helper is known to be connected (it starts slower under the sanitizers).
  {
    SCOPED_TRACE("silent peer");
    // A bare listener stands in for the Python peer here: it takes the connection and sends
    // nothing, so the stop has to work without any data to wake the transfer.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::stop_source stop;
    std::optional<HttpErrorKind> kind;
    std::thread worker([&] {
      HttpRequest req;
      req.url = fmt::format("http://127.0.0.1:{}/never", ntohs(addr.sin_port));
      req.timeout = 0ms;
      req.stop = stop.get_token();
      try {
        request_blocking_in_helper(req);
      } catch (const HttpError& e) {
        kind = e.kind();
      }
    });
    // A listening socket turns readable when a connection is waiting, so this proves that the
    // helper has started and connected before the stop is asked for.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int conn = accept(listener, nullptr, nullptr);
    const auto asked = Clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_EQ(kind, HttpErrorKind::cancelled);
    EXPECT_LT(Clock::now() - asked, 1000ms);
    // The connection went with the helper: the next read drains the request and meets its end.
    pollfd c{conn, POLLIN, 0};
    char buf[4096];
    // Starting at 1 lets the loop begin. The first read takes the request's bytes, and a later one
    // returns 0 once the helper's end is closed. If the connection stayed open, poll would run out
    // after 2 s with n still positive, and the check would fail.
    ssize_t n = 1;
    while (n > 0 && poll(&c, 1, 2000) == 1) n = read(conn, buf, sizeof buf);
    EXPECT_EQ(n, 0);
    close(conn);
    close(listener);
  }
  {
    SCOPED_TRACE("dripping body");
    std::stop_source stop;
    // Set by the sink on the worker thread and read by the test thread, hence atomic.
    std::atomic<bool> flowing{false};
    std::optional<HttpErrorKind> kind;
    std::thread worker([&] {
      HttpRequest req = make("/drip?chunks=10000&interval=0.01&tag=helper-dripping");
      req.timeout = 0ms;
      req.stop = stop.get_token();
      req.sink = [&](std::string_view) {
        flowing = true;
        return true;
      };
      try {
        request_blocking_in_helper(req);
      } catch (const HttpError& e) {
        kind = e.kind();
      }
    });
    // Waits up to 2000 times 10 ms, that is 20 s, for the first piece, so the stop falls in the
    // middle of a body that is really arriving.
    for (int i = 0; i < 2000 && !flowing; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(flowing);
    const auto asked = Clock::now();
    stop.request_stop();
    worker.join();
    EXPECT_EQ(kind, HttpErrorKind::cancelled);
    EXPECT_LT(Clock::now() - asked, 1000ms);
    EXPECT_TRUE(peer_saw_hang_up("helper-dripping"));
  }
  EXPECT_EQ(helpers_alive(), 0);
}

// ---- hostile peers, compression, reuse, certificates and proxies ----------------------------------

namespace {

class SetEnv {
 public:
  SetEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~SetEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  SetEnv(const SetEnv&) = delete;
  SetEnv& operator=(const SetEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A self-signed certificate and its key in a fresh directory, removed when dropped.
class TestCert {
 public:
  explicit TestCert(const std::string& subject_alt_name) {
    std::string dir_template = (std::filesystem::temp_directory_path() / "tavrel-cert-XXXXXX").string();
    if (!mkdtemp(dir_template.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test "
        "-addext subjectAltName={} -keyout '{}' -out '{}' >/dev/null 2>&1",
        subject_alt_name, key(), cert());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  ~TestCert() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string cert() const { return (dir_ / "cert.pem").string(); }
  std::string key() const { return (dir_ / "key.pem").string(); }

 private:
  std::filesystem::path dir_;
};

bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

}  // namespace

// Peers that stall, never end, or break the protocol: each fails with its own kind and a text that
// says what happened, within the request's limits, and leaves nothing behind.
TEST_F(HttpClientTest, HostilePeersFailWithTheirKind) {
  TestServer hostile("hostile_http_server.py", {});
  struct Case {
    std::string path;
    std::chrono::milliseconds timeout, stall;
    int64_t max_body;
    HttpErrorKind kind;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"/slowloris", 600ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::timeout, "HTTP timeout error: Operation timed out after ..."},
      {"/silent", 0ms, 400ms, kDefaultMaxBodyBytes, HttpErrorKind::timeout,
       "HTTP timeout error: Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"},
      {"/endless", 10000ms, 0ms, 1 << 20, HttpErrorKind::too_large,
       "HTTP too_large error: response body exceeds 1048576 bytes"},
      {"/bad-chunk", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::connect,
       "HTTP connect error: Malformed encoding found in chunked-encoding"},
      {"/huge-head", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::other, "HTTP other error: Weird server reply: ..."},
      {"/garbage", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::other, "HTTP other error: Weird server reply: ..."},
      {"/empty", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::connect, "HTTP connect error: Empty reply from server"},
      {"/loop", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::too_many_redirects,
       "HTTP too_many_redirects error: Maximum (10) redirects followed"},
      {"/bad-gzip", 5000ms, 0ms, kDefaultMaxBodyBytes, HttpErrorKind::other,
       "HTTP other error: Error while processing content unencoding: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}{}", hostile.port(), c.path);
    req.timeout = c.timeout;
    req.stall_timeout = c.stall;
    req.max_body_bytes = c.max_body;
    const auto started = Clock::now();
    auto a = fetch(req);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(a.error) << "answered " << (a.response ? a.response->status : 0);
    EXPECT_EQ(a.error->kind(), c.kind) << a.error->what();
    const std::string text = a.error->what();
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_LT(took, 3000ms);
    if (c.stall > 0ms) {
      EXPECT_GE(took, c.stall);
    }
  }
  // The same endless body streamed: the sink decides when it has had enough.
  HttpRequest streamed;
  streamed.url = fmt::format("http://127.0.0.1:{}/endless", hostile.port());
  int64_t seen = 0;
  streamed.sink = [&seen](std::string_view piece) {
    seen += static_cast<int64_t>(piece.size());
    return seen < (4 << 20);
  };
  auto a = fetch(streamed);
  ASSERT_TRUE(a.error);
  EXPECT_STREQ(a.error->what(), "HTTP other error: the body sink stopped the transfer");
  EXPECT_GE(seen, 4 << 20);
}

// gzip and deflate (zlib-wrapped or raw) bodies arrive decoded, kept or streamed, whole or chunked;
// the request says it takes them.
TEST_F(HttpClientTest, CompressedBodiesArriveDecoded) {
  TestServer hostile("hostile_http_server.py", {});
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "compressed ";
  for (const std::string path : {"/gzip", "/deflate", "/raw-deflate", "/gzip-chunked"}) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(path + (stream ? " streamed" : " kept"));
      HttpRequest req;
      req.url = fmt::format("http://127.0.0.1:{}{}", hostile.port(), path);
      req.timeout = 5s;
      std::string streamed;
      if (stream) {
        req.sink = [&streamed](std::string_view piece) {
          streamed += piece;
          return true;
        };
      }
      auto a = fetch(req);
      ASSERT_TRUE(a.response) << a.error->what();
      EXPECT_EQ(stream ? streamed : a.response->body, expected);
    }
  }
  // A kept body's bound is on what it decodes to.
  HttpRequest bounded;
  bounded.url = fmt::format("http://127.0.0.1:{}/gzip", hostile.port());
  bounded.max_body_bytes = 5000;
  auto a = fetch(bounded);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->kind(), HttpErrorKind::too_large);

  auto echo = fetch(make("/echo"));
  ASSERT_TRUE(echo.response);
  EXPECT_EQ(echo.response->json()["headers"]["accept-encoding"], "gzip, deflate");
}

// One loop reuses an idle connection to the same host; another loop has its own; a connection
// the peer has closed while idle is never used for a request.
TEST_F(HttpClientTest, IdleConnectionsAreReusedPerLoop) {
  TestServer hostile("hostile_http_server.py", {});
  const std::string reuse = fmt::format("http://127.0.0.1:{}/reuse", hostile.port());
  std::vector<std::string> bodies;
  run_loop([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      HttpRequest req;
      req.url = reuse;
      req.timeout = 5s;
      auto r = co_await HttpClient::instance().request(std::move(req));
      bodies.push_back(r.body);
    }
  });
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(bodies[1], bodies[2]);
  HttpRequest req;
  req.url = reuse;
  auto other_loop = fetch(req);
  ASSERT_TRUE(other_loop.response);
  EXPECT_NE(other_loop.response->body, bodies[0]);

  // The peer hangs up on an idle connection ("/empty" closes without answering; "/echo" on the
  // test server keeps its connection): the next request goes out on a new connection and succeeds.
  run_loop([&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      HttpRequest first;
      first.url = reuse;
      first.timeout = 5s;
      auto r1 = co_await HttpClient::instance().request(std::move(first));
      HttpRequest closing;
      closing.url = fmt::format("http://127.0.0.1:{}/empty", hostile.port());
      Attempt closed = co_await attempt(std::move(closing));
      EXPECT_TRUE(closed.error);
      HttpRequest again;
      again.url = reuse;
      again.timeout = 5s;
      auto r2 = co_await HttpClient::instance().request(std::move(again));
      EXPECT_NE(r1.body, r2.body);
    }
  });
}

// Certificates are checked against the trusted roots and against the host the URL names; SNI
// carries the name. A peer that does not speak TLS, or stalls in the handshake, fails promptly.
TEST_F(HttpClientTest, TlsChecksTheCertificateAndTheHost) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestCert localhost("DNS:localhost");
  TestCert other_host("DNS:wrong.example");
  TestServer good("hostile_http_server.py", {"--tls", localhost.cert(), localhost.key()});
  TestServer wrong("hostile_http_server.py", {"--tls", other_host.cert(), other_host.key()});
  struct Case {
    std::string name, url, trust;
    std::optional<HttpErrorKind> kind;  // nullopt: succeeds
    std::string text;
  };
  const std::vector<Case> cases = {
      {"named host", fmt::format("https://localhost:{}/reuse", good.port()), localhost.cert(), std::nullopt, ""},
      {"address the certificate does not name", fmt::format("https://127.0.0.1:{}/reuse", good.port()), localhost.cert(),
       HttpErrorKind::tls, "HTTP tls error: SSL certificate problem: IP address mismatch"},
      {"name the certificate does not name", fmt::format("https://localhost:{}/reuse", wrong.port()), other_host.cert(),
       HttpErrorKind::tls, "HTTP tls error: SSL certificate problem: hostname mismatch"},
      {"untrusted issuer", fmt::format("https://localhost:{}/reuse", good.port()), other_host.cert(), HttpErrorKind::tls,
       "HTTP tls error: SSL certificate problem: self-signed certificate"},
      // The test server answers the handshake's bytes with a plain-text 400.
      {"peer without TLS", fmt::format("https://127.0.0.1:{}/echo", server_->port()), localhost.cert(), HttpErrorKind::tls, ""},
      {"missing trust file", fmt::format("https://localhost:{}/reuse", good.port()), "/nonexistent/ca.pem", HttpErrorKind::tls,
       "HTTP tls error: error setting certificate file: /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv trust("SSL_CERT_FILE", c.trust);
    HttpRequest req;
    req.url = c.url;
    req.timeout = 5s;
    auto a = fetch(req);
    if (!c.kind) {
      ASSERT_TRUE(a.response) << a.error->what();
      EXPECT_TRUE(a.response->body.starts_with("connection ")) << a.response->body;
      continue;
    }
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->kind(), *c.kind) << a.error->what();
    if (!c.text.empty()) {
      EXPECT_STREQ(a.error->what(), c.text.c_str());
    }
  }

  // Cancelling a caller whose answer is awaited over TLS ends the wait at once.
  run_loop([&]() -> awaitable<void> {
    SetEnv trust("SSL_CERT_FILE", localhost.cert());
    HttpRequest req;
    req.url = fmt::format("https://localhost:{}/silent", good.port());
    req.timeout = 0ms;
    Attempt a;
    auto task = co_await spawn(attempt_into(a, std::move(req)));
    co_await sleep_for(300ms);
    const auto cancelled_at = Clock::now();
    task.cancel();
    co_await task.wait();
    EXPECT_LT(Clock::now() - cancelled_at, 100ms);
    EXPECT_TRUE(a.cancelled);
  });

  // A peer that accepts and never answers the handshake: the connect limit ends it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  HttpRequest silent;
  silent.url = fmt::format("https://127.0.0.1:{}/", ntohs(addr.sin_port));
  silent.timeout = 0ms;
  silent.connect_timeout = 400ms;
  const auto started = Clock::now();
  auto a = fetch(silent);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->kind(), HttpErrorKind::timeout);
  EXPECT_TRUE(std::string_view(a.error->what()).starts_with("HTTP timeout error: Connection timed out after ")) << a.error->what();
  EXPECT_GE(Clock::now() - started, 400ms);
  EXPECT_LT(Clock::now() - started, 2000ms);
  close(listener);
}

// The proxy of the environment: http targets in absolute form, https ones through a CONNECT
// tunnel (the certificate still checked against the target), NO_PROXY going direct, and the
// proxy's credentials from its URL.
TEST_F(HttpClientTest, RequestsGoThroughTheEnvironmentsProxy) {
  if (!have_openssl()) GTEST_SKIP() << "openssl is not installed";
  TestCert cert("IP:127.0.0.1");
  TestServer tls("hostile_http_server.py", {"--tls", cert.cert(), cert.key()});
  TestServer proxy("http_proxy.py", {});
  TestServer guarded("http_proxy.py", {"--auth", "user:p@ss"});
  SetEnv trust("SSL_CERT_FILE", cert.cert());
  UnsetEnv no_all("ALL_PROXY"), no_all_lower("all_proxy"), no_upper("NO_PROXY"), no_lower("no_proxy");
  auto proxy_log = [](const TestServer& p) {
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/log", p.port());
    UnsetEnv a("http_proxy"), b("HTTP_PROXY");
    auto r = fetch(req);
    return r.response ? r.response->json() : json::Json();
  };
  const std::string plain_url = url("/echo?via=proxy");
  const std::string secure_url = fmt::format("https://127.0.0.1:{}/reuse", tls.port());
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  struct Case {
    std::string name, url, proxy, no_proxy;
    std::optional<std::string> logged;  // the request line the proxy saw; nullopt: went direct
    int status;                         // 0: fails as `connect`
  };
  const std::vector<Case> cases = {
      {"http in absolute form", plain_url, proxy_url, "", "GET " + plain_url, 200},
      {"https through a tunnel", secure_url, proxy_url, "", fmt::format("CONNECT 127.0.0.1:{}", tls.port()), 200},
      {"NO_PROXY names the host", plain_url, proxy_url, "example.com, 127.0.0.1", std::nullopt, 200},
      {"NO_PROXY *", secure_url, proxy_url, "*", std::nullopt, 200},
      {"NO_PROXY for another port", plain_url, proxy_url, "127.0.0.1:1", "GET " + plain_url, 200},
      {"credentials from the proxy URL", secure_url, fmt::format("http://user:p%40ss@127.0.0.1:{}", guarded.port()), "",
       fmt::format("CONNECT 127.0.0.1:{}", tls.port()), 200},
      {"tunnel refused without them", secure_url, fmt::format("http://127.0.0.1:{}", guarded.port()), "",
       fmt::format("CONNECT 127.0.0.1:{}", tls.port()), 0},
      {"http proxy's refusal is its answer", plain_url, fmt::format("127.0.0.1:{}", guarded.port()), "",
       "GET " + plain_url, 407},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestServer& used = c.proxy.find(std::to_string(guarded.port())) != std::string::npos ? guarded : proxy;
    const size_t before = proxy_log(used).size();
    json::Json log;
    Attempt a;
    {
      SetEnv https_proxy("HTTPS_PROXY", c.proxy), http_proxy("http_proxy", c.proxy), no_proxy("NO_PROXY", c.no_proxy);
      HttpRequest req;
      req.url = c.url;
      req.timeout = 5s;
      a = fetch(req);
    }
    log = proxy_log(used);
    if (c.status == 0) {
      ASSERT_TRUE(a.error);
      EXPECT_EQ(a.error->kind(), HttpErrorKind::connect);
      EXPECT_STREQ(a.error->what(), "HTTP connect error: CONNECT tunnel failed, response 407");
    } else {
      ASSERT_TRUE(a.response) << a.error->what();
      EXPECT_EQ(a.response->status, c.status);
      if (c.status == 200 && c.url == plain_url) {
        EXPECT_EQ(a.response->json()["path"], "/echo?via=proxy");
      }
    }
    if (c.logged) {
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_EQ(log.back(), *c.logged);
    } else {
      EXPECT_EQ(log.size(), before);
    }
  }
}

// Callbacks run on the caller's loop; what they post to it (progress frames, parsed stream events)
// runs before the caller hears the outcome, as when they ran on a thread of their own ahead of it.
TEST_F(HttpClientTest, WorkPostedByCallbacksRunsBeforeTheCallerResumes) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "succeeding");
    int posted = 0, ran = 0, ran_when_resumed = -1;
    run_loop([&]() -> awaitable<void> {
      const Executor ex = co_await asio::this_coro::executor;
      HttpRequest req = make(failing ? "/drop" : "/bytes/300000");
      req.sink = [&, ex](std::string_view) {
        ++posted;
        asio::post(ex, [&ran] { ++ran; });
        return true;
      };
      req.progress = [&, ex](int64_t, int64_t) {
        ++posted;
        asio::post(ex, [&ran] { ++ran; });
      };
      Attempt a = co_await attempt(std::move(req));
      ran_when_resumed = ran;
      EXPECT_EQ(a.error.has_value(), failing);
    });
    EXPECT_GT(posted, 1);
    EXPECT_EQ(ran_when_resumed, posted);
  }
}
