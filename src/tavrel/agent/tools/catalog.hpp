#pragma once

// The agent's built-in tools, in the order the model sees them. Each tool's own source file holds
// its `install_*` function; adding a tool is that function plus one line in catalog.cpp.

#include <filesystem>
#include <functional>
#include <optional>

#include "tavrel/agent/tools/registry.hpp"
#include "tavrel/bus/events.hpp"
#include "tavrel/config/schema.hpp"

namespace tavrel::cron {
class CronService;
}
namespace tavrel::agent {
class SubagentManager;
}

namespace tavrel::agent::tools {

// What the loop hands to the tools it installs.
struct ToolSetup {
  std::filesystem::path workspace;
  bool restrict_to_workspace = false;
  config::ExecToolConfig exec_config;
  config::WebSearchConfig web_search;  // "web_search"'s backend
  config::VisionToolConfig vision;     // which model "vision" asks
  cron::CronService* cron_service = nullptr;  // no "cron" tool without it
  std::function<awaitable<void>(bus::OutboundMessage)> send;  // no "message" tool without it
  SubagentManager* subagents = nullptr;                        // no "spawn" tool without it
  std::filesystem::path sessions_dir;                          // "recall"; empty: ~/.tavrel/sessions

  // The directory file tools are confined to, when restricted.
  std::optional<std::filesystem::path> allowed_dir() const {
    return restrict_to_workspace ? std::optional<std::filesystem::path>(workspace) : std::nullopt;
  }
};

using ToolInstaller = void (*)(ToolRegistry&, const ToolSetup&);

void install_filesystem_tools(ToolRegistry& registry, const ToolSetup& setup);
void install_exec_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_python_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_browser_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_message_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_spawn_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_cron_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_web_tools(ToolRegistry& registry, const ToolSetup& setup);
void install_recall_tool(ToolRegistry& registry, const ToolSetup& setup);
void install_vision_tool(ToolRegistry& registry, const ToolSetup& setup);

// Installs every built-in tool in table order.
void install_default_tools(ToolRegistry& registry, const ToolSetup& setup);

}  // namespace tavrel::agent::tools
