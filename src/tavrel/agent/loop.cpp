/*
 * Runs an agent's turns one at a time, whether a message came over the bus or from a direct call.
 * run() takes a message off the queue, _acquire_turn() waits for the turn, _process_message()
 * checks the login and sets up the per-turn members, and the reply goes out once the turn is
 * released. process_direct_reply() takes the same path but hands the reply to its caller. Steps
 * started through _run_current_task() leave a cancel function in current_task_, which the
 * interruptor calls when a message is waiting. The per-turn members have no lock of their own, so
 * _process_message() must be entered with the turn held.
 */
#include "tavrel/agent/loop.hpp"

#include <chrono>
#include <exception>

#include "tavrel/agent/subagent.hpp"
#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/heap.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"

namespace tavrel::agent {

using bus::InboundMessage;
using bus::OutboundMessage;
using namespace std::chrono_literals;

namespace {

// Bounds both idle waits, run's on the queue and the interruptor's on step_started_. stop() wakes
// neither, so this is how long they may take to read running_ again.
constexpr auto INBOUND_POLL = 1s;
constexpr auto INTERRUPTOR_PERIOD = 100ms;

// A missing key, a value that is not a string and a non-object all give "", so callers test just
// for emptiness and need no type checks of their own.
std::string string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The desktop application's model choice: an object, or null when the file is missing or unusable.
Json read_model_choice() {
  Json parsed = providers::read_active_provider();
  // Later readers go through string_member(), which answers "" for null, so a null choice simply
  // matches neither "cloud" nor "custom".
  if (!parsed.is_object() || string_member(parsed, "type").empty()) return nullptr;
  return parsed;
}

}  // namespace

// Holds the loop's one turn while alive.
struct AgentLoop::TurnLock {
  // Does not take the turn itself: construct it right after _acquire_turn() has returned.
  // release() clears the pointer, so an early release followed by the destructor gives the turn
  // back once and cannot free a turn that somebody else has taken since.
  AgentLoop* loop;
  explicit TurnLock(AgentLoop* l) : loop(l) {}
  ~TurnLock() { release(); }
  void release() {
    if (loop) loop->_release_turn();
    loop = nullptr;
  }
};

AgentLoop::AgentLoop(bus::MessageBus& bus, std::shared_ptr<providers::LLMProvider> provider,
                     std::filesystem::path workspace, AgentLoopOptions options)
    : bus_(bus),
      provider_(std::move(provider)),
      workspace_(std::move(workspace)),
      max_iterations_(options.max_iterations),
      max_tokens_(options.max_tokens),
      temperature_(options.temperature),
      cron_service_(options.cron_service),
      restrict_to_workspace_(options.restrict_to_workspace),
      context_(workspace_),
      sessions_(options.session_manager ? std::move(options.session_manager)
                                        : std::make_shared<session::SessionManager>(workspace_)) {
  // Checked before the next line, which may ask the provider for its default model. An empty model
  // name in the options counts as absent.
  if (!provider_) throw std::invalid_argument("AgentLoop needs a provider");
  model_ = options.model && !options.model->empty() ? *options.model : provider_->get_default_model();
  SubagentOptions subagent_options;
  subagent_options.model = model_;
  subagent_options.exec_config = options.exec_config;
  subagent_options.web_search = options.web_search;
  subagent_options.restrict_to_workspace = restrict_to_workspace_;
  subagents_ = std::make_unique<SubagentManager>(provider_, workspace_, bus_, std::move(subagent_options));
  // The checker has to exist before the sub-agent manager is given its raw pointer below. The
  // default tools come last because their setup reads subagents_ and sessions_.
  permissions_ = std::make_unique<permissions::PermissionChecker>(workspace_, bus_);
  permissions_->set_permission_mode(options.permission_mode);
  permissions_->set_restrict_to_workspace(restrict_to_workspace_);
  subagents_->set_permission_checker(permissions_.get());
  _default_tools(options);
}

AgentLoop::~AgentLoop() = default;

void AgentLoop::_default_tools(const AgentLoopOptions& options) {
  tools::ToolSetup setup;
  setup.workspace = workspace_;
  setup.restrict_to_workspace = restrict_to_workspace_;
  setup.exec_config = options.exec_config;
  setup.web_search = options.web_search;
  setup.vision = options.vision;
  setup.cron_service = cron_service_;
  // Captures `this`, so the installed tools may send only while the loop exists; they live in
  // tools_, a member of the same object.
  setup.send = [this](OutboundMessage msg) { return bus_.publish_outbound(std::move(msg)); };
  setup.subagents = subagents_.get();
  setup.sessions_dir = sessions_->sessions_dir();
  tools::install_default_tools(tools_, setup);
}

// ---------------------------------------------------------------------------------------------
// Main loop and interruptor

awaitable<void> AgentLoop::run() {
  running_ = true;
  log::info("Agent loop started");
  // Spawned after running_ is set, because the interruptor's loop tests that flag and would end at
  // once if it were still false.
  auto interruptor = Task<void>::spawn(co_await asio::this_coro::executor, _run_interruptor());
  // Covers the exits by exception and cancellation as well as stop(). It is declared after the
  // interruptor task and so destroyed before it, which means the flag is already down when that
  // task object goes away.
  struct ClearRunning {
    bool& running;
    ~ClearRunning() { running = false; }
  } clear_running{running_};

  while (running_) {
    std::optional<InboundMessage> next = co_await bus_.consume_inbound_for(INBOUND_POLL);
    // Nothing arrived within the poll; going round again is what makes the loop notice stop().
    if (!next) continue;
    InboundMessage msg = std::move(*next);

    co_await _acquire_turn(true);
    TurnLock lock(this);
    std::optional<OutboundMessage> reply;
    std::optional<std::string> failure;
    try {
      // The message is passed as a copy, since its channel and chat id are still needed below to
      // address an error reply.
      reply = co_await _process_message(msg, std::string());
    } catch (const Cancelled&) {
      // Cancellation of run() itself has to end it. An interrupted turn does not come this way:
      // _process_message() absorbs that case and returns nullopt.
      throw;
    } catch (const std::exception& e) {
      // Kept as text and published further down, because co_await is not allowed inside a catch
      // handler.
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // Given back before publishing, so a direct turn that is waiting can begin while the reply is
    // still being sent.
    lock.release();

    if (failure) {
      log::error("Error processing message: {}", *failure);
      OutboundMessage out;
      out.channel = msg.channel;
      out.chat_id = msg.chat_id;
      out.content = "Sorry, I encountered an error: " + *failure;
      co_await bus_.publish_outbound(std::move(out));
    } else if (reply) {
      co_await bus_.publish_outbound(std::move(*reply));
    }
    // The turn's requests and answers are freed by now (or on their way on a worker): what they
    // took goes back to the system, not only what the session's saves freed.
    heap::trim_soon();
  }
  // Reached when running_ is false. The interruptor sees the same flag after its current sleep, so
  // this wait lasts about one inbound poll at most.
  co_await interruptor.wait();
}

void AgentLoop::stop() {
  running_ = false;
  log::info("Agent loop stopping");
}

awaitable<void> AgentLoop::_run_interruptor() {
  log::info("Background interruptor started");
  try {
    while (running_) {
      // Nothing can be interrupted until a step runs; a stop is still seen within the inbound poll.
      if (!current_task_) {
        co_await step_started_.wait_until(Clock::now() + INBOUND_POLL);
        continue;
      }
      // The sleep comes before the check, so a new step gets a short time to finish by itself. The
      // step may have ended meanwhile, which is why current_task_ is tested again below.
      co_await sleep_for(INTERRUPTOR_PERIOD);
      try {
        const bool message_waiting = bus_.inbound_size() > 0 || messages_waiting_for_turn_ > 0;
        // The session key is set by _process_message() once the session is loaded. Turns for
        // system messages leave it empty and are therefore passed over here.
        if (message_waiting && current_session_key_ && current_task_) {
          log::info("New message detected, interrupting session: {}", *current_session_key_);
          // Set before cancelling: _process_message() reads it to tell an interruption, which ends
          // quietly, from a cancellation by its caller, which must propagate.
          interrupt_requested_ = true;
          // Taken out of the slot before it is called, so the function being executed is not
          // destroyed when the step's cleanup clears the slot. The explicit null is needed because
          // a moved-from std::function has an unspecified value.
          auto cancel = std::move(current_task_);
          current_task_ = nullptr;
          cancel();
        }
      } catch (const std::exception& e) {
        log::error("Error in interruptor: {}", e.what());
      }
    }
  } catch (const Cancelled&) {
  }
  log::info("Background interruptor stopped");
}

awaitable<void> AgentLoop::_acquire_turn(bool counts_as_waiting_message) {
  // A message run has already taken off the queue still counts as waiting for the interruptor, so
  // a direct turn in progress yields to it as a turn of run's own would.
  struct Waiting {
    // The destructor lowers the count on success and also when the wait is cancelled; a count left
    // too high would make the interruptor cancel step after step with no message there.
    int& count;
    bool on;
    ~Waiting() {
      if (on) --count;
    }
  } waiting{messages_waiting_for_turn_, counts_as_waiting_message};
  if (counts_as_waiting_message) ++messages_waiting_for_turn_;
  while (turn_busy_) co_await turn_free_.wait();
  // The flag is tested again after each wake-up, since another turn may have taken it before this
  // coroutine resumed. Nothing suspends between the last test and this assignment, so two
  // coroutines on the loop cannot both get the turn.
  turn_busy_ = true;
}

// A plain function rather than a coroutine, so that TurnLock's destructor can call it. The flag is
// cleared first, or the woken waiter would find the turn still busy and sleep again.
void AgentLoop::_release_turn() {
  turn_busy_ = false;
  turn_free_.notify_one();
}

// Runs the step as a task of its own, so cancelling it unwinds the step and surfaces in the
// awaiting turn as Cancelled, leaving that turn to decide what follows.
template <class T>
awaitable<T> AgentLoop::_run_current_task(awaitable<T> step) {
  auto task = Task<T>::spawn(co_await asio::this_coro::executor, std::move(step));
  // Refers to the local `task`. `clear` is declared after the task and destroyed before it, so the
  // slot is emptied on every exit before the reference would dangle.
  current_task_ = [&task] { task.cancel(); };
  step_started_.notify_all();
  struct Clear {
    std::function<void()>& slot;
    ~Clear() { slot = nullptr; }
  } clear{current_task_};
  co_return co_await task.wait();
}

// The template's body is in this source file, while loop_recovery.cpp calls it too. Without these
// instantiations those calls would not link; a new result type used elsewhere needs a line here.
template awaitable<providers::LLMResponse> AgentLoop::_run_current_task(awaitable<providers::LLMResponse>);
template awaitable<permissions::PermissionDecision> AgentLoop::_run_current_task(
    awaitable<permissions::PermissionDecision>);
template awaitable<std::string> AgentLoop::_run_current_task(awaitable<std::string>);

// The provider travels with the step, so a provider swapped out when the turn ends lives until the
// step has unwound.
awaitable<providers::LLMResponse> AgentLoop::_call_model(std::shared_ptr<providers::LLMProvider> provider,
                                                         Json messages, providers::ChatOptions options) {
  co_return co_await provider->chat(std::move(messages), std::move(options));
}

awaitable<permissions::PermissionDecision> AgentLoop::_check_permission(std::string name, Json arguments,
                                                                        std::string channel, std::string chat_id) {
  co_return co_await permissions_->check_tool_call(std::move(name), std::move(arguments), std::move(channel),
                                                   std::move(chat_id));
}

// `turn` belongs to this call, so overwriting its confinement flag leaves the loop's turn_context_
// as it was.
awaitable<std::string> AgentLoop::_execute_tool(std::string name, Json arguments, tools::TurnContext turn) {
  // The confinement of the moment: the desktop application may switch the permission mode while
  // the gateway runs, and it holds from the next call on.
  turn.restrict_to_workspace = permissions_->restrict_to_workspace();
  co_return co_await tools_.execute(std::move(name), std::move(arguments), std::move(turn));
}

// ---------------------------------------------------------------------------------------------
// One message

namespace {

// A saved choice of the user's own API that a turn can use: base, key and model all given.
bool usable_custom_choice(const Json& choice) {
  return string_member(choice, "type") == "custom" && !string_member(choice, "api_base").empty() &&
         !string_member(choice, "api_key").empty() && !string_member(choice, "model").empty();
}

}  // namespace

void AgentLoop::_apply_model_choice(const InboundMessage& msg, const Json& choice) {
  const std::string type = string_member(choice, "type");
  const std::string model = string_member(choice, "model");
  // A cloud choice that names a model wins over the message's own "target_model"; with any other
  // choice, the message's wish is used if it has one.
  if (type == "cloud" && !model.empty()) {
    providers::set_target_model(model);
  } else if (std::string wanted = string_member(msg.metadata, "target_model"); !wanted.empty()) {
    providers::set_target_model(wanted);
  }

  const std::string api_base = string_member(choice, "api_base");
  const std::string api_key = string_member(choice, "api_key");
  if (usable_custom_choice(choice)) {
    Json custom = Json::object();
    custom["api_base"] = api_base;
    custom["api_key"] = api_key;
    custom["model"] = model;
    // A non-null own_provider_ is the sign that the provider was swapped, and _process_message()
    // restores from it. It is set first, so the loop's provider comes back even if building the
    // custom one throws.
    own_provider_ = provider_;
    provider_ = std::make_shared<providers::CompletionProvider>(custom);
    custom_model_override_ = provider_->get_default_model();
    // Also undoes a "target_model" applied above: with a usable custom choice and a message asking
    // for "m", the target is set to "m" and then cleared here.
    providers::set_target_model(std::nullopt);
  }
}

awaitable<std::optional<OutboundMessage>> AgentLoop::_process_message(InboundMessage msg, std::string origin) {
  // Taken before the login check, because these turns read the process's login rather than a token
  // in the metadata.
  if (msg.channel == "system") co_return co_await _process_system_message(std::move(msg));

  // The type is tested before get<bool>(), so metadata such as {"interrupt": "yes"} counts as no
  // interrupt instead of throwing.
  const bool interrupt_flag = msg.metadata.is_object() && msg.metadata.contains("interrupt") &&
                              msg.metadata["interrupt"].is_boolean() && msg.metadata["interrupt"].get<bool>();
  if (msg.content == bus::INTERRUPT_CONTENT || interrupt_flag) {
    log::info("Ignoring interrupt signal from {}:{}", msg.channel, msg.sender_id);
    co_return std::nullopt;
  }

  log::info("Processing message from {}:{}: {}", msg.channel, msg.sender_id, _preview(msg.content, 80));

  std::optional<std::string> token;
  if (msg.metadata.is_object()) {
    if (auto it = msg.metadata.find("auth_token"); it != msg.metadata.end() && it->is_string())
      token = it->get<std::string>();
  }
  // The login guards the maker's cloud: a turn for the user's own API runs without one (the tools
  // that need the cloud then answer their own not-logged-in texts).
  const Json choice = read_model_choice();
  // A token of "" counts as none. A custom choice lacking its key, for example, is not usable and
  // so leads to the prompt as well. Returning here is simple because no per-turn member has been
  // changed yet.
  if ((!token || token->empty()) && !usable_custom_choice(choice)) {
    OutboundMessage prompt;
    prompt.channel = msg.channel;
    prompt.chat_id = msg.chat_id;
    prompt.content = LOGIN_PROMPT;
    co_return prompt;
  }

  // Whatever ends the turn, the next one starts from the loop's own state.
  struct Restore {
    AgentLoop& loop;
    ~Restore() {
      loop.current_session_key_.reset();
      loop.current_task_ = nullptr;
      loop._pending_tools.reset();
      if (loop.own_provider_) loop.provider_ = std::move(loop.own_provider_);
      loop.own_provider_.reset();
      loop.custom_model_override_.reset();
      loop.turn_tool_definitions_.reset();
      loop.turn_context_ = {};
    }
  } restore{*this};

  // Must follow `restore`: if loading the session below throws, the swapped provider still has to
  // be put back.
  _apply_model_choice(msg, choice);

  const std::string key = msg.session_key();
  std::shared_ptr<session::Session> session = co_await sessions_->async_get_or_create(key);
  // From here on the interruptor may cancel this turn's steps. The request flag is cleared next,
  // or a leftover from an earlier interruption would make a caller's cancellation look like a
  // quiet end.
  current_session_key_ = key;
  interrupt_requested_ = false;
  turn_context_.channel = msg.channel;
  turn_context_.chat_id = msg.chat_id;
  turn_context_.session_key = key;
  turn_context_.auth_token = token;
  turn_context_.model = custom_model_override_ ? *custom_model_override_ : model_;
  turn_context_.origin = std::move(origin);

  std::optional<OutboundMessage> reply;
  bool cancelled = false;
  try {
    reply = co_await _process_message_internal(msg, session);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // A batch that lacks results is dropped, so the session is left with complete batches.
    _pending_tools.reset();
    // Only an interruption ends the turn quietly; a caller that cancelled us wants to know.
    if (!interrupt_requested_) throw Cancelled();
    log::info("Task interrupted for session: {}", key);
    co_return std::nullopt;
  }
  co_return reply;
}

// Returns the text alone. A caller that must tell an answer from an error report or the login
// prompt needs process_direct_reply().
awaitable<std::string> AgentLoop::process_direct(std::string content, std::string session_key, std::string channel,
                                                 std::string chat_id, bool auto_generated, std::string origin) {
  DirectReply reply = co_await process_direct_reply(std::move(content), std::move(session_key), std::move(channel),
                                                    std::move(chat_id), auto_generated, std::move(origin));
  co_return std::move(reply.content);
}

awaitable<AgentLoop::DirectReply> AgentLoop::process_direct_reply(std::string content, std::string session_key,
                                                                  std::string channel, std::string chat_id,
                                                                  bool auto_generated, std::string origin) {
  InboundMessage msg;
  msg.channel = std::move(channel);
  msg.sender_id = "user";
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  msg.auto_generated = auto_generated;
  msg.session_key_override = std::move(session_key);
  const std::optional<std::string> token = providers::get_auth_token();
  msg.metadata = Json::object();
  // A missing login becomes JSON null, which _process_message() reads as no token because it
  // accepts strings only.
  msg.metadata["auth_token"] = token ? Json(*token) : Json(nullptr);

  // Not counted as a waiting message, so a direct call queues behind the running turn instead of
  // interrupting it.
  co_await _acquire_turn(false);
  TurnLock lock(this);
  std::optional<OutboundMessage> reply = co_await _process_message(std::move(msg), std::move(origin));
  DirectReply out;
  // An interrupted turn has no reply and gives empty content with both flags false.
  if (reply) {
    // The login prompt is recognised by its text, so this comparison has to come before the
    // content is moved out below. It also counts as an error.
    out.needs_login = reply->content == LOGIN_PROMPT && !reply->is_error;
    out.is_error = reply->is_error || out.needs_login;
    out.content = std::move(reply->content);
  }
  co_return out;
}

awaitable<std::string> AgentLoop::process_direct(std::string content, std::string session_key, std::string channel,
                                                 std::string chat_id, bool auto_generated) {
  co_return co_await process_direct(std::move(content), std::move(session_key), std::move(channel), std::move(chat_id),
                                    auto_generated, std::string());
}

awaitable<AgentLoop::DirectReply> AgentLoop::process_direct_reply(std::string content, std::string session_key,
                                                                  std::string channel, std::string chat_id,
                                                                  bool auto_generated) {
  co_return co_await process_direct_reply(std::move(content), std::move(session_key), std::move(channel),
                                          std::move(chat_id), auto_generated, std::string());
}

awaitable<std::string> AgentLoop::process_direct(std::string content) {
  co_return co_await process_direct(std::move(content), "cli:direct", "cli", "direct", false);
}

// ---------------------------------------------------------------------------------------------
// Small texts

std::string AgentLoop::_with_commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Length of the short first group, or 0 when the digits divide evenly. For 1234567 it is 1, so
  // commas go before indexes 1 and 4, giving 1,234,567; for 100000 it is 0 and the one comma goes
  // before index 3. Adding 3 in the test keeps the unsigned subtraction from wrapping.
  const size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (i + 3 - lead) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string AgentLoop::_truncation_notice(size_t length, size_t limit) {
  return "\n\n⚠️ 结果过大（" + _with_commas(length) + "字符），已截断至" + _with_commas(limit) + "字符";
}

std::string AgentLoop::_preview(std::string_view text, size_t n) {
  if (text::length(text) <= n) return std::string(text);
  // The dots come on top of `n`: a text of 100 characters with n = 80 gives 83.
  return text::prefix(text, n) + "...";
}

bool AgentLoop::_is_context_overflow_error(std::string_view text) { return providers::is_context_overflow(text); }

}  // namespace tavrel::agent
