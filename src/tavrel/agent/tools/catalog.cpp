#include "tavrel/agent/tools/catalog.hpp"

namespace tavrel::agent::tools {

void install_default_tools(ToolRegistry& registry, const ToolSetup& setup) {
  // Still to come, in this order: "web_search", "web_fetch" (defaults) just before "browser", then
  // "message" (send = the bus's publish_outbound), "spawn" (the sub-agent manager) — between
  // run_python and cron — then "recall" (the sessions directory) and "vision" after cron. The loop
  // finds their turn hooks through tools/turn_context.hpp.
  static constexpr ToolInstaller kTable[] = {
      install_filesystem_tools,
      install_exec_tool,
      install_python_tool,
      install_browser_tool,
      install_cron_tool,
  };
  for (ToolInstaller install : kTable) install(registry, setup);
}

}  // namespace tavrel::agent::tools
