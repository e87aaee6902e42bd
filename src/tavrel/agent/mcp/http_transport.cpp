// An MCP server at a URL. Streamable HTTP first: every message is a POST of its own, answered with
// one JSON message, an event stream scoped to that request, or 202 for a notification; the session
// id the server hands out on initialize is echoed on every later request, and once initialized the
// agreed revision goes along as MCP-Protocol-Version. A GET stream carries what the server sends by
// itself (list changes) when it offers one. A server that refuses the initialize POST with 400, 404
// or 405 is taken to speak the older HTTP+SSE transport: a GET stream whose `endpoint` event names
// where to POST, with every answer arriving on that stream. A POST's answer is read as it arrives:
// progress comes while a call runs, and the call's answer ends the exchange even when the server
// keeps its stream open. A server that cannot be reached, or no longer knows our session, ends the
// connection (it is made again above).

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "tavrel/agent/mcp/sse.hpp"
#include "tavrel/agent/mcp/transport.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;

// scheme://authority of `url`.
std::string origin_of(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

std::string resolve(const std::string& base, const std::string& ref) {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return ref;
  if (ref.starts_with("/")) return origin_of(base) + ref;
  const size_t slash = base.rfind('/');
  return (slash == std::string::npos ? base : base.substr(0, slash + 1)) + ref;
}

// State the HTTP thread's callbacks reach through posted calls: it outlives the transport if a call
// is still queued when the transport goes.
struct StreamState {
  explicit StreamState(size_t bound) : parser(bound) {}
  SseParser parser;
  std::function<void(const std::string&, const std::string&)> on_event;  // cleared when its owner goes
  bool overflow = false;
};

class HttpTransport;

// One POST's answer while it arrives: the HTTP thread queues pieces under the mutex, the loop takes
// them. Outlives the exchange if a posted call is still queued; `owner` is cleared when send ends.
struct PostStream {
  explicit PostStream(size_t bound) : parser(bound) {}
  enum class Mode { unknown, json, sse };
  std::mutex mutex;
  std::string queued;  // guarded by mutex
  HttpTransport* owner = nullptr;
  std::optional<Json> want_id;  // the request whose answer may end the exchange early
  Mode mode = Mode::unknown;
  std::string json;
  SseParser parser;
  bool overflow = false;
  bool answered = false;
  bool finished = false;  // the exchange ended
  Notifier note;
};

struct Detach {
  std::shared_ptr<PostStream> st;
  ~Detach() { st->owner = nullptr; }
};

struct Finished {
  std::shared_ptr<PostStream> st;
  ~Finished() {
    st->finished = true;
    st->note.notify_all();
  }
};

class HttpTransport final : public Transport {
 public:
  HttpTransport(std::string server, const config::McpServerConfig& cfg) : server_(std::move(server)), cfg_(cfg) {}
  ~HttpTransport() override { detach_stream(); }

  std::string kind() const override { return legacy_ ? "HTTP+SSE" : "streamable HTTP"; }

  awaitable<void> open(MessageHandler on_message) override {
    on_message_ = std::move(on_message);
    tasks_.emplace(co_await asio::this_coro::executor, "mcp " + server_);
  }

  void set_protocol_version(const std::string& version) override {
    protocol_version_ = version;
    initialized_.notify_all();
  }

  awaitable<void> send(Json message) override {
    if (broken_) throw NotDelivered(broken_reason_);
    const bool initialize = message.value("method", "") == "initialize";
    std::optional<Json> request_id;
    if (message.contains("method") && message.contains("id")) request_id = message["id"];
    // Built in statements of their own: a temporary with default arguments inside a co_await
    // statement is destroyed twice by g++ 12.
    std::string body = json::dumps(message);
    if (legacy_) {
      co_await post_legacy(std::move(body));
      co_return;
    }
    net::HttpRequest req = make_request("POST", cfg_.url);
    req.body = body;
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json, text/event-stream");
    req.fail_on_http_error = true;  // an error answer is kept whole, never taken for messages

    // The answer is read as it arrives: an event stream may carry progress and the server's own
    // requests before the answer, and may stay open after it.
    auto st = std::make_shared<PostStream>(kMaxMessageBytes);
    st->owner = this;
    // The answer to initialize is awaited to its end: its headers carry the session.
    if (!initialize) st->want_id = request_id;
    const Detach detach{st};
    const LoopLink link(co_await asio::this_coro::executor);
    req.sink = [link, st](std::string_view piece) {
      bool first = false;
      {
        const std::lock_guard lock(st->mutex);
        if (st->queued.size() + piece.size() > 2 * kMaxMessageBytes) return false;
        first = st->queued.empty();
        st->queued.append(piece);
      }
      if (first) link.post([st] {
        if (st->owner) st->owner->drain(*st);
      });
      return true;
    };
    auto exchange = Task<net::HttpResponse>::spawn(co_await asio::this_coro::executor, post_exchange(std::move(req), st));
    while (!st->finished && !st->answered && !st->overflow) co_await st->note.wait();
    if (!st->finished) {
      // Answered while the server keeps the stream open (or an event outgrew the bound): the
      // exchange ends here.
      exchange.cancel();
      try {
        co_await exchange.wait();
      } catch (...) {
      }
      if (!st->answered) throw TransportError(fmt::format("an answer exceeded {} bytes", kMaxMessageBytes));
      co_return;
    }

    net::HttpResponse response;
    int status = 0;
    std::string error_body;
    try {
      response = co_await exchange.wait();
      status = response.status;
    } catch (const net::HttpError& e) {
      if (e.kind() == net::HttpErrorKind::http_status) {
        status = e.status();
        error_body = e.body();
      } else if (e.kind() == net::HttpErrorKind::connect) {
        set_broken(fmt::format("the server cannot be reached: {}", e.what()));
        throw NotDelivered(broken_reason_);
      } else if (st->overflow) {
        throw TransportError(fmt::format("an answer exceeded {} bytes", kMaxMessageBytes));
      } else {
        throw TransportError(e.what());
      }
    }
    if (initialize && !session_id_ && (status == 400 || status == 404 || status == 405)) {
      log::info("[mcp:{}] initialize refused with HTTP {}; trying the HTTP+SSE transport", server_, status);
      co_await open_legacy();
      co_await post_legacy(std::move(body));
      co_return;
    }
    if (status == 404 && session_id_) {
      // The server forgot us (it restarted): the next connection initializes again.
      set_broken("the server ended the session (HTTP 404)");
      throw NotDelivered(broken_reason_);
    }
    if (status >= 400)
      throw TransportError(fmt::format("HTTP {}: {}", status, text::prefix(text::sanitize_utf8(error_body), 200)));
    if (initialize) {
      if (auto id = response.header("Mcp-Session-Id")) session_id_ = *id;
    }
    // What the sink handed over last may still wait for the loop.
    drain(*st);
    if (st->overflow) throw TransportError(fmt::format("an answer exceeded {} bytes", kMaxMessageBytes));
    if (st->mode == PostStream::Mode::sse) {
      st->parser.feed("\n\n", [&](const std::string& event, const std::string& data) {
        if (event == "message") deliver(data);
      });
    } else if (st->mode == PostStream::Mode::json) {
      deliver(st->json);
    }
  }

  void send_later(Json message) override {
    if (broken_ || !tasks_) return;
    tasks_->spawn(send_quietly(std::move(message)), "mcp post " + server_);
  }

  awaitable<std::string> run() override {
    if (!broken_) {
      // The stream of the server's own messages needs the session that initialize creates.
      while (protocol_version_.empty() && !broken_ && !legacy_) co_await initialized_.wait();
      if (!legacy_ && !broken_) co_await listen_streamable();
    }
    while (!broken_) co_await broken_note_.wait();
    co_return broken_reason_;
  }

  awaitable<void> close(Clock::time_point deadline) override {
    set_broken("the connection was closed");
    detach_stream();
    if (tasks_) co_await tasks_->cancel_and_join(deadline);
    // Ends the server's session politely; a server without sessions ignores it.
    if (session_id_ && !legacy_ && Clock::now() < deadline) {
      net::HttpRequest req = make_request("DELETE", cfg_.url);
      req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Clock::duration>(deadline - Clock::now(), 1s));
      try {
        co_await net::HttpClient::instance().request(std::move(req));
      } catch (const std::exception&) {
      }
    }
  }

 private:
  net::HttpRequest make_request(std::string method, const std::string& url) const {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = url;
    req.timeout = 0ms;  // the session's own time limit cancels the exchange
    req.connect_timeout = 10s;
    req.max_body_bytes = static_cast<int64_t>(kMaxMessageBytes) * 2;
    for (const auto& [k, v] : cfg_.headers) req.headers.emplace_back(k, v);
    if (session_id_) req.headers.emplace_back("Mcp-Session-Id", *session_id_);
    if (!protocol_version_.empty()) req.headers.emplace_back("MCP-Protocol-Version", protocol_version_);
    return req;
  }

  // Hands the messages of `body` on; true when one of them is the answer to `want`.
  bool deliver(std::string_view body, const std::optional<Json>& want = std::nullopt) {
    // Servers send events without data (stream priming, keep-alive).
    if (text::strip(body).empty()) return false;
    auto parsed = json::try_parse(text::sanitize_utf8(body));
    if (!parsed) {
      log::warning("[mcp:{}] ignoring an answer that is not JSON: {}", server_, text::prefix(text::sanitize_utf8(body), 120));
      return false;
    }
    bool answered = false;
    auto one = [&](Json& m) {
      if (!m.is_object()) return;
      if (want && !m.contains("method") && m.contains("id") && m["id"] == *want) answered = true;
      if (on_message_) on_message_(std::move(m));
    };
    if (parsed->is_array()) {
      for (Json& m : *parsed) one(m);
    } else {
      one(*parsed);
    }
    return answered;
  }

  // Takes what the sink queued for `st` and hands on every message completed by it.
  void drain(PostStream& st) {
    std::string data;
    {
      const std::lock_guard lock(st.mutex);
      data.swap(st.queued);
    }
    if (data.empty() || st.overflow) return;
    if (st.mode == PostStream::Mode::unknown) {
      const size_t first = data.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return;
      // A JSON answer opens with an object or an array; anything else is an event stream.
      st.mode = data[first] == '{' || data[first] == '[' ? PostStream::Mode::json : PostStream::Mode::sse;
    }
    if (st.mode == PostStream::Mode::json) {
      if (st.json.size() + data.size() > 2 * kMaxMessageBytes) {
        st.overflow = true;
        return;
      }
      st.json += data;
      return;
    }
    const bool ok = st.parser.feed(data, [&](const std::string& event, const std::string& data) {
      if (event == "message" && deliver(data, st.want_id)) st.answered = true;
    });
    if (!ok) st.overflow = true;
    if (st.answered || st.overflow) st.note.notify_all();
  }

  awaitable<net::HttpResponse> post_exchange(net::HttpRequest req, std::shared_ptr<PostStream> st) {
    const Finished finished{st};
    co_return co_await net::HttpClient::instance().request(std::move(req));
  }

  void set_broken(std::string reason) {
    if (broken_) return;
    broken_ = true;
    broken_reason_ = std::move(reason);
    broken_note_.notify_all();
    initialized_.notify_all();
    endpoint_note_.notify_all();
  }

  void detach_stream() {
    if (stream_) stream_->on_event = nullptr;
  }

  awaitable<void> send_quietly(Json message) {
    try {
      co_await send(std::move(message));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::debug("[mcp:{}] notification not delivered: {}", server_, e.what());
    }
  }

  // Streams `url` with GET into the SSE parser on the loop; returns the final status.
  awaitable<int> stream_get(const std::string& url) {
    auto state = std::make_shared<StreamState>(kMaxMessageBytes);
    stream_ = state;
    state->on_event = [this](const std::string& event, const std::string& data) { on_stream_event(event, data); };
    net::HttpRequest req = make_request("GET", url);
    req.headers.emplace_back("Accept", "text/event-stream");
    const LoopLink link(co_await asio::this_coro::executor);
    req.sink = [link, state](std::string_view piece) {
      link.post([state, data = std::string(piece)] {
        if (!state->on_event || state->overflow) return;
        if (!state->parser.feed(data, state->on_event)) state->overflow = true;
      });
      return !state->overflow;
    };
    req.fail_on_http_error = true;
    int status = 0;
    try {
      const net::HttpResponse r = co_await net::HttpClient::instance().request(std::move(req));
      status = r.status;
    } catch (const net::HttpError& e) {
      status = e.kind() == net::HttpErrorKind::http_status ? e.status() : -1;
      if (status < 0) log::info("[mcp:{}] event stream ended: {}", server_, e.what());
    }
    if (state->overflow) log::warning("[mcp:{}] an event exceeded {} bytes; stream dropped", server_, kMaxMessageBytes);
    state->on_event = nullptr;
    co_return status;
  }

  void on_stream_event(const std::string& event, const std::string& data) {
    if (event == "endpoint" && legacy_) {
      endpoint_ = resolve(cfg_.url, text::strip(data));
      endpoint_note_.notify_all();
    } else if (event == "message") {
      deliver(data);
    }
  }

  // The optional GET stream of Streamable HTTP. A server that has none answers 405.
  awaitable<void> listen_streamable() {
    for (int attempt = 0; !broken_; ++attempt) {
      const int status = co_await stream_get(cfg_.url);
      if (status == 404 && session_id_) {
        set_broken("the server ended the session (HTTP 404)");
        co_return;
      }
      if (status >= 400 || broken_) co_return;
      // A dropped stream is opened again after a pause that grows.
      co_await sleep_for(std::min<Clock::duration>(std::chrono::seconds(1) * (attempt + 1), 30s));
    }
  }

  awaitable<void> open_legacy() {
    legacy_ = true;
    initialized_.notify_all();
    tasks_->spawn(legacy_stream(), "mcp sse " + server_);
    const auto deadline = Clock::now() + 10s;
    while (endpoint_.empty() && !broken_) {
      const bool notified = co_await endpoint_note_.wait_until(deadline);
      if (!notified) throw TransportError("the SSE stream named no endpoint");
    }
    if (broken_) throw TransportError(broken_reason_);
  }

  awaitable<void> legacy_stream() {
    const int status = co_await stream_get(cfg_.url);
    set_broken(status >= 400 ? fmt::format("the event stream was refused with HTTP {}", status) : "the event stream ended");
  }

  awaitable<void> post_legacy(std::string body) {
    net::HttpRequest req = make_request("POST", endpoint_);
    req.body = std::move(body);
    req.headers.emplace_back("Content-Type", "application/json");
    net::HttpResponse r;
    try {
      r = co_await net::HttpClient::instance().request(std::move(req));
    } catch (const net::HttpError& e) {
      if (e.kind() != net::HttpErrorKind::connect) throw TransportError(e.what());
      set_broken(fmt::format("the server cannot be reached: {}", e.what()));
      throw NotDelivered(broken_reason_);
    }
    if (r.status == 404) {
      // The message endpoint no longer knows the stream it belonged to.
      set_broken("the server ended the session (HTTP 404)");
      throw NotDelivered(broken_reason_);
    }
    if (r.status >= 400)
      throw TransportError(fmt::format("HTTP {}: {}", r.status, text::prefix(text::sanitize_utf8(r.body), 200)));
  }

  std::string server_;
  config::McpServerConfig cfg_;
  MessageHandler on_message_;
  std::optional<std::string> session_id_;
  std::string protocol_version_;
  bool legacy_ = false;
  std::string endpoint_;
  bool broken_ = false;
  std::string broken_reason_;
  Notifier broken_note_;
  Notifier initialized_;
  Notifier endpoint_note_;
  std::shared_ptr<StreamState> stream_;
  std::optional<TaskGroup> tasks_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(std::string server, const config::McpServerConfig& cfg) {
  return std::make_unique<HttpTransport>(std::move(server), cfg);
}

}  // namespace tavrel::agent::mcp
