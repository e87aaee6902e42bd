#pragma once

// The engine that answers messages. It takes inbound messages from its bus one at a time, answers
// the ones that carry a login token, picks the model provider for the turn (the cloud service, or
// the user's own API named in the desktop application's choice file), and runs the turn: ask the
// model, run the tool calls it asks for after a permission check, feed the results back, repeat
// until the model answers without tools. The session receives the user message, every complete
// tool batch and the answer; a batch in progress never reaches it. A background interruptor cancels
// the step being awaited as soon as another message waits, so the user is never stuck behind a
// long turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/agent/context.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/registry.hpp"
#include "tavrel/bus/events.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/providers/base.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel::bus {
class MessageBus;
}
namespace tavrel::cron {
class CronService;
}

namespace tavrel::agent {

class SubagentManager;

using json::Json;

struct AgentLoopOptions {
  std::optional<std::string> model;          // absent: the provider's default model
  int64_t max_iterations = 0;                // 0: no limit; below 0 the turn makes no model call
  config::ExecToolConfig exec_config;        // timeout 120
  config::WebSearchConfig web_search;        // "web_search"'s backend
  config::VisionToolConfig vision;           // which model "vision" asks
  cron::CronService* cron_service = nullptr;
  bool restrict_to_workspace = false;
  std::shared_ptr<session::SessionManager> session_manager;  // null: a new one for the workspace
  std::string permission_mode = "open";
  int64_t max_tokens = 8192;
  double temperature = 0.3;
};

// The tool batch being collected: stored only once every call of the batch has its result.
struct PendingTools {
  Json assistant_msg;                        // persisted assistant record
  std::optional<Json> assistant_msg_rich;    // its full version when an argument was cut
  std::set<std::string> expected_ids;
  std::set<std::string> received_ids;
  std::vector<std::pair<Json, Json>> results;  // (persisted, rich) tool records in call order
  size_t expected_calls = 0;
};

class AgentLoop {
 public:
  static constexpr size_t MAX_TOOL_RESULT_CHARS = 100000;  // what the model gets of one result
  static constexpr size_t PERSISTED_TOOL_RESULT_CHARS = 100;
  static constexpr size_t LARGE_ARGUMENT_CHARS = 200;
  static constexpr size_t REPEAT_CALL_LIMIT = 3;
  static constexpr int MAX_LLM_RETRIES = 10;

  AgentLoop(bus::MessageBus& bus, std::shared_ptr<providers::LLMProvider> provider, std::filesystem::path workspace,
            AgentLoopOptions options);
  ~AgentLoop();
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // Consumes the bus's inbound queue until stop() (within 1 s, after the message being processed),
  // answering each message on the bus; starts and ends the interruptor. Cancelling the coroutine
  // ends it at once (the running turn stores nothing more and sends nothing).
  awaitable<void> run();
  void stop();

  // One turn without the bus, carrying the process-wide login token; the answer's text, or "" when
  // there is none. Waits while another turn of this loop runs. Errors of the turn propagate;
  // cancelling the caller ends the turn and throws `Cancelled`. `origin` tells the turn's tools what
  // started it ("cron:{job id}", "heartbeat"; empty for a user).
  awaitable<std::string> process_direct(std::string content, std::string session_key, std::string channel,
                                        std::string chat_id, bool auto_generated, std::string origin);
  awaitable<std::string> process_direct(std::string content, std::string session_key, std::string channel,
                                        std::string chat_id, bool auto_generated);  // no origin
  awaitable<std::string> process_direct(std::string content);  // "cli:direct", "cli", "direct", false

  // The same turn with how it ended: whether the answer reports a failure (a model error, a turn that
  // failed) and whether it is the login prompt of a turn that needs the maker's cloud without a login.
  struct DirectReply {
    std::string content;
    bool is_error = false;
    bool needs_login = false;
  };
  awaitable<DirectReply> process_direct_reply(std::string content, std::string session_key, std::string channel,
                                              std::string chat_id, bool auto_generated, std::string origin);
  awaitable<DirectReply> process_direct_reply(std::string content, std::string session_key, std::string channel,
                                              std::string chat_id, bool auto_generated);  // no origin

  // The answer to a turn that needs a login and has none.
  static constexpr const char* LOGIN_PROMPT = "请先登录 tavrel 后再使用。";

  tools::ToolRegistry& tools() { return tools_; }
  session::SessionManager& sessions() { return *sessions_; }
  permissions::PermissionChecker& permission_checker() { return *permissions_; }
  SubagentManager& subagents() { return *subagents_; }
  ContextBuilder& context() { return context_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  // The model asked for when no custom choice applies.
  const std::string& model() const { return model_; }
  bool running() const { return running_; }

  // Scopes a Feishu command run from Python code reported missing, in order of first sight.
  static std::vector<std::string> _extract_feishu_required_scopes(std::string_view tool_name, std::string_view result);
  // The list with the transient time reminder appended to its last message's text.
  static Json _inject_request_time_metadata(Json messages);
  static bool _is_context_overflow_error(std::string_view text);
  // The arguments as the log, the progress preview and loop detection show them: the names that
  // say what a call touches first, then the rest, each group by name.
  static std::string _display_args(const Json& arguments);
  // The persisted assistant record of a tool-call response and, when a large argument was cut in
  // it, the full version.
  static std::pair<Json, std::optional<Json>> _build_assistant_msg_data(const providers::LLMResponse& response);
  // "⚠️ 结果过大（{length}字符），已截断至{limit}字符" after a blank line.
  static std::string _truncation_notice(size_t length, size_t limit);
  static std::string _with_commas(uint64_t n);
  // The first `n` characters, with "..." when there were more.
  static std::string _preview(std::string_view text, size_t n);

 private:
  struct TurnLock;

  awaitable<void> _run_interruptor();
  awaitable<void> _acquire_turn(bool counts_as_waiting_message);
  void _release_turn();

  // Processes one message while holding the turn; nullopt when nothing is to be sent. `origin` goes
  // to the turn's tools.
  awaitable<std::optional<bus::OutboundMessage>> _process_message(bus::InboundMessage msg, std::string origin);
  awaitable<std::optional<bus::OutboundMessage>> _process_message_internal(const bus::InboundMessage& msg,
                                                                           std::shared_ptr<session::Session> session);
  // `messages` is the turn's own list, extended with the assistant message and the results.
  awaitable<void> _run_tool_batch(const bus::InboundMessage& msg, std::shared_ptr<session::Session> session,
                                  const providers::LLMResponse& response, Json& messages);
  awaitable<std::optional<bus::OutboundMessage>> _process_system_message(bus::InboundMessage msg);

  // A model request's messages, made on a worker thread (a long conversation's list takes the loop
  // far too long to copy, serialise and free), with what the turn keeps of them for its log.
  struct ModelRequest {
    Json messages = Json::array();  // handed to the provider
    size_t size = 0;
    Json log_tail = Json::array();  // the last five messages, for the failure log
  };

  awaitable<providers::LLMResponse> _chat_with_overflow_recovery(const bus::InboundMessage& msg,
                                                                std::shared_ptr<session::Session> session,
                                                                ModelRequest request, int64_t iteration);
  awaitable<std::pair<std::optional<ModelRequest>, int>> _recover_from_context_overflow(
      const bus::InboundMessage& msg, std::shared_ptr<session::Session> session, int recovery_stage,
      int64_t iteration);
  awaitable<bool> _run_session_compression(const bus::InboundMessage& msg, std::shared_ptr<session::Session> session,
                                           int max_attempts, bool fail_hard, std::string reason);
  awaitable<void> on_rate_limit_retry(std::string channel, std::string chat_id, int attempt, int max_retries,
                                      std::string reason, std::string error_detail);

  // The request messages of a turn built from its session, time reminder included: the prompt and a
  // snapshot of the session are taken on the loop, the list is made on a worker.
  ContextBuilder::Prepared _prepare_turn_request(const bus::InboundMessage& msg, const session::Session& session) const;
  static awaitable<ModelRequest> _build_request(ContextBuilder::Prepared prepared);
  // The list with the time reminder, and its log tail.
  static ModelRequest _finish_request(Json messages);
  awaitable<ModelRequest> _build_turn_request(const bus::InboundMessage& msg, const session::Session& session);
  // `base` followed by `added`, time reminder included, copied on a worker.
  static awaitable<ModelRequest> _extend_request(std::shared_ptr<const Json> base, Json added);
  providers::ChatOptions _chat_options() const;
  // Reads the desktop application's model choice and applies it to this turn.
  void _apply_model_choice(const bus::InboundMessage& msg, const Json& choice);
  awaitable<void> _publish_progress(const bus::InboundMessage& msg, std::string tool_name, std::string status,
                                    std::string content);
  awaitable<void> _publish_event(const std::string& channel, const std::string& chat_id, std::string type,
                                 Json event_data);
  // The assistant records of a tool batch with the message tool's attachments on the persisted one.
  static std::pair<Json, std::optional<Json>> _assistant_records(const providers::LLMResponse& response);
  // Holds the assistant's tool-call record until every result of its batch is in.
  void _await_tool_batch(std::pair<Json, std::optional<Json>> records, const providers::LLMResponse& response);
  // The message tool's `images` / `files` argument as a list of paths, or nothing.
  static std::optional<Json> _parse_attachment_list(const Json& value, std::string_view kind);
  // Adds one result to the pending batch and stores the batch once it is complete.
  awaitable<void> _collect_tool_result(std::shared_ptr<session::Session> session, std::string call_id,
                                       std::string name, std::string result);
  awaitable<providers::LLMResponse> _call_model(std::shared_ptr<providers::LLMProvider> provider, Json messages,
                                                providers::ChatOptions options);
  awaitable<permissions::PermissionDecision> _check_permission(std::string name, Json arguments, std::string channel,
                                                               std::string chat_id);
  // The call keeps its own copy of `turn`, whatever happens to the turn meanwhile.
  awaitable<std::string> _execute_tool(std::string name, Json arguments, tools::TurnContext turn);

  // Awaits one step as the current task, so the interruptor can cancel it.
  template <class T>
  awaitable<T> _run_current_task(awaitable<T> step);

  void _default_tools(const AgentLoopOptions& options);

  bus::MessageBus& bus_;
  std::shared_ptr<providers::LLMProvider> provider_;        // the one the running turn uses
  std::shared_ptr<providers::LLMProvider> own_provider_;    // the loop's own, kept aside during a custom turn
  std::filesystem::path workspace_;
  std::string model_;
  int64_t max_iterations_;
  int64_t max_tokens_;
  double temperature_;
  cron::CronService* cron_service_;
  bool restrict_to_workspace_;

  ContextBuilder context_;
  std::shared_ptr<session::SessionManager> sessions_;
  // Before the sub-agents, whose runs check their calls with it, and so destroyed after them.
  std::unique_ptr<permissions::PermissionChecker> permissions_;
  std::unique_ptr<SubagentManager> subagents_;  // before the tools, which refer to it
  tools::ToolRegistry tools_;

  bool running_ = false;
  std::function<void()> current_task_;               // cancels the step being awaited
  std::optional<std::string> current_session_key_;
  std::optional<PendingTools> _pending_tools;
  std::vector<std::string> recent_tool_calls_;
  std::optional<std::string> custom_model_override_;
  std::optional<Json> turn_tool_definitions_;       // built once per turn
  tools::TurnContext turn_context_;                 // what the running turn tells its tool calls

  bool interrupt_requested_ = false;                 // the interruptor cancelled a step of this turn

  // The answer's text while the model writes it, for the consumers that show it (loop_turn.cpp):
  // the stream of the turn's latest model call, or none.
  struct TextStream;
  std::shared_ptr<TextStream> text_stream_;
  std::shared_ptr<TextStream> _open_text_stream(const bus::InboundMessage& msg);

  bool turn_busy_ = false;
  int messages_waiting_for_turn_ = 0;                // consumed by run, waiting for a direct turn to end
  Notifier turn_free_;
  // Wakes the interruptor when a step starts: between turns it has nothing to watch and sleeps.
  Notifier step_started_;
};

}  // namespace tavrel::agent
