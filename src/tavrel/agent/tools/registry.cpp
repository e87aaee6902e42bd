#include "tavrel/agent/tools/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  if (!tool) throw std::invalid_argument("register_tool: null tool");
  std::string name = tool->name();
  // A repeated name takes over the existing slot, so names stay unique and keep their place:
  // registering a, b, a leaves a, b.
  for (auto& [existing, slot] : tools_) {
    if (existing == name) {
      slot = std::move(tool);
      return;
    }
  }
  tools_.emplace_back(std::move(name), std::move(tool));
}

void ToolRegistry::unregister(std::string_view name) {
  std::erase_if(tools_, [&](const auto& entry) { return entry.first == name; });
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  for (const auto& [existing, tool] : tools_)
    if (existing == name) return tool;
  return nullptr;
}

bool ToolRegistry::has(std::string_view name) const { return get(name) != nullptr; }

Json ToolRegistry::get_definitions() const {
  Json defs = Json::array();
  for (const auto& entry : tools_) defs.push_back(entry.second->to_schema());
  return defs;
}

std::vector<std::string> ToolRegistry::tool_names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& entry : tools_) names.push_back(entry.first);
  return names;
}

awaitable<std::string> ToolRegistry::execute(std::string name, Json params, TurnContext turn) {
  // Held for the whole call, so replacing or removing the tool meanwhile cannot destroy it under us.
  std::shared_ptr<Tool> tool = get(name);
  if (!tool) co_return fmt::format("Error: Tool '{}' not found", name);

  std::string failure;
  try {
    std::vector<std::string> errors = tool->validate_params(params);
    if (!errors.empty())
      co_return fmt::format("Error: Invalid parameters for tool '{}': {}", name, text::join(errors, "; "));
    std::string result = co_await tool->execute(std::move(params), turn);
    co_return result;
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (is_cancellation(e)) rethrow_translated(e);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      failure = err.what();
    } catch (...) {
      failure = "unknown error";
    }
  }
  co_return fmt::format("Error executing {}: {}", name, failure);
}

}  // namespace tavrel::agent::tools
