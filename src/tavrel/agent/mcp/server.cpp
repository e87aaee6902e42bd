/*
 * Keeps one MCP server connected and carries tool calls to it. run() repeats _serve_once with
 * growing pauses; each round opens a fresh session, shakes hands, lists the tools, then sleeps on
 * wake_ until the reader ends or the tools change. call_tool works from other tasks and meets the
 * connection only through session_ and changed_, so session_ is set once a connection is fully
 * usable and cleared before it is closed.
 */
#include "tavrel/agent/mcp/server.hpp"

#include <fmt/format.h>

#include "tavrel/agent/mcp/tool_adapter.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::agent::mcp {

using namespace std::chrono_literals;

namespace {
// A connection that stayed up this long has proved itself: the next failure waits the shortest time.
constexpr auto kProvedUp = 60s;
// A tool call made while the server is (re)connecting waits this long for it.
constexpr auto kConnectWait = 10s;
}  // namespace

McpServer::McpServer(std::string name, config::McpServerConfig cfg, std::filesystem::path workspace,
                     std::function<void(McpServer&)> on_tools)
    : name_(std::move(name)), cfg_(std::move(cfg)), workspace_(std::move(workspace)), on_tools_(std::move(on_tools)) {}

McpServer::~McpServer() = default;

std::unique_ptr<Transport> McpServer::_make_transport() const {
  // A command wins when both a command and a URL are configured.
  if (!cfg_.command.empty()) return make_stdio_transport(name_, cfg_, workspace_);
  return make_http_transport(name_, cfg_);
}

awaitable<void> McpServer::run() {
  Backoff backoff(1s, 60s);
  for (;;) {
    const auto began = Clock::now();
    co_await _serve_once();  // returns when the connection ended or never came up; throws Cancelled
    // The time covers the whole round, handshake and closing included: a round of 61 s resets the
    // pauses, one of 5 s lets them go on growing.
    if (Clock::now() - began > kProvedUp) backoff.reset();
    const auto wait = backoff.next();
    ++restarts_;
    log::warning("[mcp:{}] {}; connecting again in {} ms", name_, last_error_, wait.count());
    co_await sleep_for(wait);
  }
}

awaitable<void> McpServer::_serve_once() {
  auto session = std::make_shared<Session>(name_, _make_transport());
  transport_kind_ = session->transport().kind();
  // These belong to one connection and are cleared before its reader starts; a leftover
  // reader_done_ would end the new connection at once.
  reader_done_ = false;
  reader_reason_.clear();
  refresh_wanted_ = false;
  Task<void> reader;
  bool cancelled = false;
  std::optional<std::string> failure;
  try {
    co_await session->open();
    reader = Task<void>::spawn(co_await asio::this_coro::executor, _read(session));
    auto handshake = Task<void>::spawn(co_await asio::this_coro::executor, session->initialize(kHandshakeTimeout));
    // A server that dies during the handshake ends it at once rather than at its time limit.
    co_await handshake.wait();
    // Registered before the list is fetched, so a change announced meanwhile is remembered and
    // leads to a refresh. The callback only raises a flag; several notices before the loop looks
    // at it cost one refresh.
    session->on_tools_changed([this] {
      refresh_wanted_ = true;
      wake_.notify_all();
    });
    tools_ = co_await session->list_tools(kHandshakeTimeout);
    // Asked again because the HTTP transport may have fallen back to HTTP+SSE during initialize.
    transport_kind_ = session->transport().kind();
    protocol_version_ = session->protocol_version();
    // Published only with tools_ filled and the handshake done, as tasks waiting on changed_ use
    // the session as soon as they see it.
    session_ = session;
    last_error_.clear();
    settled_ = true;
    changed_.notify_all();
    log::info("[mcp:{}] connected over {} (protocol {}), {} tools", name_, transport_kind_, protocol_version_,
              tools_.size());
    if (on_tools_) on_tools_(*this);
    while (!reader_done_) {
      if (refresh_wanted_) {
        // Cleared before the await, so a notice that arrives during the refresh sets it again. The
        // loop then rechecks both flags before it sleeps; going straight to wait() could miss a
        // wake-up.
        refresh_wanted_ = false;
        co_await _refresh_tools(session);
        continue;
      }
      co_await wake_.wait();
    }
    failure = "the connection ended: " + reader_reason_;
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    // When the reader has ended, its reason is the cause and the exception merely a consequence,
    // so the reader's reason is reported.
    failure = reader_done_ ? "the connection ended: " + reader_reason_ : std::string(e.what());
  }
  // The handlers above only record the outcome, since co_await is not allowed inside a catch
  // block; every way out passes through this cleanup. A null session_ means the tools were not
  // announced, so there is nothing to withdraw.
  const bool had_tools = session_ != nullptr;
  session_ = nullptr;
  tools_.clear();
  if (failure) last_error_ = *failure;
  settled_ = true;
  changed_.notify_all();
  if (had_tools && on_tools_) on_tools_(*this);
  // The closing below has to await, which a cancellation still in force would interrupt. It is
  // lifted here and raised again at the end, so that run() stops instead of reconnecting.
  if (cancelled) co_await reset_cancellation();
  // At most 3 s, less when the stop deadline is nearer: with 1 s left, closing gets 1 s.
  const auto close_by = std::min(stop_deadline_, Clock::now() + 3s);
  co_await session->close(close_by);
  if (reader.valid()) {
    reader.cancel();
    co_await reader.wait_until(close_by);
  }
  if (cancelled) throw Cancelled();
}

// Turns every end of the session, exceptions included, into a reason. The reason is stored before
// the flag and the wake-up, because _serve_once reads it once it sees reader_done_.
awaitable<void> McpServer::_read(std::shared_ptr<Session> session) {
  std::string reason;
  try {
    reason = co_await session->run();
  } catch (const Cancelled&) {
    reason = "stopped";
  } catch (const std::exception& e) {
    reason = e.what();
  }
  reader_reason_ = reason;
  reader_done_ = true;
  wake_.notify_all();
}

awaitable<void> McpServer::_refresh_tools(std::shared_ptr<Session> session) {
  try {
    auto tools = co_await session->list_tools(kHandshakeTimeout);
    // Assigned only after a successful listing, so a failed refresh leaves the former tools in
    // place.
    tools_ = std::move(tools);
    log::info("[mcp:{}] tool list changed: {} tools", name_, tools_.size());
    if (on_tools_) on_tools_(*this);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log::warning("[mcp:{}] cannot list the changed tools: {}", name_, e.what());
  }
}

// settled_ is set by the first success or failure and stays set, so this does not wait for later
// reconnects.
awaitable<void> McpServer::wait_settled(Clock::time_point deadline) {
  // The result of a co_await is kept in a named value before it is tested: g++ 12 miscompiles
  // `if (!co_await ...)` in these loops (the frame's `this` is lost).
  while (!settled_) {
    const bool notified = co_await changed_.wait_until(deadline);
    if (!notified) break;
  }
}

// Waits for a session other than `not_this`: null accepts whichever is up, while a caller whose
// session just failed passes that one so as not to get it back. Gives null when kConnectWait runs
// out.
awaitable<std::shared_ptr<Session>> McpServer::_connected_session(std::shared_ptr<Session> not_this) {
  if (!session_ || session_ == not_this) {
    const auto until = Clock::now() + kConnectWait;
    while (!session_ || session_ == not_this) {
      const bool notified = co_await changed_.wait_until(until);
      if (!notified) break;
    }
  }
  if (session_ == not_this) co_return nullptr;
  co_return session_;
}

// Failures come back as text starting with "Error:", but a cancellation is not caught and passes
// through. Each attempt has its own connect wait and full time limit: with a tool_timeout of 30
// the two together can take up to 80 s.
awaitable<std::string> McpServer::call_tool(std::string tool, Json arguments) {
  std::shared_ptr<Session> session = co_await _connected_session(nullptr);
  if (!session) {
    co_return fmt::format("Error: MCP server '{}' is not connected{}", name_,
                          last_error_.empty() ? std::string() : ": " + last_error_);
  }
  Json params = Json::object();
  params["name"] = tool;
  params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
  Json meta = Json::object();
  // A new token for each call; a repeated attempt sends the same params and so the same token.
  meta["progressToken"] = fmt::format("tavrel-{}", ++media_counter_);
  params["_meta"] = std::move(meta);
  const auto timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg_.tool_timeout));
  Json result;
  std::string error;
  try {
    std::optional<std::string> undelivered;
    try {
      std::string method = "tools/call";
      // params is copied here because a second attempt may need it. Only NotDelivered leads to
      // one: after a timeout or another error the server may already have run the tool, and
      // repeating it could do the work twice.
      result = co_await session->request(std::move(method), params, timeout);
    } catch (const NotDelivered& e) {
      undelivered = e.what();
    }
    if (undelivered) {
      // The server never saw the call (it restarted, or the connection had just ended): made once
      // more on the connection that replaces this one.
      log::info("[mcp:{}] the call of '{}' did not get through ({}); calling again once connected", name_, tool,
                *undelivered);
      std::shared_ptr<Session> next = co_await _connected_session(session);
      if (!next) throw NotDelivered(*undelivered);
      session = std::move(next);
      std::string method = "tools/call";
      result = co_await session->request(std::move(method), std::move(params), timeout);
    }
  } catch (const RequestTimeout&) {
    error = fmt::format("Error: MCP tool '{}' of server '{}' timed out after {} s; the call was cancelled", tool, name_,
                        json::float_repr(cfg_.tool_timeout));
  } catch (const RpcError& e) {
    error = fmt::format("Error: MCP server '{}' refused the call of '{}': {}", name_, tool, e.what());
  } catch (const TransportError& e) {
    error = fmt::format("Error: MCP server '{}' failed during the call of '{}': {}", name_, tool, e.what());
  }
  if (!error.empty()) co_return error;
  ResultContext context{name_, tool, workspace_ / "mcp_media"};
  co_return co_await render_result(std::move(result), std::move(context));
}

}  // namespace tavrel::agent::mcp
