// Model calls that survive a conversation grown too long for the model, the compression runner that
// tells the desktop application what it is doing, and the turn that answers a finished sub-agent.

#include <exception>

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::agent {

using bus::InboundMessage;
using bus::OutboundMessage;
using providers::LLMResponse;

namespace {

// Thrown when the model still reports an overflow after the third recovery stage. A compression
// that fails throws its own last error instead.
constexpr const char* OVERFLOW_PERSISTS =
    "Context still exceeds the model limit after reducing rich history and compressing the session.";

std::string last_messages_for_log(const Json& messages) {
  Json tail = Json::array();
  if (messages.is_array()) {
    // Guards the unsigned subtraction: 8 messages start at index 3, while 3 messages start at 0
    // rather than wrapping. Anything but an array is logged as an empty list.
    const size_t from = messages.size() > 5 ? messages.size() - 5 : 0;
    for (size_t i = from; i < messages.size(); ++i) tail.push_back(messages[i]);
  }
  json::DumpOptions o;
  o.indent = 2;
  o.ensure_ascii = false;
  return json::dumps(tail, o);
}

}  // namespace

// The message has no content; consumers find the kind and its data in the metadata. Channel and
// chat id are references, so the caller must keep them alive until the await ends.
awaitable<void> AgentLoop::_publish_event(const std::string& channel, const std::string& chat_id, std::string type,
                                          Json event_data) {
  OutboundMessage out;
  out.channel = channel;
  out.chat_id = chat_id;
  out.metadata = Json::object();
  out.metadata["type"] = std::move(type);
  out.metadata["event_data"] = std::move(event_data);
  co_await bus_.publish_outbound(std::move(out));
}

// Takes its strings by value, because the coroutine may run on after the retry callback that
// started it has returned.
awaitable<void> AgentLoop::on_rate_limit_retry(std::string channel, std::string chat_id, int attempt, int max_retries,
                                               std::string reason, std::string error_detail) {
  Json data = Json::object();
  data["attempt"] = attempt;
  data["max_retries"] = max_retries;
  data["reason"] = std::move(reason);
  data["error_detail"] = std::move(error_detail);
  co_await _publish_event(channel, chat_id, "rate_limit_retry", std::move(data));
}

awaitable<LLMResponse> AgentLoop::_chat_with_overflow_recovery(const InboundMessage& msg,
                                                              std::shared_ptr<session::Session> session,
                                                              ModelRequest request, int64_t iteration) {
  // Kept across the rounds of the loop, so a reduction already tried is not repeated. The stages
  // go from 0 to 3, which allows four model calls at most: the first and one after each recovery.
  int stage = 0;
  while (true) {
    // Built anew for each round, since the options are moved into the call below.
    providers::ChatOptions options = _chat_options();
    options.max_retries = MAX_LLM_RETRIES;
    // Copies the channel and chat id instead of referring to `msg`, so the callback stands on its
    // own inside the provider's call.
    options.on_retry = [this, channel = msg.channel, chat_id = msg.chat_id](int attempt, int max_retries,
                                                                           std::string reason, std::string detail) {
      return on_rate_limit_retry(channel, chat_id, attempt, max_retries, std::move(reason), std::move(detail));
    };

    bool cancelled = false;
    bool overflow = false;
    std::exception_ptr error;
    std::string error_text;
    try {
      // The messages are moved away here. That is why the failure log below uses the request's
      // separate tail, and why a retry needs a whole new request.
      co_return co_await _run_current_task(_call_model(provider_, std::move(request.messages), std::move(options)));
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (const providers::ContextOverflowError& e) {
      // The handlers just record what happened. Recovery has to be awaited, and co_await cannot be
      // used inside a handler.
      error = std::current_exception();
      error_text = e.what();
      overflow = true;
    } catch (const std::exception& e) {
      error = std::current_exception();
      error_text = e.what();
      // A provider may report the overflow as an ordinary exception, so its text is examined too.
      overflow = _is_context_overflow_error(error_text);
    } catch (...) {
      error = std::current_exception();
      error_text = "unknown error";
    }
    if (cancelled) {
      log::info("LLM call cancelled by interruptor");
      throw Cancelled();
    }
    if (!overflow) {
      log::error("LLM API call failed: {}", error_text);
      log::error("Messages sent to LLM: {}", last_messages_for_log(request.log_tail));
      // Rethrows the stored exception itself, so callers see the original type and not just its
      // text.
      std::rethrow_exception(error);
    }

    auto recovered = co_await _recover_from_context_overflow(msg, session, stage, iteration);
    // Taken over before the result is examined, so the next overflow continues from the stage
    // reached and not from the one this round began with.
    stage = recovered.second;
    if (!recovered.first) {
      log::error("[Iteration {}] Context overflow persists after all recovery steps", iteration);
      throw std::runtime_error(OVERFLOW_PERSISTS);
    }
    request = std::move(*recovered.first);
  }
}

// Tries the next reduction in order of severity and returns the rebuilt request with the stage
// reached, or no request once all are used up. A step that reports no change falls through to the
// next without another model call. For example, at stage 0, if halving changes nothing but
// clearing does, the result carries stage 2, and a further overflow goes straight to compression.
awaitable<std::pair<std::optional<AgentLoop::ModelRequest>, int>> AgentLoop::_recover_from_context_overflow(
    const InboundMessage& msg, std::shared_ptr<session::Session> session, int recovery_stage, int64_t iteration) {
  int stage = recovery_stage;
  while (stage < 3) {
    if (stage == 0) {
      // The stage advances before the attempt, so the loop moves on even when the step has nothing
      // to reduce.
      stage = 1;
      if (session->reduce_recent_rich_messages_half()) {
        log::warning("[Iteration {}] Context overflow detected, reduced rich tail by half and retrying", iteration);
        // Built from the session again, because the reduction was made there and the failed
        // request's messages are gone.
        ModelRequest rebuilt = co_await _build_turn_request(msg, *session);
        log::info("[Iteration {}] Rebuilt messages after rich-tail reduction: {} messages", iteration, rebuilt.size);
        co_return std::make_pair(std::optional<ModelRequest>(std::move(rebuilt)), stage);
      }
    } else if (stage == 1) {
      stage = 2;
      if (session->clear_recent_rich_messages()) {
        log::warning("[Iteration {}] Context overflow detected, cleared rich tail and retrying", iteration);
        ModelRequest rebuilt = co_await _build_turn_request(msg, *session);
        log::info("[Iteration {}] Rebuilt messages after clearing rich tail: {} messages", iteration, rebuilt.size);
        co_return std::make_pair(std::optional<ModelRequest>(std::move(rebuilt)), stage);
      }
    } else {
      stage = 3;
      log::warning("[Iteration {}] Context overflow detected after rich-tail reduction, compressing session", iteration);
      // Three attempts, with hard failure: if all fail, the compression's last error leaves
      // through here and ends the model call.
      if (co_await _run_session_compression(msg, session, 3, true, "overflow")) {
        ModelRequest rebuilt = co_await _build_turn_request(msg, *session);
        log::info("[Iteration {}] Rebuilt messages after overflow compression: {} messages", iteration,
                  rebuilt.size);
        co_return std::make_pair(std::optional<ModelRequest>(std::move(rebuilt)), stage);
      }
    }
  }
  co_return std::make_pair(std::optional<ModelRequest>(), stage);
}

awaitable<bool> AgentLoop::_run_session_compression(const InboundMessage& msg,
                                                    std::shared_ptr<session::Session> session, int max_attempts,
                                                    bool fail_hard, std::string reason) {
  // Makes a fresh object at each call, since every event moves its data away.
  auto event_data = [&] {
    Json data = Json::object();
    data["session_key"] = session->key;
    data["reason"] = reason;
    return data;
  };
  try {
    // Events are a courtesy to whoever shows progress: a failure to publish one is logged and the
    // compression goes on.
    co_await _publish_event(msg.channel, msg.chat_id, "compression_started", event_data());
  } catch (const std::exception& e) {
    log::warning("[Session Compression] Failed to send start event: {}", e.what());
  }

  // The provider of this turn (a custom one included) stays alive for the whole run.
  std::shared_ptr<providers::LLMProvider> provider = provider_;
  std::exception_ptr last_error;
  std::string last_text;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    // Success is handled after the try block, so a completed event that cannot be sent is not
    // mistaken for a failed attempt and does not compress the session a second time.
    bool ok = false;
    try {
      co_await session->compress_session(workspace_, provider.get());
      ok = true;
    } catch (const Cancelled&) {
      // Cancellation is passed on at once instead of being counted as a failed attempt and
      // retried.
      throw;
    } catch (const std::exception& e) {
      last_error = std::current_exception();
      last_text = e.what();
      log::warning("[Session Compression] Attempt {}/{} failed for session {} (reason={}): {}", attempt, max_attempts,
                   session->key, reason, last_text);
    }
    if (ok) {
      log::info("[Session Compression] Completed for session {} (reason={}, attempt={}/{})", session->key, reason,
                attempt, max_attempts);
      try {
        co_await _publish_event(msg.channel, msg.chat_id, "compression_completed", event_data());
      } catch (const std::exception& e) {
        log::warning("[Session Compression] Failed to send complete event: {}", e.what());
      }
      co_return true;
    }
  }

  Json failed = event_data();
  // No error is stored when max_attempts is below 1 and the loop did not run; the event then says
  // "unknown error" and the method returns false even with fail_hard.
  failed["error"] = last_error ? last_text : std::string("unknown error");
  try {
    co_await _publish_event(msg.channel, msg.chat_id, "compression_failed", std::move(failed));
  } catch (const std::exception& e) {
    log::warning("[Session Compression] Failed to send failed event: {}", e.what());
  }
  if (fail_hard && last_error) std::rethrow_exception(last_error);
  co_return false;
}

awaitable<std::optional<OutboundMessage>> AgentLoop::_process_system_message(InboundMessage msg) {
  log::info("Processing system message from {}", msg.sender_id);

  std::string origin_channel = "cli";
  std::string origin_chat_id = msg.chat_id;
  // The chat id carries the conversation to answer as "channel:chat", split at the first colon:
  // "web:12:34" gives channel "web" and chat "12:34". Without a colon the channel stays "cli", so
  // "direct" leads to the session "cli:direct".
  if (auto colon = msg.chat_id.find(':'); colon != std::string::npos) {
    origin_channel = msg.chat_id.substr(0, colon);
    origin_chat_id = msg.chat_id.substr(colon + 1);
  }
  const std::string key = origin_channel + ":" + origin_chat_id;
  // current_session_key_ is deliberately not set here or later in this method: the interruptor
  // requires it before it cancels a step.
  std::shared_ptr<session::Session> session = co_await sessions_->async_get_or_create(key);
  // The announcement's tools act for the origin conversation, with the process's login.
  turn_context_.channel = origin_channel;
  turn_context_.chat_id = origin_chat_id;
  turn_context_.session_key = key;
  turn_context_.auth_token = providers::get_auth_token();
  turn_context_.model = custom_model_override_ ? *custom_model_override_ : model_;
  turn_context_.origin = "system:" + msg.sender_id;

  ContextBuilder::BuildArgs args;
  args.current_message = msg.content;
  args.channel = origin_channel;
  args.chat_id = origin_chat_id;
  args.session = session.get();
  // Prepared before the message is appended to the session below. The other way round, the
  // announcement would reach the model twice, once in the history and once as the current message.
  ContextBuilder::Prepared prepared = context_.prepare(args, *session);

  Json user = Json::object();
  user["role"] = "user";
  // The stored text names the sender, so later turns can tell the announcement from words of the
  // user. In this turn the model gets the bare content as its current message.
  user["content"] = "[System: " + msg.sender_id + "] " + msg.content;
  user["timestamp"] = time::now_iso();
  user["auto_generated"] = true;
  session->append_message(user);
  session->updated_at = time::SysClock::now();
  // Saved before the model is asked, so the announcement stays in the conversation even if the
  // turn fails later.
  co_await sessions_->async_save(session);

  // _process_message() hands system messages over before its own Restore exists, so the step, the
  // batch and the tool context are cleared here.
  struct Restore {
    AgentLoop& loop;
    ~Restore() {
      loop.current_task_ = nullptr;
      loop._pending_tools.reset();
      loop.turn_context_ = {};
    }
  } restore{*this};

  // The conversation as it was before this turn, made on a worker and freed on one; the turn's own
  // messages follow it in `messages`.
  struct Base {
    std::shared_ptr<const Json> list;
    ~Base() {
      if (list) release_on_worker(std::move(list));
    }
  } base;
  {
    auto job = [prepared = std::move(prepared)]() mutable {
      ContextBuilder::Prepared parts = std::move(prepared);
      return std::make_shared<const Json>(ContextBuilder::assemble(std::move(parts)));
    };
    base.list = co_await worker_pool().run(std::move(job));
  }
  // Holds just what this turn adds. Each request is the unchanging base list followed by these
  // messages, so the base is assembled once however many rounds follow.
  Json messages = Json::array();

  std::optional<std::string> final_content;
  int64_t iteration = 0;
  // A limit of 0 means no limit, and a negative one skips the loop entirely. With a limit of 2,
  // tools requested by the second response still run, but no third call is made and the fallback
  // text becomes the answer.
  while (max_iterations_ == 0 || iteration < max_iterations_) {
    ++iteration;
    LLMResponse response;
    bool cancelled = false;
    try {
      ModelRequest request = co_await _extend_request(base.list, messages);
      // Calls the model without the overflow recovery used by _chat_with_overflow_recovery():
      // errors other than cancellation leave this method as they are.
      response = co_await _run_current_task(_call_model(provider_, std::move(request.messages), _chat_options()));
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (cancelled) {
      // Nothing but the caller cancels these turns: the interruptor leaves them alone.
      log::info("System message LLM call cancelled");
      throw Cancelled();
    }

    if (!response.has_tool_calls()) {
      final_content = response.content;
      break;
    }

    // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
    std::pair<Json, std::optional<Json>> records = _assistant_records(response);
    // The model is shown the full arguments when the persisted record had some cut. This has to
    // come before the records are moved into the pending batch below.
    ContextBuilder::add_assistant_message(
        messages, response.content.value_or(""),
        records.second ? (*records.second)["tool_calls"] : records.first["tool_calls"], response.reasoning_content);
    _await_tool_batch(std::move(records), response);

    json::DumpOptions utf8;
    utf8.ensure_ascii = false;
    for (const auto& call : response.tool_calls) {
      log::info("Tool call: {}({})", call.name, text::prefix(json::dumps(call.arguments, utf8), 200));
      std::string result;
      bool tool_cancelled = false;
      try {
        // The check is a cancellable step of its own, and it is made for the origin conversation
        // rather than for the "system" channel the message came on.
        permissions::PermissionDecision decision = co_await _run_current_task(
            _check_permission(call.name, call.arguments, origin_channel, origin_chat_id));
        if (!decision.allowed) {
          log::info("Permission denied for {}: {}", call.name, decision.reason);
          // A refusal becomes the call's result instead of an error, so the model can react to it
          // and the batch still gets a result for every call.
          result = "权限被拒绝: " + decision.reason + "。请请求用户授权后重试。";
        } else {
          result = co_await _run_current_task(_execute_tool(call.name, call.arguments, turn_context_));
        }
      } catch (const Cancelled&) {
        tool_cancelled = true;
      }
      if (tool_cancelled) {
        log::info("System message tool execution cancelled");
        // Leaves the batch incomplete; Restore discards it, and the session keeps the announcement
        // and the batches completed before.
        throw Cancelled();
      }
      ContextBuilder::add_tool_result(messages, call.id, call.name, result);
      // Awaited call by call, in the order of the response. The batch reaches the session when its
      // last result is added.
      co_await _collect_tool_result(session, call.id, call.name, result);
    }
  }

  // Used when the iteration limit ended the loop, and also when the last response had no content
  // at all. An empty string counts as content and is sent as it is.
  const std::string answer = final_content ? *final_content : std::string("Background task completed.");
  Json record = Json::object();
  record["role"] = "assistant";
  record["content"] = answer;
  record["timestamp"] = time::now_iso();
  session->append_message(record);
  session->updated_at = time::SysClock::now();
  co_await sessions_->async_save(session);

  // Addressed to the conversation taken from the chat id, since the message's own channel is
  // "system".
  OutboundMessage out;
  out.channel = origin_channel;
  out.chat_id = origin_chat_id;
  out.content = answer;
  co_return out;
}

}  // namespace tavrel::agent
