#include "tavrel/net/http_client.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tavrel/net/http/content_decoder.hpp"
#include "tavrel/net/http/proxy.hpp"
#include "tavrel/net/http/url.hpp"

// How a request travels: all of it runs in the calling coroutine, on its loop. A connection comes
// from the loop's pool of idle ones (per scheme, host, port and route) or is opened (name lookup,
// TCP, a CONNECT tunnel through a proxy, TLS); the request is written and the answer read with
// Beast's parser, its body handed piece by piece to the sink or a bounded buffer as it arrives. A
// connection whose answer ended cleanly goes back to the pool; any other end closes it, so a
// cancelled or failed request hangs up at once. Each socket operation carries the request's time
// limits as its deadline; cancelling the caller cancels the operation in progress.

namespace tavrel::net {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// A response body being received. Up to one piece it is a plain string; beyond, further pieces are
// mapped from the kernel one by one, so that growing never copies what came before (a doubling
// string would hold the old and the new copy at once: twice the body) and handing the whole over
// costs the body plus one piece. A length the server announced is reserved at once.
class BodyBuffer {
 public:
  static constexpr size_t kPiece = size_t{4} << 20;

  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { clear(); }

  size_t size() const { return size_; }

  void reserve(size_t n) {
    if (size_ == 0 && n > head_.capacity()) head_.reserve(n);
  }

  void append(const char* data, size_t len) {
    size_ += len;
    if (pieces_.empty() && head_.size() + len <= std::max(head_.capacity(), kPiece)) {
      head_.append(data, len);
      return;
    }
    while (len > 0) {
      if (pieces_.empty() || pieces_.back().used == kPiece) {
        void* m = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::bad_alloc();
        pieces_.push_back(Piece{static_cast<char*>(m), 0});
      }
      Piece& p = pieces_.back();
      const size_t n = std::min(len, kPiece - p.used);
      std::memcpy(p.data + p.used, data, n);
      p.used += n;
      data += n;
      len -= n;
    }
  }

  std::string take() {
    std::string out;
    if (pieces_.empty()) {
      out = std::move(head_);
    } else {
      out.reserve(size_);
      out.append(head_);
      std::string().swap(head_);
      for (Piece& p : pieces_) {
        out.append(p.data, p.used);
        ::munmap(p.data, kPiece);
        p.data = nullptr;
      }
      pieces_.clear();
    }
    clear();
    return out;
  }

  void clear() {
    std::string().swap(head_);
    for (Piece& p : pieces_)
      if (p.data) ::munmap(p.data, kPiece);
    pieces_.clear();
    size_ = 0;
  }

 private:
  struct Piece {
    char* data;
    size_t used;
  };
  std::string head_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};


// Methods whose empty body still goes out as "Content-Length: 0": some servers refuse them without it.
constexpr std::string_view kMethodsWithBody[] = {"PUT", "PATCH", "POST"};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reason phrases for answers that carry none (HTTP/2 drops them).
const char* standard_reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

HttpError make_error(HttpErrorKind kind, std::string_view cause) {
  return HttpError(kind, fmt::format("HTTP {} error: {}", to_string(kind), cause));
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The most response headers may hold, and the most of an intermediate (redirect) body read to keep
// its connection; a larger one closes the connection instead.
constexpr uint32_t kHeaderLimit = 256 * 1024;
constexpr int64_t kDiscardLimit = 1 << 20;
constexpr size_t kReadPiece = 16 * 1024;
// How many reads that each took all the socket held a streamed body is read as it comes before
// its reads are paced (see read_interval): an answer that comes in a few writes is not held back.
constexpr int kPaceAfterReads = 8;

// ---- trust ----------------------------------------------------------------------------------

// A directory of certificates named by their subject hash ("5ad8a5d6.0"), as OpenSSL looks them
// up; a list of several directories, or one without such names, is not taken for one.
bool has_hashed_certificates(const char* dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (int seen = 0; it != std::filesystem::directory_iterator() && seen < 4096; it.increment(ec), ++seen) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (name.size() == 10 && name[8] == '.' && std::isdigit(static_cast<unsigned char>(name[9])) &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      return true;
  }
  return false;
}

// The TLS settings of every connection: verified against SSL_CERT_FILE when set, else the system's
// store (the hashed certificate directory, looked up certificate by certificate rather than parsed
// whole at once; the bundle file where there is no such directory). Built once per value of
// SSL_CERT_FILE, which is read for every request, so a changed environment takes effect at once.
std::shared_ptr<ssl::context> tls_context() {
  static std::mutex mutex;
  static std::string cached_for;
  static std::shared_ptr<ssl::context> cached;
  const char* file = std::getenv("SSL_CERT_FILE");
  const std::string key = file && *file ? std::string("file:") + file : std::string("system");
  std::lock_guard lock(mutex);
  if (cached && cached_for == key) return cached;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Idle pooled connections give their record buffers back.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  if (file && *file) {
    if (SSL_CTX_load_verify_locations(native, file, nullptr) != 1)
      throw make_error(HttpErrorKind::tls, fmt::format("error setting certificate file: {}", file));
  } else {
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (!dir || !*dir) dir = X509_get_default_cert_dir();
    if (!(has_hashed_certificates(dir) ? SSL_CTX_load_verify_locations(native, nullptr, dir) == 1
                                       : SSL_CTX_set_default_verify_paths(native) == 1))
      throw make_error(HttpErrorKind::tls, "cannot load the system's certificate store");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  cached = std::move(ctx);
  cached_for = key;
  return cached;
}

// ---- connections and their pool --------------------------------------------------------------

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Connection {
  std::string key;
  std::shared_ptr<ssl::context> tls_context;  // outlives the stream made with it
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection is fit for another request while the peer has sent nothing: a readable
  // idle socket is at its end (or holds a TLS close_notify).
  bool fit() {
    auto& socket = lowest().socket();
    if (!socket.is_open()) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// The idle connections of one loop (an Asio service of its io_context, so they are closed with
// it). Bounded per host and in all; one idle longer than kIdleTime is closed when next looked at.
class ConnectionPool : public asio::execution_context::service {
 public:
  using key_type = ConnectionPool;
  static inline asio::execution_context::id id;
  static constexpr size_t kPerHost = 4;
  static constexpr size_t kTotal = 16;
  static constexpr auto kIdleTime = std::chrono::seconds(60);

  explicit ConnectionPool(asio::execution_context& ctx) : service(ctx) {}

  std::unique_ptr<Connection> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    prune();
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key != key) continue;
      std::unique_ptr<Connection> c = std::move(*it);
      idle_.erase(std::next(it).base());
      if (c->fit()) return c;
      return nullptr;  // closed here; the caller opens a new one
    }
    return nullptr;
  }

  void put(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    prune();
    c->idle_since = Clock::now();
    c->buffer.shrink_to_fit();
    size_t same = 0;
    for (const auto& other : idle_) same += other->key == c->key;
    if (same >= kPerHost) {
      auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const auto& o) { return o->key == c->key; });
      idle_.erase(oldest);
    }
    if (idle_.size() >= kTotal) idle_.pop_front();
    idle_.push_back(std::move(c));
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    idle_.clear();
  }

  void prune() {
    const auto now = Clock::now();
    while (!idle_.empty() && now - idle_.front()->idle_since > kIdleTime) idle_.pop_front();
  }

  // A loop of several threads (a thread pool's executor) may take and put at once.
  std::mutex mutex_;
  std::deque<std::unique_ptr<Connection>> idle_;  // oldest first
};

// SO_RCVLOWAT: how much must have arrived before the socket shows as readable. (A failure leaves
// the socket as it was: reads are then merely woken more often.)
void set_receive_low_mark(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

// Waits until `until` or until a piece's worth of data has come on `socket`, whichever is first:
// meanwhile the socket counts as readable only from a piece on (the kernel holds back the wake-up of
// every small segment), and as usual again after. Ended by the data, the timer or a cancellation:
// which one, the read after tells.
awaitable<void> wait_for_piece(asio::ip::tcp::socket& socket, asio::steady_timer& timer, Clock::time_point until) {
  set_receive_low_mark(socket.native_handle(), static_cast<int>(kReadPiece));
  timer.expires_at(until);
  auto waiting = std::make_shared<bool>(true);
  timer.async_wait([waiting, &socket](const boost::system::error_code& ec) {
    boost::system::error_code ignored;
    if (!ec && *waiting) socket.cancel(ignored);
  });
  [[maybe_unused]] auto [ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  *waiting = false;
  timer.cancel();
  set_receive_low_mark(socket.native_handle(), 1);
}

// A reused connection that failed before any byte of the answer came: the peer had closed it
// while it lay idle. The request is sent again once on a new connection.
struct StaleConnection {};

// ---- one request -----------------------------------------------------------------------------

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

struct Transfer {
  explicit Transfer(HttpRequest& r) : req(r), started(Clock::now()) {
    if (req.timeout.count() > 0) total_deadline = started + req.timeout;
    method = upper(req.method);
  }

  HttpRequest& req;
  std::string method;
  Clock::time_point started;
  Clock::time_point total_deadline = Clock::time_point::max();
  Clock::time_point stall_deadline = Clock::time_point::max();
  bool connecting = false;

  // Of the answer being read.
  int status = 0;
  std::string reason;
  Headers headers;
  BodyBuffer body;
  int64_t received = 0;  // body bytes as they came (before decoding)
  int64_t kept = 0;      // decoded bytes kept or discarded
  std::unique_ptr<char[]> piece;

  void set_deadline(beast::tcp_stream& s, bool reading) {
    auto deadline = total_deadline;
    stall_deadline = Clock::time_point::max();
    if (reading && req.stall_timeout.count() > 0) {
      stall_deadline = Clock::now() + req.stall_timeout;
      deadline = std::min(deadline, stall_deadline);
    }
    if (connecting && req.connect_timeout.count() > 0)
      deadline = std::min(deadline, connect_started + req.connect_timeout);
    if (deadline == Clock::time_point::max()) {
      s.expires_never();
    } else {
      s.expires_at(deadline);
    }
  }

  Clock::time_point connect_started{};

  long elapsed_ms() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  }

  [[noreturn]] void fail_timeout() const {
    if (Clock::now() >= stall_deadline && stall_deadline < total_deadline) {
      throw make_error(HttpErrorKind::timeout,
                       fmt::format("Operation too slow. Less than 1 bytes/sec transferred the last {} seconds",
                                   std::max<int64_t>(1, req.stall_timeout.count() / 1000)));
    }
    if (connecting) throw make_error(HttpErrorKind::timeout, fmt::format("Connection timed out after {} milliseconds", elapsed_ms()));
    throw make_error(HttpErrorKind::timeout, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                         elapsed_ms(), received));
  }
};

// After an operation that failed: a cancelled caller wins over whatever the operation reported.
awaitable<void> throw_if_caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
}

// ---- connecting -------------------------------------------------------------------------------

struct Route {
  http::HttpUrl url;
  std::optional<http::ProxyRoute> proxy;
  std::string key() const {
    return url.scheme + "://" + url.authority() + (proxy ? " via " + proxy->key() : std::string());
  }
};

awaitable<tcp::resolver::results_type> resolve(Transfer& t, const std::string& host, uint16_t port, bool proxy) {
  Executor ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, port), host, std::to_string(port));

  // Name lookup runs on Asio's resolver thread and takes no per-operation cancellation: the
  // caller's cancellation and the time limit cancel the resolver instead.
  tcp::resolver resolver(ex);
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
  asio::steady_timer limit(ex);
  auto deadline = t.total_deadline;
  if (t.req.connect_timeout.count() > 0) deadline = std::min(deadline, t.connect_started + t.req.connect_timeout);
  bool timed_out = false;
  if (deadline != Clock::time_point::max()) {
    limit.expires_at(deadline);
    limit.async_wait([&resolver, &timed_out](error_code wec) {
      if (!wec) {
        timed_out = true;
        resolver.cancel();
      }
    });
  }
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (slot.is_connected()) slot.clear();
  limit.cancel();
  co_await throw_if_caller_cancelled();
  if (timed_out) {
    throw make_error(HttpErrorKind::timeout, fmt::format("Resolving timed out after {} milliseconds", t.elapsed_ms()));
  }
  if (rec || results.empty()) {
    throw make_error(HttpErrorKind::connect, fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", host));
  }
  co_return results;
}

std::string io_text(const error_code& ec) { return ec.message(); }

template <class Stream>
awaitable<void> open_tunnel(Stream& stream, Connection& conn, Transfer& t, const Route& route) {
  bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, route.url.authority(), 11};
  connect.set(bhttp::field::host, route.url.authority());
  if (!route.proxy->authorization.empty()) connect.set(bhttp::field::proxy_authorization, route.proxy->authorization);
  connect.set("Proxy-Connection", "Keep-Alive");
  t.set_deadline(conn.lowest(), false);
  auto [wec, wn] = co_await bhttp::async_write(stream, connect, kTuple);
  co_await throw_if_caller_cancelled();
  if (wec == beast::error::timeout) t.fail_timeout();
  if (wec) throw make_error(HttpErrorKind::connect, fmt::format("Send failure to the proxy: {}", io_text(wec)));
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.header_limit(kHeaderLimit);
  answer.skip(true);
  t.set_deadline(conn.lowest(), true);
  auto [rec, rn] = co_await bhttp::async_read_header(stream, conn.buffer, answer, kTuple);
  co_await throw_if_caller_cancelled();
  if (rec == beast::error::timeout) t.fail_timeout();
  if (rec) throw make_error(HttpErrorKind::connect, fmt::format("Recv failure from the proxy: {}", io_text(rec)));
  const int status = answer.get().result_int();
  if (status / 100 != 2)
    throw make_error(HttpErrorKind::connect, fmt::format("CONNECT tunnel failed, response {}", status));
  if (conn.buffer.size() != 0) throw make_error(HttpErrorKind::connect, "Proxy CONNECT followed by unexpected data");
}

awaitable<std::unique_ptr<Connection>> open_connection(Transfer& t, const Route& route) {
  Executor ex = co_await asio::this_coro::executor;
  auto conn = std::make_unique<Connection>();
  conn->key = route.key();
  const std::string& host = route.proxy ? route.proxy->host : route.url.host;
  const uint16_t port = route.proxy ? route.proxy->port : route.url.port;
  t.connecting = true;
  t.connect_started = Clock::now();
  auto endpoints = co_await resolve(t, host, port, route.proxy.has_value());

  conn->plain = std::make_unique<beast::tcp_stream>(ex);
  t.set_deadline(*conn->plain, false);
  auto [cec, ep] = co_await conn->plain->async_connect(endpoints, kTuple);
  co_await throw_if_caller_cancelled();
  if (cec == beast::error::timeout) t.fail_timeout();
  if (cec) {
    throw make_error(HttpErrorKind::connect, fmt::format("Failed to connect to {}{} port {}: {}", route.proxy ? "proxy " : "",
                                                         host, port, io_text(cec)));
  }
  error_code ignored;
  conn->plain->socket().set_option(tcp::no_delay(true), ignored);
  if (route.proxy && route.url.tls()) co_await open_tunnel(*conn->plain, *conn, t, route);

  if (route.url.tls()) {
    conn->tls_context = tls_context();
    conn->tls = std::make_unique<TlsStream>(std::move(*conn->plain), *conn->tls_context);
    conn->plain.reset();
    SSL* native = conn->tls->native_handle();
    // SNI carries names only; an address is checked against the certificate's IP entries.
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    if (route.url.host_is_ip) {
      named = X509_VERIFY_PARAM_set1_ip_asc(param, route.url.host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(native, route.url.host.c_str()) == 1 &&
              X509_VERIFY_PARAM_set1_host(param, route.url.host.c_str(), 0) == 1;
    }
    if (!named) throw make_error(HttpErrorKind::tls, fmt::format("cannot check the certificate for {}", route.url.host));
    t.set_deadline(conn->lowest(), false);
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    co_await throw_if_caller_cancelled();
    if (hec == beast::error::timeout) t.fail_timeout();
    if (hec) {
      const long verdict = SSL_get_verify_result(native);
      if (verdict != X509_V_OK) {
        throw make_error(HttpErrorKind::tls, fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verdict)));
      }
      throw make_error(HttpErrorKind::tls, fmt::format("TLS connect error with {}: {}", route.url.host, io_text(hec)));
    }
  }
  t.connecting = false;
  co_return conn;
}

// ---- one exchange on one connection ------------------------------------------------------------

struct Step {
  bool redirect = false;
  std::string location;
  bool reusable = false;
};

enum class BodyUse { keep, stream, discard };

template <class Stream>
awaitable<Step> exchange(Stream& stream, Connection& conn, Transfer& t, const Route& route, bool reused) {
  HttpRequest& req = t.req;
  const bool head = t.method == "HEAD";
  const bool has_body = !req.body.empty() || std::find(std::begin(kMethodsWithBody), std::end(kMethodsWithBody),
                                                       t.method) != std::end(kMethodsWithBody);
  // An http URL through a proxy names itself whole in the request line.
  const bool absolute = route.proxy && !route.url.tls();
  bhttp::request<bhttp::span_body<const char>> msg;
  msg.version(11);
  msg.method_string(t.method);
  msg.target(absolute ? route.url.text() : route.url.target);
  auto has = [&](std::string_view name) {
    return std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  if (!has("Host")) msg.set(bhttp::field::host, route.url.host_header());
  if (!route.url.userinfo.empty() && !has("Authorization")) {
    std::string userinfo = route.url.userinfo;
    if (userinfo.find(':') == std::string::npos) userinfo += ':';
    const size_t colon = userinfo.find(':');
    const std::string plain = http::percent_decode(userinfo.substr(0, colon)) + ":" + http::percent_decode(userinfo.substr(colon + 1));
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                                       static_cast<int>(plain.size()))));
    msg.set(bhttp::field::authorization, "Basic " + encoded);
  }
  if (absolute && !route.proxy->authorization.empty()) msg.set(bhttp::field::proxy_authorization, route.proxy->authorization);
  if (!has("Accept")) msg.set(bhttp::field::accept, "*/*");
  if (!has("Accept-Encoding")) msg.set(bhttp::field::accept_encoding, "gzip, deflate");
  if (req.range) {
    std::string range = fmt::format("bytes={}-", req.range->first);
    if (req.range->second) range += std::to_string(*req.range->second);
    msg.set(bhttp::field::range, range);
  }
  for (const auto& [name, value] : req.headers) msg.insert(name, value);
  if (has_body && !head) {
    if (!has("Content-Type")) msg.set(bhttp::field::content_type, "application/x-www-form-urlencoded");
    if (!has("Content-Length")) msg.content_length(req.body.size());
    msg.body() = boost::span<const char>(req.body.data(), req.body.size());
  }

  co_await throw_if_cancelled();
  t.set_deadline(conn.lowest(), false);
  auto [wec, wn] = co_await bhttp::async_write(stream, msg, kTuple);
  co_await throw_if_caller_cancelled();
  if (wec == beast::error::timeout) t.fail_timeout();
  if (wec) {
    if (reused) throw StaleConnection{};
    throw make_error(HttpErrorKind::connect, fmt::format("Send failure: {}", io_text(wec)));
  }

  // The answer: interim (1xx) answers are read past.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);  // bounded here, by the request's own limit
    if (head) parser->skip(true);
    t.set_deadline(conn.lowest(), true);
    auto [rec, rn] = co_await bhttp::async_read_header(stream, conn.buffer, *parser, kTuple);
    co_await throw_if_caller_cancelled();
    if (rec == beast::error::timeout) t.fail_timeout();
    if (rec) {
      const bool nothing = !parser->got_some() && conn.buffer.size() == 0 && interim == 0;
      const bool closed = rec == bhttp::error::end_of_stream || rec == asio::error::eof ||
                          rec == asio::error::connection_reset || rec == asio::ssl::error::stream_truncated;
      if (nothing && reused && closed) throw StaleConnection{};
      if (nothing && closed) throw make_error(HttpErrorKind::connect, "Empty reply from server");
      if (closed || rec.category() != bhttp::make_error_code(bhttp::error::bad_version).category())
        throw make_error(HttpErrorKind::connect, fmt::format("Recv failure: {}", io_text(rec)));
      throw make_error(HttpErrorKind::other, fmt::format("Weird server reply: {}", io_text(rec)));
    }
    const int status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101 && interim < 8) continue;
    break;
  }

  auto& answer = parser->get();
  t.status = answer.result_int();
  t.reason = std::string(answer.reason());
  t.headers.clear();
  for (const auto& field : answer) t.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  t.received = 0;
  t.kept = 0;
  t.body.clear();

  Step step;
  const auto location = answer.find(bhttp::field::location);
  if (req.max_redirects > 0 && is_redirect(t.status) && location != answer.end()) {
    step.redirect = true;
    step.location = std::string(location->value());
  }
  const bool error_answer = req.fail_on_http_error && t.status >= 400;
  const BodyUse use = step.redirect ? BodyUse::discard
                      : (req.sink && !error_answer) ? BodyUse::stream
                                                    : BodyUse::keep;
  const auto announced = parser->content_length();
  const int64_t total = announced ? static_cast<int64_t>(*announced) : -1;
  // (An answer without a body, to HEAD above all, announces a length it does not send.)
  if (use == BodyUse::keep && req.max_body_bytes > 0 && total > req.max_body_bytes && !parser->is_done())
    throw make_error(HttpErrorKind::too_large, fmt::format("response body exceeds {} bytes", req.max_body_bytes));
  const auto encoding = answer.find(bhttp::field::content_encoding);
  http::ContentDecoder decoder(encoding == answer.end() || head ? std::string_view() : std::string_view(encoding->value()));
  if (use == BodyUse::keep && total > 0 && !decoder.active()) t.body.reserve(static_cast<size_t>(total));

  bool sink_refused = false;
  const std::function<bool(std::string_view)> take = [&](std::string_view data) -> bool {
    switch (use) {
      case BodyUse::stream:
        if (!req.sink(data)) {
          sink_refused = true;
          return false;
        }
        return true;
      case BodyUse::keep:
        if (req.max_body_bytes > 0 && t.kept + static_cast<int64_t>(data.size()) > req.max_body_bytes) {
          t.body.clear();
          throw make_error(HttpErrorKind::too_large, fmt::format("response body exceeds {} bytes", req.max_body_bytes));
        }
        t.kept += static_cast<int64_t>(data.size());
        t.body.append(data.data(), data.size());
        return true;
      case BodyUse::discard:
        t.kept += static_cast<int64_t>(data.size());
        return t.kept <= kDiscardLimit;
    }
    return true;
  };

  if (!t.piece) t.piece = std::make_unique<char[]>(kReadPiece);
  // The body: each read takes what the socket holds (up to a piece), and what is buffered is parsed
  // as far as it goes (every chunk in it) before the piece is handed on, so a service that writes
  // many small chunks costs one hand-over per read, not one per chunk.
  const bool paced = use == BodyUse::stream && req.read_interval.count() > 0;
  std::optional<asio::steady_timer> pace;
  Clock::time_point last_read{};
  bool drained = false;  // the last read took all the socket held
  int drained_reads = 0;
  while (!parser->is_done()) {
    auto& b = parser->get().body();
    b.data = t.piece.get();
    b.size = kReadPiece;
    b.more = true;
    bool want_bytes = conn.buffer.size() == 0;
    while (!want_bytes && b.size > 0 && !parser->is_done()) {
      beast::error_code pec;
      const size_t used = parser->put(conn.buffer.data(), pec);
      conn.buffer.consume(used);
      if (pec == bhttp::error::need_buffer) break;  // the piece is full
      if (pec == bhttp::error::need_more || (!pec && (used == 0 || conn.buffer.size() == 0))) {
        want_bytes = true;
      } else if (pec == bhttp::error::bad_chunk || pec == bhttp::error::bad_chunk_extension) {
        throw make_error(HttpErrorKind::connect, "Malformed encoding found in chunked-encoding");
      } else if (pec) {
        throw make_error(HttpErrorKind::connect, fmt::format("Recv failure: {}", io_text(pec)));
      }
    }
    const size_t got = kReadPiece - b.size;
    if (got > 0) {
      t.received += static_cast<int64_t>(got);
      if (req.progress && use != BodyUse::discard && !error_answer) req.progress(t.received, total);
      bool more = true;
      try {
        more = decoder.feed(std::string_view(t.piece.get(), got), take);
      } catch (const http::ContentDecodeError& e) {
        throw make_error(HttpErrorKind::other, e.what());
      }
      if (!more) {
        if (sink_refused) throw make_error(HttpErrorKind::other, "the body sink stopped the transfer");
        co_return step;  // an intermediate body too large to read past: the connection is dropped
      }
    }
    if (parser->is_done() || !want_bytes) continue;

    // What is left unparsed is the start of a chunk's header or of the trailer: never this long.
    if (conn.buffer.size() > kHeaderLimit)
      throw make_error(HttpErrorKind::connect, "Malformed encoding found in chunked-encoding");
    // A body that keeps trickling in is read at most once per read_interval (an answer that
    // comes in a few writes is never held back, nor a read while the socket has more).
    if (paced) {
      const auto now = Clock::now();
      if (drained && drained_reads >= kPaceAfterReads && now < last_read + req.read_interval) {
        if (!pace) pace.emplace(stream.get_executor());
        co_await wait_for_piece(conn.lowest().socket(), *pace, last_read + req.read_interval);
        co_await throw_if_caller_cancelled();
      }
      last_read = Clock::now();
    }
    t.set_deadline(conn.lowest(), true);
    const auto space = conn.buffer.prepare(kReadPiece);
    auto [rec, rn] = co_await stream.async_read_some(space, kTuple);
    co_await throw_if_caller_cancelled();
    conn.buffer.commit(rn);
    drained = rn < space.size();
    drained_reads += drained;
    if (rec == asio::error::eof) {
      // The end of a body read to the end of the connection; any other ends too soon.
      beast::error_code eec;
      parser->put_eof(eec);
      if (!eec) continue;
      const int64_t left = total >= 0 ? total - t.received : -1;
      throw make_error(HttpErrorKind::connect, left > 0 ? fmt::format("transfer closed with {} bytes remaining to read", left)
                                                        : std::string("transfer closed before the end of the answer"));
    }
    if (rec == beast::error::timeout) t.fail_timeout();
    if (rec) throw make_error(HttpErrorKind::connect, fmt::format("Recv failure: {}", io_text(rec)));
  }
  step.reusable = parser->keep_alive() && conn.buffer.size() == 0;
  co_return step;
}

awaitable<Step> exchange_on(Connection& conn, Transfer& t, const Route& route, bool reused) {
  if (conn.tls) return exchange(*conn.tls, conn, t, route, reused);
  return exchange(*conn.plain, conn, t, route, reused);
}

// The request with its redirects, on the connections of `pool`.
awaitable<HttpResponse> perform(HttpRequest& req, ConnectionPool& pool) {
  Transfer t(req);
  std::string url_text = req.url;
  int redirects = 0;
  for (;;) {
    std::string error;
    auto url = http::parse_http_url(url_text, error);
    if (!url) throw make_error(HttpErrorKind::other, error);
    auto proxy = http::proxy_for(*url);
    Route route{std::move(*url), std::move(proxy)};
    const std::string key = route.key() + (route.url.tls() ? fmt::format("#{}", static_cast<void*>(tls_context().get())) : "");

    std::unique_ptr<Connection> conn = pool.take(key);
    bool reused = conn != nullptr;
    Step step;
    for (;;) {
      if (!conn) {
        conn = co_await open_connection(t, route);
        conn->key = key;
      }
      bool stale = false;
      try {
        step = co_await exchange_on(*conn, t, route, reused);
      } catch (const StaleConnection&) {
        stale = true;
      }
      if (!stale) break;
      conn.reset();
      reused = false;
    }
    if (step.reusable) pool.put(std::move(conn));
    conn.reset();

    if (step.redirect) {
      if (++redirects > req.max_redirects)
        throw make_error(HttpErrorKind::too_many_redirects, fmt::format("Maximum ({}) redirects followed", req.max_redirects));
      const std::string next = http::resolve_reference(route.url.text(), step.location);
      // 303 turns into a GET; so do 301 and 302 after a POST, as browsers (and curl) do.
      if ((t.status == 303 && t.method != "HEAD") || ((t.status == 301 || t.status == 302) && t.method == "POST")) {
        t.method = "GET";
        req.body.clear();
        std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length"); });
      }
      // Credentials are for the host they were given for.
      std::string next_error;
      const auto next_url = http::parse_http_url(next, next_error);
      if (next_url && (next_url->host != route.url.host || next_url->port != route.url.port || next_url->scheme != route.url.scheme)) {
        std::erase_if(req.headers, [](const auto& h) { return iequals(h.first, "Authorization") || iequals(h.first, "Cookie"); });
      }
      url_text = next;
      continue;
    }

    HttpResponse out;
    out.status = t.status;
    out.headers = std::move(t.headers);
    out.body = t.body.take();
    out.effective_url = redirects == 0 ? req.url : url_text;
    if (req.fail_on_http_error && t.status >= 400) {
      std::string reason = t.reason.empty() ? standard_reason(t.status) : t.reason;
      std::string text = reason.empty() ? fmt::format("HTTP {}", t.status) : fmt::format("HTTP {} {}", t.status, reason);
      throw HttpError(HttpErrorKind::http_status, std::move(text), t.status, std::move(out.body));
    }
    co_return out;
  }
}

}  // namespace

struct HttpClient::Impl {};

const char* to_string(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::timeout: return "timeout";
    case HttpErrorKind::connect: return "connect";
    case HttpErrorKind::tls: return "tls";
    case HttpErrorKind::too_many_redirects: return "too_many_redirects";
    case HttpErrorKind::http_status: return "http_status";
    case HttpErrorKind::cancelled: return "cancelled";
    case HttpErrorKind::too_large: return "too_large";
    case HttpErrorKind::other: return "other";
  }
  return "other";
}

HttpError::HttpError(HttpErrorKind kind, std::string message, int status, std::string body)
    : std::runtime_error(std::move(message)), kind_(kind), status_(status), body_(std::move(body)) {}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

json::Json HttpResponse::json() const { return json::parse(body); }

HttpClient& HttpClient::instance() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient() : impl_(new Impl) {}

HttpClient::~HttpClient() { delete impl_; }

awaitable<HttpResponse> HttpClient::request(HttpRequest req) {
  co_await throw_if_cancelled();
  Executor ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<ConnectionPool>(asio::query(ex, asio::execution::context));
  std::optional<HttpResponse> response;
  std::exception_ptr error;
  bool cancelled = false;
  try {
    response = co_await perform(req, pool);
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (...) {
    error = std::current_exception();
  }
  if (cancelled) throw Cancelled();
  // The callbacks ran on this loop and may have posted work to it (progress frames, stream events):
  // that work runs before the caller hears the outcome, as it would if the callbacks had run on
  // another thread ahead of the answer.
  if (req.sink || req.progress) co_await asio::post(ex, asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return std::move(*response);
}

awaitable<HttpResponse> HttpClient::get(std::string url, Headers headers) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return request(std::move(req));
}

awaitable<HttpResponse> HttpClient::head(std::string url, Headers headers) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = std::move(url);
  req.headers = std::move(headers);
  return request(std::move(req));
}

awaitable<HttpResponse> HttpClient::post_json(std::string url, const json::Json& body, Headers headers) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = json::dumps(body);
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); });
  req.headers = std::move(headers);
  if (!typed) req.headers.emplace_back("Content-Type", "application/json");
  return request(std::move(req));
}

// A private loop on the calling thread: its connections live and die with the call. A stop request
// cancels the request as a cancelled caller would.
HttpResponse HttpClient::request_blocking(HttpRequest req) {
  if (req.stop.stop_requested()) throw make_error(HttpErrorKind::cancelled, "the transfer was stopped");
  asio::io_context ctx;
  asio::cancellation_signal signal;
  bool stopped = false;  // touched on this thread only (inside the loop)
  std::stop_token stop = req.stop;
  std::optional<HttpResponse> result;
  std::exception_ptr error;
  auto done = [&](std::exception_ptr e, HttpResponse r) {
    error = e;
    if (!e) result = std::move(r);
  };
  asio::co_spawn(ctx, detail::cancellable(request(std::move(req))), asio::bind_cancellation_slot(signal.slot(), done));
  {
    auto on_stop = [&] {
      asio::post(ctx, [&] {
        stopped = true;
        signal.emit(asio::cancellation_type::terminal);
      });
    };
    std::stop_callback<decltype(on_stop)> watch(stop, std::move(on_stop));
    ctx.run();
  }
  if (error) {
    if (stopped && is_cancellation(error)) throw make_error(HttpErrorKind::cancelled, "the transfer was stopped");
    std::rethrow_exception(error);
  }
  if (!result) throw make_error(HttpErrorKind::cancelled, "the transfer was stopped");
  return std::move(*result);
}

}  // namespace tavrel::net
