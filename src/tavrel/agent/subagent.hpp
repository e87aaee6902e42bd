#pragma once

// Background helpers the main agent starts for long or independent tasks. Each runs on the event
// loop beside the main agent with its own short conversation (a system prompt and the task), a
// reduced tool set and at most 15 model calls, then reports back by putting an announcement on the
// inbound queue under the channel "system"; the agent loop turns that into a reply in the
// conversation that started it. The manager owns every run: stopping the gateway cancels them and
// waits for them, so no model call or tool outlives it.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::bus {
class MessageBus;
}
namespace tavrel::providers {
class LLMProvider;
}
namespace tavrel::agent::tools {
class ToolRegistry;
}
namespace tavrel::agent::permissions {
class PermissionChecker;
}

namespace tavrel::agent {

struct SubagentOptions {
  std::string model;  // the agent's model
  config::ExecToolConfig exec_config;
  config::WebSearchConfig web_search;
  bool restrict_to_workspace = false;
};

class SubagentManager {
 public:
  static constexpr int MAX_ITERATIONS = 15;

  // `provider` is the agent's own provider: a custom provider chosen for one turn is never handed on.
  SubagentManager(std::shared_ptr<providers::LLMProvider> provider, std::filesystem::path workspace,
                  bus::MessageBus& bus, SubagentOptions options);
  // Reaching it with runs still going (cancel_and_join not awaited) is a bug of the owner: logged,
  // and a debug build aborts.
  ~SubagentManager();
  SubagentManager(const SubagentManager&) = delete;
  SubagentManager& operator=(const SubagentManager&) = delete;

  // Starts a run on `ex` and returns at once with the text for the model. Once the manager has been
  // stopped it starts nothing and says so. The run's tools are told the origin's channel and chat,
  // `auth_token` (the spawning turn's login, kept for the whole run), the agent's model and the
  // origin "subagent:{task id}".
  std::string spawn(const Executor& ex, std::string task, std::optional<std::string> label, std::string origin_channel,
                    std::string origin_chat_id, std::optional<std::string> auth_token = std::nullopt);

  size_t get_running_count() const;

  // The agent's permission checker, which judges every tool call of every run by the mode of the
  // moment, with the origin's channel and chat. Nobody watches a run, so a question it would ask
  // is refused at once. It must outlive the runs (the agent loop owns both).
  void set_permission_checker(permissions::PermissionChecker* checker) { permissions_ = checker; }

  // Cancels every run (no announcement is made for them) and waits until `deadline`; afterwards
  // spawn refuses. True when all ended in time.
  awaitable<bool> cancel_and_join(Clock::time_point deadline);

  // The label shown for a task: the given one, else its first 30 characters ("..." when longer).
  static std::string make_label(const std::string& task, const std::optional<std::string>& label);
  std::string build_prompt(const std::string& task) const;
  // The tools a run gets, in a registry of its own.
  std::unique_ptr<tools::ToolRegistry> build_tools() const;

 private:
  struct Running;

  awaitable<void> _run_subagent(std::string task_id, std::string task, std::string label, std::string origin_channel,
                                std::string origin_chat_id, std::optional<std::string> auth_token);
  awaitable<std::string> _work(std::string task_id, std::string task, std::string origin_channel,
                               std::string origin_chat_id, std::optional<std::string> auth_token);
  awaitable<void> _announce_result(std::string label, std::string task, std::string result, std::string origin_channel,
                                   std::string origin_chat_id, bool ok);

  std::shared_ptr<providers::LLMProvider> provider_;
  std::filesystem::path workspace_;
  bus::MessageBus& bus_;
  SubagentOptions options_;
  permissions::PermissionChecker* permissions_ = nullptr;
  bool closed_ = false;
  // Task id -> label; a run leaves it however it ends. The runs refer to the manager, which joins
  // them (cancel_and_join) before it goes.
  std::map<std::string, std::string> running_;
  std::optional<TaskGroup> tasks_;  // made on the first spawn, on that spawn's loop; last, so first to go
};

}  // namespace tavrel::agent
