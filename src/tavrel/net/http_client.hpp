#pragma once

// The one HTTP client of the process: HTTP/1.1 on Boost.Beast, TLS with the OpenSSL linked into
// the program. Requests are awaitable and cancellable and run entirely on the calling loop (no
// thread of its own); each loop keeps a small pool of idle keep-alive connections per host.
// Bodies may be chunked and gzip- or deflate-encoded; redirects, Range, HEAD and the proxies of
// the environment (HTTPS_PROXY, http_proxy, NO_PROXY) are followed as curl follows them. Nothing
// is initialised at program start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::net {

enum class HttpErrorKind { timeout, connect, tls, too_many_redirects, http_status, cancelled, too_large, other };

// The default bound of a response body kept in memory.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;

// Text of a kind as used in error messages: "timeout", "connect", "tls", ...
const char* to_string(HttpErrorKind kind);

// A failed exchange. `what()` is a readable text that names the kind and the cause, e.g.
// "HTTP connect error: Failed to connect to 127.0.0.1 port 9: Connection refused",
// "HTTP too_large error: response body exceeds 67108864 bytes" or "HTTP 404 Not Found". For http_status, `status` and `body` hold the answer.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, std::string message, int status = 0, std::string body = {});
  HttpErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  HttpErrorKind kind_;
  int status_;
  std::string body_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, PUT, DELETE, ...
  std::string url;
  Headers headers;
  std::string body;  // sent as is; set a Content-Type header yourself (post_json does)
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};         // whole exchange; 0 = none
  // Name lookup, connection and TLS handshake (a tunnel through a proxy included); 0 = only the
  // whole exchange's limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives nothing for this long fails as a time-out; 0 = no limit. For long
  // downloads, where a total limit would end a healthy transfer.
  std::chrono::milliseconds stall_timeout{0};
  int max_redirects = 10;  // 0: redirects are not followed (the 3xx answer is returned)
  std::optional<std::pair<int64_t, std::optional<int64_t>>> range;  // "bytes=first-[last]"
  // A status of 400 or more fails with HttpErrorKind::http_status instead of returning.
  bool fail_on_http_error = false;
  // When set, the body is handed to `sink` piece by piece as it arrives (decoded; on the calling
  // loop, or the calling thread for request_blocking) instead of being kept. Returning false from the sink aborts the transfer
  // (an `other` error); an exception it throws ends the request with that exception. The error
  // answer of a request with fail_on_http_error is not streamed: it goes into HttpError::body().
  // Once the request has ended in any way, cancellation included, neither callback runs again, so
  // they may refer to the caller's state.
  std::function<bool(std::string_view)> sink;
  // For a streamed body that keeps trickling in (past its first few reads): after a read that
  // took everything the connection held, the next read waits until this long after it (0 = at
  // once). A reader that passes the text on no more often than this saves a wake-up for every
  // network segment of a service that writes many small ones; a body complete sooner, and one
  // that comes faster than it is read, are never held back.
  std::chrono::milliseconds read_interval{0};
  // Called on the same thread as `sink` when new bytes arrived: (received, total or -1 when unknown).
  std::function<void(int64_t, int64_t)> progress;
  // The most a body kept in memory may hold (decoded; the error answer of a streamed request too).
  // A larger one fails the request with HttpErrorKind::too_large while it arrives, before it is
  // buffered whole. A streamed body is bounded by its sink.
  int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // For request_blocking on a worker thread: a stop request ends the transfer at once, even on a
  // silent connection, failing with HttpErrorKind::cancelled. (Awaited requests are stopped by cancelling the caller.)
  std::stop_token stop;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final answer, in order, names as sent
  std::string body;
  std::string effective_url;  // after redirects

  // First header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
  json::Json json() const;  // the body parsed as JSON; throws on invalid JSON
};

class HttpClient {
 public:
  // The process-wide client.
  static HttpClient& instance();

  // Performs the exchange. Throws HttpError on failure, `Cancelled` when the calling task is
  // cancelled (the connection is closed at once). TLS is verified against the system roots, or the
  // file named by SSL_CERT_FILE when set, and the certificate must name the host.
  awaitable<HttpResponse> request(HttpRequest req);

  awaitable<HttpResponse> get(std::string url, Headers headers);
  awaitable<HttpResponse> head(std::string url, Headers headers);
  awaitable<HttpResponse> post_json(std::string url, const json::Json& body, Headers headers);

  // Blocking form for worker threads (not for the event loop): the request runs on a private loop
  // on the calling thread, with connections of its own.
  HttpResponse request_blocking(HttpRequest req);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

 private:
  HttpClient();
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrel::net
