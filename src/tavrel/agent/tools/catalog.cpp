#include "tavrel/agent/tools/catalog.hpp"

namespace tavrel::agent::tools {

void install_default_tools(ToolRegistry& registry, const ToolSetup& setup) {
  // Still to come, in this order: "browser" (headless), "message" (send = the bus's
  // publish_outbound), "spawn" (the sub-agent manager) — between web_fetch and cron — then "recall"
  // (the sessions directory) between cron and vision. The loop finds their turn hooks through
  // tools/turn_context.hpp.
  static constexpr ToolInstaller kTable[] = {
      install_filesystem_tools,
      install_exec_tool,
      install_python_tool,
      install_web_tools,
      install_cron_tool,
      install_vision_tool,
  };
  for (ToolInstaller install : kTable) install(registry, setup);
}

}  // namespace tavrel::agent::tools
