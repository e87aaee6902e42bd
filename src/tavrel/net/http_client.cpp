#include "tavrel/net/http_client.hpp"

#include "tavrel/core/loop_link.hpp"
#include "tavrel/net/curl_library.hpp"

#include <curl/curl.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

// How a request travels:
//   loop thread   request(): builds a Transfer (easy handle configured here), hands it to the engine,
//                 parks on a timer in its own frame.
//   HTTP thread   Engine::run(): adds it to the multi handle, drives it, and on completion posts the
//                 outcome to the caller's executor, which wakes the timer.
// Cancelling the caller makes its frame abandon the transfer: callbacks into caller code stop at
// once (under a mutex, so none is running when the caller goes on) and the engine removes the easy
// handle, which closes the connection.
//
// A loop may end while its request is in flight: outcomes go back through a LoopLink, which never
// posts into a context that has shut down. A post that lands in a context which is never run again
// is destroyed with the context; the frame destroyed with it abandons its transfer. No work guard is
// needed: the parked timer already keeps io_context::run() from returning.

namespace tavrel::net {

namespace {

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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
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

HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:  // the peer closed before the announced end of the body
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpErrorKind::too_many_redirects;
    default:
      return HttpErrorKind::other;
  }
}

HttpError make_error(HttpErrorKind kind, std::string_view cause) {
  return HttpError(kind, fmt::format("HTTP {} error: {}", to_string(kind), cause));
}

// The shared opening of libcurl, its failure reported as this client's own.
const CurlApi& curl() {
  try {
    return curl_api();
  } catch (const CurlUnavailable& e) {
    throw make_error(HttpErrorKind::other, e.what());
  }
}

// ---- the way back to a loop -------------------------------------------------------------------

struct Outcome {
  HttpResponse response;
  std::exception_ptr error;
};

// Touched on the loop only.
struct Delivery {
  asio::steady_timer* wake = nullptr;  // null once the waiting frame is gone
  std::optional<Outcome> outcome;
};

struct ReturnPath {
  LoopLink link;
  std::shared_ptr<Delivery> delivery;
};

// ---- one exchange -------------------------------------------------------------------------------

class Transfer {
 public:
  explicit Transfer(HttpRequest req) : req_(std::move(req)) {}
  ~Transfer() {
    if (easy_) curl().easy_cleanup(easy_);
    if (header_list_) curl().slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  std::optional<ReturnPath>& return_path() { return return_path_; }
  bool abandoned() const { return abandoned_.load(); }

  // After this returns no sink or progress call is running or will start.
  void abandon() {
    std::lock_guard lock(callback_mutex_);
    abandoned_ = true;
  }

  void prepare() {
    easy_ = curl().easy_init();
    if (!easy_) throw make_error(HttpErrorKind::other, "could not create a transfer");
    error_buffer_[0] = '\0';
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_URL, req_.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Read per request, so a changed environment takes effect without restarting anything.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) set(CURLOPT_CAINFO, ca);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(0, req_.timeout.count())));
    if (req_.connect_timeout.count() > 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.connect_timeout.count()));
    if (req_.stall_timeout.count() > 0) {
      // Less than one byte per second for that long ends the transfer (a time-out).
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, req_.stall_timeout.count() / 1000)));
    }
    if (req_.max_redirects > 0) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, static_cast<long>(req_.max_redirects));
    } else {
      set(CURLOPT_FOLLOWLOCATION, 0L);
    }

    method_ = upper(req_.method);
    if (method_ == "GET" && req_.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      const bool has_body = !req_.body.empty() || std::find(std::begin(kMethodsWithBody), std::end(kMethodsWithBody),
                                                            method_) != std::end(kMethodsWithBody);
      if (has_body) {
        set(CURLOPT_POSTFIELDS, req_.body.data());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
      }
      if (method_ != "POST") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
    }

    bool has_expect = false;
    for (const auto& [name, value] : req_.headers) {
      has_expect = has_expect || iequals(name, "Expect");
      // "Name;" is curl's way to send a header with an empty value.
      append_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // A peer that ignores "Expect: 100-continue" would cost every large upload a one-second stall.
    if (!has_expect) append_header("Expect:");
    if (header_list_) set(CURLOPT_HTTPHEADER, header_list_);

    if (req_.range) {
      range_ = std::to_string(req_.range->first) + "-";
      if (req_.range->second) range_ += std::to_string(*req_.range->second);
      set(CURLOPT_RANGE, range_.c_str());
    }

    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    // A body known to be too large fails before it starts; one of unknown length is cut in on_body.
    if (!req_.sink && req_.max_body_bytes > 0) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req_.max_body_bytes));
    if (req_.progress || req_.stop.stop_possible()) {
      set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
      set(CURLOPT_NOPROGRESS, 0L);
    }
  }

  // The result of a finished transfer; `rc` is curl's verdict.
  Outcome finish(CURLcode rc) {
    Outcome out;
    try {
      if (callback_error_) std::rethrow_exception(callback_error_);
      if (stopped_) throw make_error(HttpErrorKind::cancelled, "the transfer was stopped");
      if (too_large_ || rc == CURLE_FILESIZE_EXCEEDED)
        throw make_error(HttpErrorKind::too_large, fmt::format("response body exceeds {} bytes", req_.max_body_bytes));
      if (rc == CURLE_WRITE_ERROR && sink_refused_) throw make_error(HttpErrorKind::other, "the body sink stopped the transfer");
      if (rc != CURLE_OK) {
        std::string_view cause = trim(error_buffer_);
        if (cause.empty()) cause = curl().easy_strerror(rc);
        throw make_error(kind_of(rc), cause);
      }
      long status = 0;
      curl().easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      char* url = nullptr;
      curl().easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
      out.response.status = static_cast<int>(status);
      out.response.effective_url = url ? url : req_.url;
      out.response.headers = std::move(headers_);
      out.response.body = body_.take();
      if (req_.fail_on_http_error && status >= 400) {
        std::string reason = reason_.empty() ? standard_reason(out.response.status) : reason_;
        std::string text = reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason);
        throw HttpError(HttpErrorKind::http_status, std::move(text), out.response.status, std::move(out.response.body));
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  }

 private:
  template <class V>
  void set(CURLoption option, V value) {
    if (CURLcode rc = curl().easy_setopt(easy_, option, value); rc != CURLE_OK)
      throw make_error(HttpErrorKind::other, fmt::format("bad request setting: {}", curl().easy_strerror(rc)));
  }

  void append_header(const std::string& line) {
    curl_slist* next = curl().slist_append(header_list_, line.c_str());
    if (!next) throw make_error(HttpErrorKind::other, "out of memory");
    header_list_ = next;
  }

  // The error answer of a failing request is kept for HttpError, not streamed.
  bool streaming() const { return req_.sink && !(req_.fail_on_http_error && last_status_ >= 400); }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * count;
    if (t->abandoned_) return CURL_WRITEFUNC_ERROR;
    if (t->req_.stop.stop_requested()) {
      t->stopped_ = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!t->streaming()) {
      if (t->req_.max_body_bytes > 0 &&
          static_cast<int64_t>(t->body_.size() + len) > t->req_.max_body_bytes) {
        t->too_large_ = true;
        t->body_.clear();
        return CURL_WRITEFUNC_ERROR;
      }
      if (t->body_.size() == 0) {
        curl_off_t announced = -1;
        curl().easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Above the bound the transfer was refused before any body came.
        if (announced > 0 && (t->req_.max_body_bytes <= 0 || announced <= t->req_.max_body_bytes))
          t->body_.reserve(static_cast<size_t>(announced));
      }
      try {
        t->body_.append(data, len);
      } catch (const std::bad_alloc&) {
        t->callback_error_ = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    std::lock_guard lock(t->callback_mutex_);
    if (t->abandoned_) return CURL_WRITEFUNC_ERROR;
    try {
      if (t->req_.sink(std::string_view(data, len))) return len;
      t->sink_refused_ = true;
    } catch (...) {
      t->callback_error_ = std::current_exception();
    }
    return CURL_WRITEFUNC_ERROR;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (interim, redirect, or after a proxy CONNECT): only the last one counts.
      t->headers_.clear();
      t->reason_.clear();
      t->last_status_ = 0;
      if (!t->req_.sink) t->body_.clear();
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        const size_t sp2 = rest.find(' ');
        t->last_status_ = std::atoi(std::string(rest.substr(0, sp2)).c_str());
        if (sp2 != std::string_view::npos) t->reason_ = std::string(trim(rest.substr(sp2 + 1)));
      }
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!t->headers_.empty()) {  // obsolete line folding
        t->headers_.back().second += ' ';
        t->headers_.back().second += trim(line);
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return len;
  }

  static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->abandoned_) return 1;
    if (t->req_.stop.stop_requested()) {
      t->stopped_ = true;
      return 1;
    }
    if (!t->req_.progress) return 0;
    // curl calls this on every turn of its loop; the caller hears only of new bytes.
    if (dlnow == t->reported_ || (t->req_.fail_on_http_error && t->last_status_ >= 400)) return 0;
    t->reported_ = dlnow;
    std::lock_guard lock(t->callback_mutex_);
    if (t->abandoned_) return 1;
    try {
      t->req_.progress(static_cast<int64_t>(dlnow), dltotal > 0 ? static_cast<int64_t>(dltotal) : -1);
    } catch (...) {
      t->callback_error_ = std::current_exception();
      return 1;
    }
    return 0;
  }

  HttpRequest req_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string method_;
  std::string range_;
  char error_buffer_[CURL_ERROR_SIZE];

  // Written on the thread that performs the transfer.
  Headers headers_;
  BodyBuffer body_;
  std::string reason_;
  int last_status_ = 0;
  curl_off_t reported_ = 0;
  bool sink_refused_ = false;
  bool too_large_ = false;
  bool stopped_ = false;
  std::exception_ptr callback_error_;

  std::atomic<bool> abandoned_{false};
  std::mutex callback_mutex_;
  std::optional<ReturnPath> return_path_;
};

// Hands the outcome to the waiting loop, if it still exists, and lets go of the return path.
void deliver(Transfer& t, std::optional<Outcome> outcome) {
  auto& path = t.return_path();
  if (!path) return;
  if (outcome && !t.abandoned()) {
    auto hand_over = [d = path->delivery, o = std::move(*outcome)]() mutable {
      d->outcome = std::move(o);
      if (d->wake) d->wake->cancel();
    };
    path->link.post(std::move(hand_over));
  }
  path.reset();
}

Outcome stopped_outcome() {
  return Outcome{{}, std::make_exception_ptr(make_error(HttpErrorKind::cancelled, "the HTTP client stopped"))};
}

}  // namespace

// ---- the HTTP thread ----------------------------------------------------------------------------

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { stop(); }

  void submit(std::shared_ptr<Transfer> t) { enqueue(Command{true, std::move(t)}); }

  void remove(std::shared_ptr<Transfer> t) {
    try {
      enqueue(Command{false, std::move(t)});
    } catch (const HttpError&) {  // already stopped: nothing left to remove
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      if (multi_) curl().multi_wakeup(multi_);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Command {
    bool add;
    std::shared_ptr<Transfer> transfer;
  };

  void enqueue(Command cmd) {
    std::lock_guard lock(mutex_);
    if (stopping_) throw make_error(HttpErrorKind::cancelled, "the HTTP client stopped");
    if (!multi_) {
      multi_ = curl().multi_init();
      if (!multi_) throw make_error(HttpErrorKind::other, "could not create the transfer set");
      thread_ = std::thread([this] { run(); });
    }
    inbox_.push_back(std::move(cmd));
    curl().multi_wakeup(multi_);
  }

  void run() {
    std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;
    for (;;) {
      std::deque<Command> commands;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        commands.swap(inbox_);
        stopping = stopping_;
      }
      for (auto& cmd : commands) {
        Transfer* key = cmd.transfer.get();
        if (cmd.add && !stopping && !cmd.transfer->abandoned() &&
            curl().multi_add_handle(multi_, cmd.transfer->easy()) == CURLM_OK) {
          active.emplace(key, std::move(cmd.transfer));
        } else if (cmd.add) {
          deliver(*cmd.transfer, stopping ? std::optional<Outcome>(stopped_outcome()) : std::nullopt);
        } else if (auto it = active.find(key); it != active.end()) {
          curl().multi_remove_handle(multi_, key->easy());
          deliver(*key, std::nullopt);
          active.erase(it);
        }
      }
      if (stopping) break;

      int running = 0;
      curl().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;  // `msg` dies with the removal below
        void* priv = nullptr;
        curl().easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
        curl().multi_remove_handle(multi_, easy);
        auto it = active.find(static_cast<Transfer*>(priv));
        if (it == active.end()) continue;
        deliver(*it->second, it->second->finish(rc));
        active.erase(it);
      }
      curl().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [key, t] : active) {
      curl().multi_remove_handle(multi_, key->easy());
      deliver(*t, stopped_outcome());
    }
    active.clear();
    curl().multi_cleanup(multi_);
    multi_ = nullptr;
  }

  std::mutex mutex_;
  std::deque<Command> inbox_;
  bool stopping_ = false;
  CURLM* multi_ = nullptr;  // created with the thread, on first use
  std::thread thread_;
};

// ---- the client ---------------------------------------------------------------------------------

struct HttpClient::Impl {
  // Shared with every waiting frame, which may outlive the client (a loop torn down at exit).
  std::shared_ptr<Engine> engine = std::make_shared<Engine>();
};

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

// libcurl (and with it OpenSSL) is initialised with the client rather than by the first transfer:
// OpenSSL registers its exit-time clean-up when it starts, and that clean-up must run after this
// client's destructor has stopped the HTTP thread, not under a transfer still in progress.
HttpClient::HttpClient() : impl_(new Impl) { curl(); }

HttpClient::~HttpClient() {
  impl_->engine->stop();
  delete impl_;
}

namespace {

// Lives in the waiting frame: however the frame ends (result, cancellation, destroyed loop), the
// transfer either has delivered or is abandoned.
struct WaitGuard {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<Delivery> delivery;
  ~WaitGuard() {
    delivery->wake = nullptr;
    if (!delivery->outcome) {
      transfer->abandon();
      engine->remove(std::move(transfer));
    }
  }
};

}  // namespace

awaitable<HttpResponse> HttpClient::request(HttpRequest req) {
  co_await throw_if_cancelled();
  Executor ex = co_await asio::this_coro::executor;

  auto transfer = std::make_shared<Transfer>(std::move(req));
  transfer->prepare();
  auto delivery = std::make_shared<Delivery>();
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  delivery->wake = &wake;
  transfer->return_path() = ReturnPath{LoopLink(ex), delivery};

  auto engine = impl_->engine;
  engine->submit(transfer);
  WaitGuard guard{std::move(engine), std::move(transfer), delivery};

  for (;;) {
    if (!delivery->outcome) {
      try {
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        // Only a caller with Asio's automatic throw still on gets here.
        if (e.code() == asio::error::operation_aborted) throw Cancelled();
        throw;
      }
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
    if (delivery->outcome) break;
    wake.expires_at(asio::steady_timer::time_point::max());
  }

  Outcome outcome = std::move(*delivery->outcome);
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return std::move(outcome.response);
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

HttpResponse HttpClient::request_blocking(HttpRequest req) {
  if (req.stop.stop_requested()) throw make_error(HttpErrorKind::cancelled, "the transfer was stopped");
  curl();
  Transfer transfer(std::move(req));
  transfer.prepare();
  Outcome outcome = transfer.finish(curl().easy_perform(transfer.easy()));
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(outcome.response);
}

}  // namespace tavrel::net
