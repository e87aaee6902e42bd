#pragma once

// "spawn": hands a task to a background sub-agent that reports back to the conversation the tool
// was called from.

#include <string>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/agent/tools/turn_context.hpp"

namespace tavrel::agent {
class SubagentManager;
}

namespace tavrel::agent::tools {

class SpawnTool : public Tool, public ConversationAware {
 public:
  explicit SpawnTool(SubagentManager& manager);

  std::string name() const override { return "spawn"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args) override;
  void set_context(const std::string& channel, const std::string& chat_id) override;

 private:
  SubagentManager& manager_;
  std::string origin_channel_ = "cli";
  std::string origin_chat_id_ = "direct";
};

}  // namespace tavrel::agent::tools
