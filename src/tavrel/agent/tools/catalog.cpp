#include "tavrel/agent/tools/catalog.hpp"

namespace tavrel::agent::tools {

void install_default_tools(ToolRegistry& registry, const ToolSetup& setup) {
  // Each call is told its turn (tools/turn_context.hpp); the tools themselves hold no turn state.
  static constexpr ToolInstaller kTable[] = {
      install_filesystem_tools,
      install_exec_tool,
      install_python_tool,
      install_web_tools,
      install_browser_tool,
      install_message_tool,
      install_spawn_tool,
      install_cron_tool,
      install_recall_tool,
      install_vision_tool,
  };
  for (ToolInstaller install : kTable) install(registry, setup);
}

}  // namespace tavrel::agent::tools
