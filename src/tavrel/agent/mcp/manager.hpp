#pragma once

// The MCP servers of one agent: started in the background, their tools kept in the agent's tool
// registry while they are up (so the next turn sees tools that appeared or changed), and stopped
// within the owner's deadline.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrel/agent/mcp/server.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/registry.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::agent::mcp {

class McpManager {
 public:
  // Servers that are disabled, or name neither a command nor a URL, are listed but never started.
  McpManager(const config::McpServers& servers, std::filesystem::path workspace);
  ~McpManager();
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  // The registry the tools go into (the agent's own; sub-agents keep their fixed set).
  void attach(tools::ToolRegistry& registry) { registry_ = &registry; }
  // Which server a registered tool name belongs to, for the permission checker.
  permissions::McpToolLookup lookup() const;

  // Starts every enabled server in a task of its own; returns at once.
  void start(const Executor& ex);
  // Until every started server has connected or failed once, or `deadline`.
  awaitable<void> wait_settled(Clock::time_point deadline);
  // Stops every server (their programs included) by `deadline` and removes their tools.
  awaitable<void> stop(Clock::time_point deadline);

  bool empty() const { return servers_.empty(); }
  const std::vector<std::shared_ptr<McpServer>>& servers() const { return servers_; }
  std::shared_ptr<McpServer> server(const std::string& name) const;
  // Why a configured server is not started ("disabled", "no command or url"), or empty.
  std::string skip_reason(const std::string& name) const;

 private:
  void _publish(McpServer& server);

  std::filesystem::path workspace_;
  std::vector<std::shared_ptr<McpServer>> servers_;
  std::map<std::string, std::string> skipped_;
  tools::ToolRegistry* registry_ = nullptr;
  // Registered tool name -> owner.
  std::map<std::string, permissions::McpToolOwner, std::less<>> owners_;
  std::map<std::string, std::vector<std::string>> names_by_server_;
  std::optional<TaskGroup> tasks_;
};

}  // namespace tavrel::agent::mcp
