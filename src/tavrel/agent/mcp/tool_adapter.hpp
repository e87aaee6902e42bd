#pragma once

// An MCP server's tool as one of the agent's tools: named mcp__{server}__{tool}, with the server's
// input schema reduced to what every provider accepts, and the server's answer turned into the one
// text a tool yields.

#include <filesystem>
#include <memory>
#include <string>

#include "tavrel/agent/mcp/session.hpp"
#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent::mcp {

class McpServer;

// "mcp__{server}__{tool}" with every character outside [A-Za-z0-9_-] made "_", at most 64
// characters (a longer name keeps its start and ends in a short digest of the full one).
std::string exposed_tool_name(const std::string& server, const std::string& tool);

// The input schema as the providers take it: an object schema at the top (combinators there are
// replaced by the merged properties of their branches), no "$schema"/"$id"/"$comment", keywords the
// validator checks only where well-formed, nesting cut at a fixed depth.
Json reduce_schema(const Json& schema);

// Where images and audio of a result are saved, and what the result text says of them.
struct ResultContext {
  std::string server;
  std::string tool;
  std::filesystem::path media_dir;  // created when first needed
};
// The text of a `tools/call` result: text parts joined with newlines, media saved and named,
// resource links and embedded resources described, structured content as JSON when there is no
// text; "Error: " in front when the server flagged the result as an error.
awaitable<std::string> render_result(Json result, ResultContext context);

class McpTool final : public tools::Tool {
 public:
  McpTool(std::shared_ptr<McpServer> server, ToolInfo info);

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  tools::Json parameters() const override { return parameters_; }
  awaitable<std::string> execute(tools::Json args, const tools::TurnContext& turn) override;

  const std::string& server_name() const;
  const std::string& tool_name() const { return info_.name; }

 private:
  std::shared_ptr<McpServer> server_;
  ToolInfo info_;
  std::string name_;
  std::string description_;
  Json parameters_;
};

}  // namespace tavrel::agent::mcp
