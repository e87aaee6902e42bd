/*
 * Pairs each outgoing request with its answer by id. request() registers a Pending and sends, and
 * _dispatch(), the handler that open() gives to the transport, stores the incoming answer there
 * and wakes the waiter. run() has to be reading while initialize() or list_tools() waits for an
 * answer that does not come within the send itself. Once _fail_all() has set closed_, waiting
 * requests end with a reason and new ones are refused.
 */
#include "tavrel/agent/mcp/session.hpp"

#include <fmt/format.h>

#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::agent::mcp {
namespace {

// A server that pages without end is cut off here.
constexpr int kMaxToolPages = 100;
// Counts over all pages together, since list_tools() gathers them in one vector.
constexpr size_t kMaxTools = 1000;

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart.
std::string text_of(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Session::Session(std::string server, std::unique_ptr<Transport> transport)
    : server_(std::move(server)), transport_(std::move(transport)) {}

Session::~Session() { _fail_all("the session ended"); }

awaitable<void> Session::open() {
  // Named first: a capturing lambda made inside a co_await statement is copied bitwise by g++ 12.
  Transport::MessageHandler handler = [this](Json message) { _dispatch(std::move(message)); };
  co_await transport_->open(std::move(handler));
}

// Offers the newest revision and accepts whichever listed one the server names: offered
// 2025-11-25, an answer of 2025-06-18 is adopted. A missing version reads as empty, matches
// nothing and throws.
awaitable<void> Session::initialize(Clock::duration timeout) {
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersions[0];
  params["capabilities"] = Json::object();
  Json client = Json::object();
  client["name"] = "tavrel";
  client["version"] = std::string(TAVREL_VERSION);
  params["clientInfo"] = std::move(client);
  std::string method = "initialize";
  Json result = co_await request(std::move(method), std::move(params), timeout);
  const std::string offered = text_of(result, "protocolVersion");
  bool known = false;
  for (const char* v : kProtocolVersions) known = known || offered == v;
  if (!known)
    throw TransportError(fmt::format("the server speaks protocol version '{}', this client speaks {} to {}",
                                     offered, kProtocolVersions[std::size(kProtocolVersions) - 1], kProtocolVersions[0]));
  protocol_version_ = offered;
  // Set before the notification below, so that the transport knows the agreed version when that
  // message is handed to it.
  transport_->set_protocol_version(offered);
  if (auto it = result.find("capabilities"); it != result.end() && it->is_object()) capabilities_ = *it;
  if (auto it = result.find("serverInfo"); it != result.end() && it->is_object()) server_info_ = *it;
  instructions_ = text_of(result, "instructions");
  notify("notifications/initialized", Json::object());
}

awaitable<std::string> Session::run() {
  std::string reason = co_await transport_->run();
  // Reached only when the transport returns a reason. If its run() throws, as on cancellation, the
  // waiters are released by close() or the destructor instead.
  _fail_all(reason);
  co_return reason;
}

awaitable<void> Session::close(Clock::time_point deadline) {
  // Comes before the await, so that waiting callers need not sit through the transport's shutdown.
  _fail_all("the connection was closed");
  co_await transport_->close(deadline);
}

void Session::_fail_all(const std::string& reason) {
  // The first reason is kept: after run() has recorded why the connection ended, a later close()
  // does not overwrite it.
  if (!closed_) {
    closed_ = true;
    closed_reason_ = reason;
  }
  for (auto& [id, p] : pending_) {
    // An answer that arrived before its waiter resumed still counts, so it is not turned into a
    // failure.
    if (!p->answer && !p->failure) p->failure = reason;
    p->done.notify_all();
  }
  // Each waiting request() holds its own shared_ptr, so its Pending outlives this; its later erase
  // by id then finds nothing.
  pending_.clear();
}

void Session::notify(std::string method, Json params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  transport_->send_later(std::move(message));
}

awaitable<Json> Session::request(std::string method, Json params, Clock::duration timeout) {
  // Nothing has been sent yet, which NotDelivered lets the caller distinguish from a connection
  // lost halfway.
  if (closed_) throw NotDelivered(closed_reason_);
  const int64_t id = next_id_++;
  auto pending = std::make_shared<Pending>();
  // Registered before sending, because an answer may come during the send and _dispatch() drops
  // ids it does not know.
  pending_[id] = pending;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  // One deadline covers both sending and waiting: with 30 s, a send that takes 10 s leaves 20 s
  // for the answer.
  const auto deadline = Clock::now() + timeout;

  bool cancelled = false;
  bool timed_out = false;
  std::exception_ptr send_failure;
  try {
    // Over HTTP the answer usually arrives within the exchange itself; the wait below then ends at once.
    auto sending = Task<void>::spawn(co_await asio::this_coro::executor, transport_->send(std::move(message)));
    const bool sent = co_await sending.wait_until(deadline);
    if (!sent) {
      timed_out = true;
    } else {
      co_await sending.wait();
      while (!pending->answer && !pending->failure) {
        const bool answered = co_await pending->done.wait_until(deadline);
        if (!answered) {
          timed_out = true;
          break;
        }
      }
    }
  } catch (const Cancelled&) {
    // The handlers only record the outcome, so that the erase below runs on each of these paths
    // before anything is thrown.
    cancelled = true;
  } catch (const NotDelivered&) {
    // Kept as it is; the next handler would turn it into a plain TransportError and lose the
    // distinction.
    send_failure = std::current_exception();
  } catch (const std::exception& e) {
    send_failure = std::make_exception_ptr(TransportError(e.what()));
  }
  pending_.erase(id);
  if (cancelled || timed_out) {
    // Tells the server to stop working on it; an answer that still comes is dropped (unknown id).
    Json note = Json::object();
    note["requestId"] = id;
    note["reason"] = cancelled ? "The request was cancelled by the client" : "The request timed out";
    // MCP does not let a client cancel initialize, and after closing there is no connection left
    // to tell.
    if (method != "initialize" && !closed_) notify("notifications/cancelled", std::move(note));
    if (cancelled) throw Cancelled();
    const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count();
    throw RequestTimeout(fmt::format("no answer to {} within {} s", method, json::float_repr(seconds)));
  }
  if (send_failure) std::rethrow_exception(send_failure);
  if (pending->failure) throw TransportError(*pending->failure);
  // Set by now: the wait loop ends without a timeout only on an answer or a failure, and failures
  // have been thrown above.
  const Json& answer = *pending->answer;
  if (auto err = answer.find("error"); err != answer.end()) {
    // These defaults stand for whatever a malformed error leaves out; an error that is a bare
    // string gives code 0 and "unknown error".
    int64_t code = 0;
    std::string text = "unknown error";
    if (err->is_object()) {
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<int64_t>();
      if (auto m = err->find("message"); m != err->end() && m->is_string()) text = m->get<std::string>();
    }
    throw RpcError(code, text);
  }
  auto result = answer.find("result");
  if (result == answer.end() || !result->is_object()) throw RpcError(-32603, "the answer has no result object");
  co_return *result;
}

// Sorts by shape: no method means an answer, a method with a non-null id a request from the
// server, and a method alone a notification. It cannot await, so replies go through send_later().
void Session::_dispatch(Json message) {
  auto id = message.find("id");
  auto method = message.find("method");
  const bool has_method = method != message.end() && method->is_string();
  if (!has_method) {
    // An answer to one of ours.
    if (id == message.end() || !id->is_number_integer()) return;
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;  // cancelled or timed out meanwhile
    it->second->answer = std::move(message);
    it->second->done.notify_all();
    return;
  }
  const std::string name = method->get<std::string>();
  if (id != message.end() && !id->is_null()) {
    // A request of the server's. We offer no sampling, roots or elicitation; `ping` is answered.
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    // Copied unchanged, as the server may use a string or a number for its ids.
    reply["id"] = *id;
    if (name == "ping") {
      reply["result"] = Json::object();
    } else {
      Json err = Json::object();
      err["code"] = -32601;
      err["message"] = "Method not found: " + name;
      reply["error"] = std::move(err);
    }
    transport_->send_later(std::move(reply));
    return;
  }
  if (name == "notifications/tools/list_changed") {
    if (tools_changed_) tools_changed_();
  } else if (name == "notifications/message") {
    const Json& params = message.contains("params") ? message["params"] : Json::object();
    if (log::enabled(log::Level::debug))
      log::debug("[mcp:{}] {}", server_, text::prefix(json::dumps(params.value("data", Json())), 300));
  } else if (name == "notifications/progress") {
    if (log::enabled(log::Level::debug)) log::debug("[mcp:{}] progress {}", server_, json::dumps(message["params"]));
  }
}

// The timeout applies to each page, not to the whole listing. If a page's request fails, the
// exception passes through and the tools gathered so far are lost.
awaitable<std::vector<ToolInfo>> Session::list_tools(Clock::duration timeout) {
  std::vector<ToolInfo> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    Json result = co_await request(std::move(method), std::move(params), timeout);
    if (auto list = result.find("tools"); list != result.end() && list->is_array()) {
      for (const Json& t : *list) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
        if (tools.size() >= kMaxTools) break;
        ToolInfo info;
        info.name = t["name"].get<std::string>();
        info.description = text_of(t, "description");
        if (info.description.empty()) info.description = text_of(t, "title");
        if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) info.input_schema = *s;
        tools.push_back(std::move(info));
      }
    }
    auto next = result.find("nextCursor");
    // An empty cursor ends the listing just as a missing one does.
    if (next == result.end() || !next->is_string() || next->get<std::string>().empty()) co_return tools;
    cursor = next->get<std::string>();
  }
  log::warning("[mcp:{}] tools/list still had more pages after {}; using what came", server_, kMaxToolPages);
  co_return tools;
}

}  // namespace tavrel::agent::mcp
