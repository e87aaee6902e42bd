/*
 * Runs one McpServer per usable config entry and mirrors the tools they offer into the attached
 * registry. A server calls back into _publish when its tool list changes, which rewrites that
 * server's entries in owners_, names_by_server_ and the registry; lookup() answers from owners_.
 * attach() has to come before the first publish, or those tools are recorded but not registered.
 */
#include "tavrel/agent/mcp/manager.hpp"

#include "tavrel/agent/mcp/tool_adapter.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::agent::mcp {

McpManager::McpManager(const config::McpServers& servers, std::filesystem::path workspace)
    : workspace_(std::move(workspace)) {
  for (const auto& [name, cfg] : servers) {
    if (!cfg.enabled) {
      skipped_[name] = "disabled";
      continue;
    }
    if (cfg.command.empty() && cfg.url.empty()) {
      skipped_[name] = "neither command nor url is set";
      log::warning("[mcp:{}] not started: neither command nor url is set", name);
      continue;
    }
    servers_.push_back(std::make_shared<McpServer>(name, cfg, workspace_, [this](McpServer& s) { _publish(s); }));
  }
}

McpManager::~McpManager() {
  // Tools must not outlive the manager's bookkeeping in the registry it filled.
  if (registry_)
    for (const auto& [name, owner] : owners_) registry_->unregister(name);
}

// The returned function holds `this` and reads owners_ at each call, so it follows later changes
// but must not be used once the manager is gone.
permissions::McpToolLookup McpManager::lookup() const {
  return [this](std::string_view tool) -> std::optional<permissions::McpToolOwner> {
    auto it = owners_.find(tool);
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  };
}

std::shared_ptr<McpServer> McpManager::server(const std::string& name) const {
  for (const auto& s : servers_)
    if (s->name() == name) return s;
  return nullptr;
}

std::string McpManager::skip_reason(const std::string& name) const {
  auto it = skipped_.find(name);
  return it == skipped_.end() ? std::string() : it->second;
}

void McpManager::start(const Executor& ex) {
  // tasks_ stays set after stop(), so a stopped manager does not start again.
  if (servers_.empty() || tasks_) return;
  tasks_.emplace(ex, "mcp servers");
  for (const auto& s : servers_) tasks_->spawn(s->run(), "mcp server " + s->name());
}

awaitable<void> McpManager::wait_settled(Clock::time_point deadline) {
  for (const auto& s : servers_) co_await s->wait_settled(deadline);
}

awaitable<void> McpManager::stop(Clock::time_point deadline) {
  // Set before the cancel, because a cancelled server bounds its closing by this deadline. The
  // maps are cleared only after the join, since a server that unwinds still calls _publish.
  for (const auto& s : servers_) s->set_stop_deadline(deadline);
  if (tasks_) co_await tasks_->cancel_and_join(deadline);
  if (registry_)
    for (const auto& [name, owner] : owners_) registry_->unregister(name);
  owners_.clear();
  names_by_server_.clear();
}

void McpManager::_publish(McpServer& server) {
  auto& names = names_by_server_[server.name()];
  // The former names go first; otherwise the server's own unchanged tools would count as taken
  // below. An empty tool list thus withdraws everything.
  for (const std::string& n : names) {
    if (registry_) registry_->unregister(n);
    owners_.erase(n);
  }
  names.clear();
  std::shared_ptr<McpServer> shared = this->server(server.name());
  for (const ToolInfo& info : server.tools()) {
    auto tool = std::make_shared<McpTool>(shared, info);
    const std::string exposed = tool->name();
    // Whoever published a name first keeps it.
    if (owners_.contains(exposed)) {
      log::warning("[mcp:{}] tool '{}' skipped: its name {} is taken", server.name(), info.name, exposed);
      continue;
    }
    if (registry_ && registry_->has(exposed)) {
      log::warning("[mcp:{}] tool '{}' skipped: {} is already a tool", server.name(), info.name, exposed);
      continue;
    }
    owners_[exposed] = permissions::McpToolOwner{server.name(), info.name, server.config().trusted};
    names.push_back(exposed);
    if (registry_) registry_->register_tool(std::move(tool));
  }
}

}  // namespace tavrel::agent::mcp
