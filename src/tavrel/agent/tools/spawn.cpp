#include "tavrel/agent/tools/spawn.hpp"

#include "tavrel/agent/subagent.hpp"
#include "tavrel/agent/tools/catalog.hpp"

namespace tavrel::agent::tools {

SpawnTool::SpawnTool(SubagentManager& manager) : manager_(manager) {}

std::string SpawnTool::description() const {
  return "Spawn a subagent to handle a task in the background. Use this for complex or time-consuming tasks that "
         "can run independently. The subagent will complete the task and report back when done.";
}

Json SpawnTool::parameters() const {
  Json props = Json::object();
  props["task"] = {{"type", "string"}, {"description", "The task for the subagent to complete"}};
  props["label"] = {{"type", "string"}, {"description", "Optional short label for the task (for display)"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"task"});
  return schema;
}

awaitable<std::string> SpawnTool::execute(Json args, const TurnContext& turn) {
  std::string task;
  std::optional<std::string> label;
  try {
    task = arg_string(args, "task");
    label = opt_string(args, "label");
  } catch (const ArgumentError& e) {
    co_return std::string("Error: ") + e.what();
  }
  const auto ex = co_await asio::this_coro::executor;
  std::string channel = turn.channel.empty() ? "cli" : turn.channel;
  std::string chat_id = turn.chat_id.empty() ? "direct" : turn.chat_id;
  co_return manager_.spawn(ex, std::move(task), std::move(label), std::move(channel), std::move(chat_id),
                           turn.auth_token);
}

void install_spawn_tool(ToolRegistry& registry, const ToolSetup& setup) {
  // Without a manager in the setup the tool is not registered.
  if (setup.subagents) registry.register_tool(std::make_shared<SpawnTool>(*setup.subagents));
}

}  // namespace tavrel::agent::tools
