#pragma once

// One configured MCP server for as long as the gateway runs: connected in the background, its tools
// listed (again on every list change), and, when the connection ends, connected again after a wait
// that grows while it keeps failing.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrel/agent/mcp/session.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/backoff.hpp"
#include "tavrel/core/notifier.hpp"

namespace tavrel::agent::mcp {

class McpServer {
 public:
  // `on_tools` is called whenever the server's tool list changes (empty while it is down).
  McpServer(std::string name, config::McpServerConfig cfg, std::filesystem::path workspace,
            std::function<void(McpServer&)> on_tools);
  ~McpServer();

  // Connects, serves, reconnects; ends only when cancelled, having closed the connection by
  // the deadline set with set_stop_deadline().
  awaitable<void> run();
  void set_stop_deadline(Clock::time_point deadline) { stop_deadline_ = deadline; }

  // One tool call within the server's `toolTimeout`; always a text (errors included). Cancelling
  // the caller cancels the call at the server.
  awaitable<std::string> call_tool(std::string tool, Json arguments);

  // Until the server has connected or failed once, or `deadline`.
  awaitable<void> wait_settled(Clock::time_point deadline);

  const std::string& name() const { return name_; }
  const config::McpServerConfig& config() const { return cfg_; }
  bool connected() const { return session_ != nullptr; }
  const std::vector<ToolInfo>& tools() const { return tools_; }
  const std::string& last_error() const { return last_error_; }
  std::string transport_kind() const { return transport_kind_; }
  const std::string& protocol_version() const { return protocol_version_; }
  int restarts() const { return restarts_; }

  // How long initialize and tools/list may take.
  static constexpr std::chrono::seconds kHandshakeTimeout{30};

 private:
  std::unique_ptr<Transport> _make_transport() const;
  awaitable<void> _serve_once();
  awaitable<void> _read(std::shared_ptr<Session> session);
  awaitable<void> _refresh_tools(std::shared_ptr<Session> session);
  // The connected session other than `not_this`, waiting up to kConnectWait; null if none came.
  awaitable<std::shared_ptr<Session>> _connected_session(std::shared_ptr<Session> not_this);

  std::string name_;
  config::McpServerConfig cfg_;
  std::filesystem::path workspace_;
  std::function<void(McpServer&)> on_tools_;

  std::shared_ptr<Session> session_;  // while connected and initialized
  std::vector<ToolInfo> tools_;
  std::string last_error_;
  std::string transport_kind_;
  std::string protocol_version_;
  bool settled_ = false;
  int restarts_ = 0;
  Notifier changed_;

  // The reading side of the current connection.
  bool reader_done_ = false;
  std::string reader_reason_;
  bool refresh_wanted_ = false;
  Notifier wake_;

  Clock::time_point stop_deadline_ = Clock::time_point::max();
  uint64_t media_counter_ = 0;
};

}  // namespace tavrel::agent::mcp
