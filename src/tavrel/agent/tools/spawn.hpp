#pragma once

// "spawn": hands a task to a background sub-agent that reports back to the conversation the tool
// was called from (the calling turn's channel and chat; "cli" and "direct" for a call without
// one). The run carries the calling turn's login token.

#include <string>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent {
class SubagentManager;
}

namespace tavrel::agent::tools {

class SpawnTool : public Tool {
 public:
  explicit SpawnTool(SubagentManager& manager);

  std::string name() const override { return "spawn"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  SubagentManager& manager_;
};

}  // namespace tavrel::agent::tools
