#include "tavrel/agent/subagent.hpp"

#include <set>
#include <stdexcept>

#include "tavrel/agent/loop.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/providers/base.hpp"

namespace tavrel::agent {

namespace {

// The result when every round ended in tool calls. It is an ordinary return value, so such a run
// is announced as completed, not as failed.
constexpr const char* NO_FINAL_RESPONSE = "Task completed but no final response was generated.";

Json text_message(const char* role, std::string content) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

}  // namespace

SubagentManager::SubagentManager(std::shared_ptr<providers::LLMProvider> provider, std::filesystem::path workspace,
                                 bus::MessageBus& bus, SubagentOptions options)
    : provider_(std::move(provider)),
      workspace_(std::move(workspace)),
      bus_(bus),
      options_(std::move(options)) {}

SubagentManager::~SubagentManager() = default;

// An empty label counts as none. A task of length 30 is shown whole; one of length 31 becomes its
// first 30 plus "...".
std::string SubagentManager::make_label(const std::string& task, const std::optional<std::string>& label) {
  if (label && !label->empty()) return *label;
  return text::length(task) > 30 ? text::prefix(task, 30) + "..." : task;
}

std::string SubagentManager::spawn(const Executor& ex, std::string task, std::optional<std::string> label,
                                   std::string origin_channel, std::string origin_chat_id,
                                   std::optional<std::string> auth_token) {
  if (closed_ || (tasks_ && tasks_->closed()))
    return "Error: Cannot start a subagent now: the agent is shutting down.";
  if (!tasks_) tasks_.emplace(ex, "subagents");
  std::string task_id = short_id();
  while (running_.count(task_id)) task_id = short_id();
  const std::string shown = make_label(task, label);
  running_[task_id] = shown;
  if (!tasks_->spawn(_run_subagent(task_id, std::move(task), shown, std::move(origin_channel), std::move(origin_chat_id),
                                   std::move(auth_token)),
                     "subagent " + task_id)) {
    running_.erase(task_id);
    return "Error: Cannot start a subagent now: the agent is shutting down.";
  }
  log::info("Spawned subagent [{}]: {}", task_id, shown);
  return "Subagent [" + shown + "] started (id: " + task_id + "). I'll notify you when it completes.";
}

size_t SubagentManager::get_running_count() const { return running_.size(); }

awaitable<bool> SubagentManager::cancel_and_join(Clock::time_point deadline) {
  closed_ = true;
  if (!tasks_) co_return true;
  const bool all = co_await tasks_->cancel_and_join(deadline);
  if (!all) log::warning("{} subagent(s) did not stop in time", running_.size());
  co_return all;
}

// The abilities listed here mirror the names allowed in build_tools(); change both together, or
// the model is promised tools it lacks.
std::string SubagentManager::build_prompt(const std::string& task) const {
  const std::vector<std::string> lines = {
      "# Subagent",
      "",
      "You are a subagent spawned by the main agent to complete a specific task.",
      "",
      "## Your Task",
      task,
      "",
      "## Rules",
      "1. Stay focused - complete only the assigned task, nothing else",
      "2. Your final response will be reported back to the main agent",
      "3. Do not initiate conversations or take on side tasks",
      "4. Be concise but informative in your findings",
      "",
      "## What You Can Do",
      "- Read and write files in the workspace",
      "- Execute shell commands",
      "- Search the web and fetch web pages",
      "- Complete the task thoroughly",
      "",
      "## What You Cannot Do",
      "- Send messages directly to users (no message tool available)",
      "- Spawn other subagents",
      "- Access the main agent's conversation history",
      "",
      "## Workspace",
      "Your workspace is at: " + workspace_.string(),
      "",
      "When you have completed the task, provide a clear summary of your findings or actions.",
  };
  return text::join(lines, "\n");
}

std::unique_ptr<tools::ToolRegistry> SubagentManager::build_tools() const {
  // The agent's own catalogue, narrowed: a tool added to it later reaches sub-agents only when it
  // is named here.
  static const std::set<std::string> allowed = {"read_file", "write_file", "list_dir",
                                                "exec",      "web_search", "web_fetch"};
  tools::ToolSetup setup;
  setup.workspace = workspace_;
  setup.restrict_to_workspace = options_.restrict_to_workspace;
  setup.exec_config = options_.exec_config;
  setup.web_search = options_.web_search;
  auto registry = std::make_unique<tools::ToolRegistry>();
  tools::install_default_tools(*registry, setup);
  for (const auto& name : registry->tool_names())
    if (!allowed.count(name)) registry->unregister(name);
  return registry;
}

awaitable<std::string> SubagentManager::_work(std::string task_id, std::string task, std::string origin_channel,
                                              std::string origin_chat_id, std::optional<std::string> auth_token) {
  auto registry = build_tools();
  tools::TurnContext turn;
  turn.channel = origin_channel;
  turn.chat_id = origin_chat_id;
  turn.auth_token = std::move(auth_token);
  turn.model = options_.model;
  turn.origin = "subagent:" + task_id;
  const Json definitions = registry->get_definitions();
  Json messages = Json::array();
  messages.push_back(text_message("system", build_prompt(task)));
  messages.push_back(text_message("user", task));

  for (int iteration = 0; iteration < MAX_ITERATIONS; ++iteration) {
    providers::ChatOptions options;
    options.tools = definitions;
    options.model = options_.model;
    providers::LLMResponse response =
        co_await provider_->chat(AgentLoop::_inject_request_time_metadata(messages), std::move(options));
    if (response.is_error) throw std::runtime_error(response.content.value_or("model call failed"));
    if (!response.has_tool_calls()) co_return response.content.value_or("");

    Json calls = Json::array();
    for (const auto& call : response.tool_calls) {
      Json fn = Json::object();
      fn["name"] = call.name;
      fn["arguments"] = json::dumps(call.arguments);
      Json c = Json::object();
      c["id"] = call.id;
      c["type"] = "function";
      c["function"] = std::move(fn);
      calls.push_back(std::move(c));
    }
    Json assistant = text_message("assistant", response.content.value_or(""));
    assistant["tool_calls"] = std::move(calls);
    messages.push_back(std::move(assistant));
    for (const auto& call : response.tool_calls) {
      log::debug("Subagent [{}] executing: {}", task_id, call.name);
      std::string result;
      permissions::PermissionDecision decision;
      if (permissions_)
        decision = co_await permissions_->check_tool_call(call.name, call.arguments, origin_channel, origin_chat_id,
                                                         permissions::Questions::refuse);
      if (!decision.allowed) {
        log::info("Subagent [{}] permission denied for {}: {}", task_id, call.name, decision.reason);
        result = "权限被拒绝: " + decision.reason + "。请请求用户授权后重试。";
      } else {
        if (permissions_) turn.restrict_to_workspace = permissions_->restrict_to_workspace();  // the mode of the moment
        result = co_await registry->execute(call.name, call.arguments, turn);
      }
      Json tool = text_message("tool", std::move(result));
      tool["tool_call_id"] = call.id;
      tool["name"] = call.name;
      messages.push_back(std::move(tool));
    }
  }
  co_return NO_FINAL_RESPONSE;
}

awaitable<void> SubagentManager::_run_subagent(std::string task_id, std::string task, std::string label,
                                               std::string origin_channel, std::string origin_chat_id,
                                               std::optional<std::string> auth_token) {
  // However the run ends, it leaves the running set.
  struct Leave {
    std::map<std::string, std::string>* running;
    std::string id;
    ~Leave() { running->erase(id); }
  } leave{&running_, task_id};
  // A new coroutine starts inline until it first waits: yield once so that spawn() has returned
  // (and said so) before the run does anything.
  co_await sleep_for(Clock::duration::zero());

  log::info("Subagent [{}] starting task: {}", task_id, label);
  std::string result;
  std::string failure;
  bool failed = false;
  try {
    result = co_await _work(task_id, task, origin_channel, origin_chat_id, std::move(auth_token));
  } catch (const Cancelled&) {
    throw;  // stopped with the gateway: nobody is left to tell
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  } catch (...) {
    failed = true;
    failure = "unknown error";
  }
  if (failed) {
    log::error("Subagent [{}] failed: {}", task_id, failure);
    std::string report = "Error: " + failure;
    co_await _announce_result(label, task, std::move(report), origin_channel, origin_chat_id, false);
    co_return;
  }
  log::info("Subagent [{}] completed successfully", task_id);
  co_await _announce_result(label, task, std::move(result), origin_channel, origin_chat_id, true);
}

awaitable<void> SubagentManager::_announce_result(std::string label, std::string task, std::string result,
                                                  std::string origin_channel, std::string origin_chat_id, bool ok) {
  const std::string status = ok ? "completed successfully" : "failed";
  bus::InboundMessage msg;
  msg.channel = "system";
  msg.sender_id = "subagent";
  // Channel and chat are packed into one field: "feishu" and "42" give "feishu:42".
  msg.chat_id = origin_channel + ":" + origin_chat_id;
  // The closing instruction addresses the model that will read this message, so that the user gets
  // a short summary instead of the raw report.
  msg.content = "[Subagent '" + label + "' " + status + "]\n\nTask: " + task + "\n\nResult:\n" + result +
                "\n\nSummarize this naturally for the user. Keep it brief (1-2 sentences). Do not mention "
                "technical details like \"subagent\" or task IDs.";
  msg.metadata = Json::object();
  co_await bus_.publish_inbound(std::move(msg));
  log::debug("Subagent announced result to {}:{}", origin_channel, origin_chat_id);
}

}  // namespace tavrel::agent
