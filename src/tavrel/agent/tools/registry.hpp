#pragma once

// The tools one agent (or one sub-agent run) may use, in the order they were first registered: that
// order is the order of the definitions sent with every model request.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent::tools {

class ToolRegistry {
 public:
  // Stores the tool under its name. A tool of the same name is replaced in place, keeping the
  // name's position. ("register" itself is a reserved word in C++.)
  void register_tool(std::shared_ptr<Tool> tool);
  // A name that is not registered is ignored.
  void unregister(std::string_view name);

  std::shared_ptr<Tool> get(std::string_view name) const;  // null when absent
  bool has(std::string_view name) const;
  bool contains(std::string_view name) const { return has(name); }

  // The `to_schema()` of every tool in registry order: the "tools" of a model request.
  Json get_definitions() const;
  std::vector<std::string> tool_names() const;
  size_t size() const { return tools_.size(); }

  // Runs one call and always yields a text: "Error: Tool '{name}' not found", "Error: Invalid
  // parameters for tool '{name}': ..." (the tool is not run) or "Error executing {name}: {error}"
  // for anything the tool lets escape. `Cancelled` is not an error and propagates. The tool is told
  // `turn` (kept by the call itself, so a caller may pass a temporary).
  awaitable<std::string> execute(std::string name, Json params, TurnContext turn);
  // A call outside any turn (an empty context).
  awaitable<std::string> execute(std::string name, Json params) {
    return execute(std::move(name), std::move(params), TurnContext());
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Tool>>> tools_;
};

}  // namespace tavrel::agent::tools
