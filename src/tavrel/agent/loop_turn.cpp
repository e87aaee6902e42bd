// The turn of a user message: model calls, the tool batches between them, and what the session
// keeps of them.

#include <atomic>
#include <ctime>
#include <exception>

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"

namespace tavrel::agent {

using bus::InboundMessage;
using bus::OutboundMessage;
using providers::LLMResponse;

namespace {

// Argument names that say what a call touches; shown first so previews and loop detection see them.
constexpr std::string_view kLeadingArgs[] = {"image", "path", "command", "url", "action",
                                             "query", "chat_id", "file", "channel"};

// A missing value and one made of whitespace count the same, so " \n" is blank.
bool is_blank(const std::optional<std::string>& s) { return !s || text::strip(*s).empty(); }

json::DumpOptions utf8() {
  json::DumpOptions o;
  o.ensure_ascii = false;
  return o;
}

// Uses localtime_r, which fills a local struct instead of the static buffer shared by callers of
// localtime. The text is 19 characters long, well within the buffer.
std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// This text takes the place of the tool's result, so the model reads it as the answer to its
// repeated call.
std::string repeat_warning(const std::string& name) {
  return "⚠️ 检测到重复调用：你已经连续3次使用 " + name +
         " 执行完全相同的操作。这说明当前方法可能无效，请换一种方式、换一个工具、或调整参数来完成任务。"
         "如果确实需要重试，请等待片刻后再试。";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pure helpers

std::string AgentLoop::_display_args(const Json& arguments) {
  // Gives equal arguments equal text whatever order the model wrote them in, which loop detection
  // depends on. {"b":1,"path":"x","a":2} comes out as path, a, b. Only top-level names are
  // reordered, and a value that is not an object is dumped unchanged.
  if (!arguments.is_object()) return json::dumps(arguments, utf8());
  std::vector<std::string> leading, rest;
  for (const auto& [name, value] : arguments.items()) {
    bool lead = false;
    for (auto l : kLeadingArgs) lead = lead || name == l;
    (lead ? leading : rest).push_back(name);
  }
  // Python orders text by code point; byte order of UTF-8 is the same order.
  std::sort(leading.begin(), leading.end());
  std::sort(rest.begin(), rest.end());
  Json ordered = Json::object();
  for (const auto& n : leading) ordered[n] = arguments[n];
  for (const auto& n : rest) ordered[n] = arguments[n];
  return json::dumps(ordered, utf8());
}

// Builds the assistant record in one or two forms. The first has oversized file or code arguments
// cut and is the one to persist; the second keeps them whole and exists only if something was cut.
// Callers take an empty second form to mean that the first is already complete.
std::pair<Json, std::optional<Json>> AgentLoop::_build_assistant_msg_data(const LLMResponse& response) {
  Json persisted = Json::object();
  persisted["role"] = "assistant";
  persisted["content"] = response.content.value_or("");
  persisted["timestamp"] = time::now_iso();

  Json stored_calls = Json::array();
  Json full_calls = Json::array();
  bool any_cut = false;
  for (const auto& call : response.tool_calls) {
    // Both forms of a call go through this lambda, so they differ in the arguments alone. The
    // arguments are stored as JSON text, not as a nested object.
    auto form = [&](const Json& args) {
      Json fn = Json::object();
      fn["name"] = call.name;
      fn["arguments"] = json::dumps(args, utf8());
      Json c = Json::object();
      c["id"] = call.id;
      c["type"] = "function";
      c["function"] = std::move(fn);
      return c;
    };
    full_calls.push_back(form(call.arguments));
    // Just these two tools have an argument that may be cut. Calls to other tools are stored in
    // full whatever their size.
    const char* large = call.name == "write_file" ? "content" : call.name == "run_python" ? "code" : nullptr;
    if (large && call.arguments.is_object()) {
      auto it = call.arguments.find(large);
      if (it != call.arguments.end() && it->is_string()) {
        const std::string& value = it->get_ref<const std::string&>();
        const size_t length = text::length(value);
        // A value of exactly the limit is kept whole. A longer one keeps its beginning, followed
        // by a notice with the original length.
        if (length > LARGE_ARGUMENT_CHARS) {
          // Cuts a copy. The response still holds the full argument, which is what the tool will
          // be run with.
          Json cut = call.arguments;
          cut[large] = text::prefix(value, LARGE_ARGUMENT_CHARS) + "...（已截断，原文" + _with_commas(length) + "字符）";
          stored_calls.push_back(form(cut));
          any_cut = true;
          // Skips the push at the end of the loop body, so both arrays hold one entry per call, in
          // the same order.
          continue;
        }
      }
    }
    stored_calls.push_back(full_calls.back());
  }
  persisted["tool_calls"] = stored_calls;

  std::optional<Json> rich;
  if (any_cut) {
    // Copied once role, content and timestamp are in place, so the two forms share them. After
    // that just the calls are replaced.
    rich = persisted;
    (*rich)["tool_calls"] = std::move(full_calls);
  }
  // The full form has already been copied at this point, so the reasoning has to be added to each
  // form separately.
  if (response.reasoning_content && !response.reasoning_content->empty()) {
    persisted["reasoning_content"] = *response.reasoning_content;
    if (rich) (*rich)["reasoning_content"] = *response.reasoning_content;
  }
  return {std::move(persisted), std::move(rich)};
}

// Accepts a list or a string holding a JSON list, and gives back either a list with at least one
// entry or nothing, so callers need no check for emptiness. Malformed text is logged and treated
// as no attachments; it does not fail the turn.
std::optional<Json> AgentLoop::_parse_attachment_list(const Json& value, std::string_view kind) {
  if (value.is_array()) return value.empty() ? std::nullopt : std::optional<Json>(value);
  if (!value.is_string()) return std::nullopt;
  const std::string& raw = value.get_ref<const std::string&>();
  std::string error;
  // Leaves its reason for refusing in `error`. A second attempt overwrites it, so the log shows
  // why the repaired text failed.
  auto as_list = [&](std::string_view candidate) -> std::optional<Json> {
    try {
      Json parsed = json::parse(candidate);
      if (parsed.is_array()) return parsed;
      error = "not a JSON list";
    } catch (const std::exception& e) {
      error = e.what();
    }
    return std::nullopt;
  };
  std::optional<Json> list = as_list(raw);
  if (!list) {
    // Models write Windows paths with single backslashes inside JSON text; double the ones that
    // start no valid escape and try again.
    static const Regex lone_backslash(R"re((?<!\\)\\(?!["\\/bfnrtu]))re");
    // For example ["C:\docs\a.png"] fails at first because \d and \a are not JSON escapes. With
    // both backslashes doubled it parses to the intended path. The text as written is tried first,
    // so input that is already valid is not altered.
    list = as_list(lone_backslash.sub(raw, R"(\\\\)"));
  }
  if (!list) {
    log::info("Failed to parse {} JSON: {}, error: {}", kind, raw, error);
    return std::nullopt;
  }
  if (list->empty()) return std::nullopt;
  return list;
}

// Replaces whatever batch was pending before. The records are moved in, so the caller must have
// finished reading them.
void AgentLoop::_await_tool_batch(std::pair<Json, std::optional<Json>> records, const LLMResponse& response) {
  PendingTools pending;
  pending.assistant_msg = std::move(records.first);
  pending.assistant_msg_rich = std::move(records.second);
  for (const auto& call : response.tool_calls) pending.expected_ids.insert(call.id);
  // Counted apart from the ids, because two calls that share an id make one entry in
  // `expected_ids` but still bring two results.
  pending.expected_calls = response.tool_calls.size();
  _pending_tools = std::move(pending);
  log::info("Prepared {} tool calls, waiting for completion before saving", response.tool_calls.size());
}

// Adds to the stored record the attachments that the model sent through its message tool, so that
// the session shows what was delivered with the text.
std::pair<Json, std::optional<Json>> AgentLoop::_assistant_records(const LLMResponse& response) {
  auto records = _build_assistant_msg_data(response);
  for (const auto& call : response.tool_calls) {
    if (call.name != "message") continue;
    // The search ends at the first message call even when its arguments are unusable; a later one
    // is not looked at.
    if (!call.arguments.is_object()) break;
    // Maps argument names to record keys: images are stored under "media", files keep their name.
    const struct {
      const char* arg;
      const char* key;
      const char* kind;
      const char* label;
    } kinds[] = {{"images", "media", "images", "media"}, {"files", "files", "files", "files"}};
    for (const auto& k : kinds) {
      auto it = call.arguments.find(k.arg);
      if (it == call.arguments.end() || it->is_null()) continue;
      // An empty string is not valid JSON, so without this check a model that fills in unused
      // arguments with "" would cause a parse failure in the log each time.
      if ((it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_array() && it->empty())) continue;
      if (auto list = _parse_attachment_list(*it, k.kind)) {
        records.first[k.key] = *list;
        log::info("Extracted {} from message tool: {}", k.label, json::dumps(*list, utf8()));
      }
    }
    break;  // only the first message call
  }
  return records;
}

// Works on its own copy and returns it, which keeps the reminder out of the caller's list and out
// of the session. The text is appended to the last message, whatever its role, and a list whose
// last content is not a string comes back unchanged.
Json AgentLoop::_inject_request_time_metadata(Json messages) {
  if (!messages.is_array() || messages.empty()) return messages;
  Json& last = messages.back();
  if (!last.is_object() || !last.contains("content") || !last["content"].is_string()) return messages;
  last["content"] = last["content"].get<std::string>() + "\n\n<system-reminder>\n[Current time: " + local_time_text() +
                    "]\nThis is transient request metadata added by the system. It is not part of the original "
                    "message content, tool output, or stored conversation history.\n</system-reminder>";
  return messages;
}

// Looks in the output of run_python for signs that permission scopes are missing. The names come
// back in the order found, without repeats; an empty result means there is nothing to ask the user
// for.
std::vector<std::string> AgentLoop::_extract_feishu_required_scopes(std::string_view tool_name,
                                                                    std::string_view result) {
  std::vector<std::string> scopes;
  if (tool_name != "run_python" || result.empty()) return scopes;
  // A plain text search for one of three markers comes first, so ordinary output is dismissed
  // before any pattern runs over it.
  if (!text::contains(result, "auth login --scope") && !text::contains(result, "insufficient_scope") &&
      !text::contains(result, "权限"))
    return scopes;
  auto add = [&](std::string_view s) {
    // A candidate without a colon is not taken for a scope.
    if (s.empty() || s.find(':') == std::string_view::npos) return;
    for (const auto& have : scopes)
      if (have == s) return;
    scopes.emplace_back(s);
  };
  static const Regex flag_patterns[] = {Regex(R"re(--scope\s+"([^"]+)")re"),
                                        Regex(R"re(--scope\s+'([^']+)')re"), Regex(R"re(--scope\s+([^\s]+))re")};
  // One flag may carry several scopes: "auth login --scope a:read,b:write" yields a:read and
  // b:write.
  static const Regex separators(R"([\s,]+)");
  for (const auto& pattern : flag_patterns)
    for (const auto& captured : pattern.findall(result))
      for (const auto& piece : separators.split(captured)) add(piece);
  static const Regex explicit_scope(R"(([a-zA-Z0-9_.-]+:[a-zA-Z0-9_.:-]+))");
  for (const auto& s : explicit_scope.findall(result)) add(s);
  return scopes;
}

// ---------------------------------------------------------------------------------------------
// Turn pieces

ContextBuilder::Prepared AgentLoop::_prepare_turn_request(const InboundMessage& msg,
                                                         const session::Session& session) const {
  ContextBuilder::BuildArgs args;
  args.current_message = msg.content;
  if (!msg.media.empty()) args.media = msg.media;
  args.channel = msg.channel;
  args.chat_id = msg.chat_id;
  args.session = &session;
  args.include_current_message = false;
  return context_.prepare(args, session);
}

AgentLoop::ModelRequest AgentLoop::_finish_request(Json messages) {
  AgentLoop::ModelRequest r;
  r.messages = AgentLoop::_inject_request_time_metadata(std::move(messages));
  r.size = r.messages.size();
  const size_t from = r.size > 5 ? r.size - 5 : 0;
  for (size_t i = from; i < r.size; ++i) r.log_tail.push_back(r.messages[i]);
  return r;
}

awaitable<AgentLoop::ModelRequest> AgentLoop::_build_request(ContextBuilder::Prepared prepared) {
  auto job = [prepared = std::move(prepared)]() mutable {
    // Moved out so that what is left of it is freed here, on the worker.
    ContextBuilder::Prepared parts = std::move(prepared);
    return _finish_request(ContextBuilder::assemble(std::move(parts)));
  };
  ModelRequest request = co_await worker_pool().run(std::move(job));
  co_return request;
}

awaitable<AgentLoop::ModelRequest> AgentLoop::_build_turn_request(const InboundMessage& msg,
                                                                  const session::Session& session) {
  ContextBuilder::Prepared prepared = _prepare_turn_request(msg, session);
  ModelRequest request = co_await _build_request(std::move(prepared));
  co_return request;
}

awaitable<AgentLoop::ModelRequest> AgentLoop::_extend_request(std::shared_ptr<const Json> base, Json added) {
  auto job = [base = std::move(base), added = std::move(added)]() mutable {
    std::shared_ptr<const Json> list = std::move(base);
    Json more = std::move(added);
    Json messages = *list;
    for (Json& m : more) messages.push_back(std::move(m));
    return _finish_request(std::move(messages));
  };
  ModelRequest request = co_await worker_pool().run(std::move(job));
  co_return request;
}

// Publishes the text of one model call as numbered deltas. Leading white space waits for the text
// after it, so an answer that is only white space (an empty answer, tool calls alone) sends none.
struct AgentLoop::TextStream {
  bus::MessageBus* bus = nullptr;
  std::string channel;
  std::string chat_id;
  std::string id;
  int64_t next = 0;
  std::string held;
  bool sent = false;  // a delta went out: the frame that ends the stream names it

  void text(std::string_view piece) {
    std::string out;
    if (next == 0) {
      held.append(piece);
      if (text::strip(held).empty()) return;
      out = std::move(held);
      held.clear();
    } else {
      out.assign(piece);
    }
    bus::ToolProgressEvent event;
    event.channel = channel;
    event.chat_id = chat_id;
    event.status = bus::TEXT_DELTA_STATUS;
    event.content = std::move(out);
    event.stream_id = id;
    event.index = next++;
    sent = true;
    bus->post_progress(std::move(event));
  }
  // A retried call: its text starts again from delta 0.
  void restart() {
    next = 0;
    held.clear();
  }
};

std::shared_ptr<AgentLoop::TextStream> AgentLoop::_open_text_stream(const InboundMessage& msg) {
  // Only the main channel's windows and the terminal show text as it comes (bot channels send one
  // message per reply); scheduled turns and announcements send their answers their own way.
  if (!bus_.wants_deltas() || (msg.channel != "main" && msg.channel != "cli") || msg.auto_generated) return nullptr;
  static std::atomic<uint64_t> streams{0};
  auto s = std::make_shared<TextStream>();
  s->bus = &bus_;
  s->channel = msg.channel;
  s->chat_id = msg.chat_id;
  s->id = "stream_" + std::to_string(++streams);
  return s;
}

providers::ChatOptions AgentLoop::_chat_options() const {
  providers::ChatOptions o;
  o.tools = turn_tool_definitions_ ? *turn_tool_definitions_ : tools_.get_definitions();
  o.model = custom_model_override_ ? *custom_model_override_ : model_;
  o.max_tokens = max_tokens_;
  o.temperature = temperature_;
  if (text_stream_) {
    o.on_text = [stream = text_stream_](std::string_view piece) { stream->text(piece); };
    o.on_text_restart = [stream = text_stream_] { stream->restart(); };
  }
  return o;
}

awaitable<void> AgentLoop::_publish_progress(const InboundMessage& msg, std::string tool_name, std::string status,
                                             std::string content) {
  bus::ToolProgressEvent event;
  event.channel = msg.channel;
  event.chat_id = msg.chat_id;
  event.tool_name = std::move(tool_name);
  event.status = std::move(status);
  event.content = std::move(content);
  co_await bus_.publish_progress(std::move(event));
}

awaitable<void> AgentLoop::_collect_tool_result(std::shared_ptr<session::Session> session, std::string call_id,
                                                std::string name, std::string result) {
  const std::string timestamp = time::now_iso();
  const size_t length = text::length(result);
  Json rich = Json::object();
  rich["role"] = "tool";
  rich["tool_call_id"] = call_id;
  rich["name"] = name;
  rich["content"] = length > session::Session::RICH_TOOL_RESULT_CHARS
                        ? text::prefix(result, session::Session::RICH_TOOL_RESULT_CHARS) +
                              _truncation_notice(length, session::Session::RICH_TOOL_RESULT_CHARS)
                        : result;
  rich["timestamp"] = timestamp;
  Json persisted = Json::object();
  persisted["role"] = "tool";
  persisted["tool_call_id"] = call_id;
  persisted["name"] = name;
  persisted["content"] = _preview(result, PERSISTED_TOOL_RESULT_CHARS);
  persisted["timestamp"] = timestamp;

  if (!_pending_tools) co_return;  // an error response's calls are never run, so never collected
  PendingTools& pending = *_pending_tools;
  pending.received_ids.insert(call_id);
  pending.results.emplace_back(std::move(persisted), std::move(rich));
  log::info("Collected tool result: {} ({}/{} completed)", name, pending.results.size(), pending.expected_calls);

  // Complete when every call has its result (counted per call, so a model that repeats an id still
  // gets its batch stored).
  if (pending.results.size() < pending.expected_calls) co_return;
  session->append_message(pending.assistant_msg, pending.assistant_msg_rich ? *pending.assistant_msg_rich : Json());
  for (const auto& [stored, full] : pending.results) session->append_message(stored, full);
  session->updated_at = time::SysClock::now();
  const size_t n = pending.results.size();
  _pending_tools.reset();
  co_await sessions_->async_save(session);
  log::info("Saved assistant and {} tool results to session", n);
}

awaitable<void> AgentLoop::_run_tool_batch(const InboundMessage& msg, std::shared_ptr<session::Session> session,
                                           const LLMResponse& response, Json& messages) {
  // (No structured bindings here: g++ 12 mishandles them in coroutine frames.)
  std::pair<Json, std::optional<Json>> records = _assistant_records(response);
  ContextBuilder::add_assistant_message(messages, response.content.value_or(""),
                                        records.second ? (*records.second)["tool_calls"] : records.first["tool_calls"],
                                        response.reasoning_content);

  if (!response.is_error) {
    _await_tool_batch(std::move(records), response);
  } else {
    _pending_tools.reset();
    log::info("Skipping tool calls for error message");
  }

  if (!is_blank(response.content)) {
    bus::ToolProgressEvent thinking;
    thinking.channel = msg.channel;
    thinking.chat_id = msg.chat_id;
    thinking.tool_name = "thinking";
    thinking.status = "progress";
    thinking.content = *response.content;
    if (text_stream_ && text_stream_->sent) thinking.stream_id = text_stream_->id;  // it completes that text
    co_await bus_.publish_progress(std::move(thinking));
  }

  if (response.is_error) {
    log::info("Skipping tool execution for error message");
    co_return;
  }

  int64_t retry_attempt = 0;
  if (msg.metadata.is_object()) {
    if (auto it = msg.metadata.find("feishu_scope_retry_attempt"); it != msg.metadata.end() && it->is_number())
      retry_attempt = json::to_int(*it).value_or(0);
  }

  for (const auto& call : response.tool_calls) {
    const std::string args_str = _display_args(call.arguments);
    log::info("Tool call: {}({})", call.name, text::prefix(args_str, 200));

    const std::string signature = call.name + ":" + text::prefix(args_str, 200);
    recent_tool_calls_.push_back(signature);
    const size_t n = recent_tool_calls_.size();
    const bool repeated = n >= REPEAT_CALL_LIMIT && recent_tool_calls_[n - 1] == recent_tool_calls_[n - 2] &&
                          recent_tool_calls_[n - 2] == recent_tool_calls_[n - 3];
    if (repeated) log::warning("[Loop Detection] {}", signature);

    co_await _publish_progress(msg, call.name, "start", "正在执行: " + call.name + "(" + _preview(args_str, 100) + ")");

    std::string result;
    if (repeated) {
      result = repeat_warning(call.name);
      co_await _publish_progress(msg, call.name, "complete", "⚠️ 重复调用检测");
    } else {
      std::optional<std::string> failure;
      bool cancelled = false;
      bool denied = false;
      std::string reason;
      try {
        permissions::PermissionDecision decision =
            co_await _run_current_task(_check_permission(call.name, call.arguments, msg.channel, msg.chat_id));
        if (!decision.allowed) {
          denied = true;
          reason = decision.reason;
        } else {
          result = co_await _run_current_task(_execute_tool(call.name, call.arguments, turn_context_));
        }
      } catch (const Cancelled&) {
        cancelled = true;
      } catch (const std::exception& e) {
        failure = e.what();
      } catch (...) {
        failure = "unknown error";
      }
      if (cancelled) {
        log::info("Tool execution cancelled by interruptor");
        throw Cancelled();
      }
      if (failure) {
        log::error("Tool execution error: {}", *failure);
        co_await _publish_progress(msg, call.name, "complete", "❌ 执行失败: " + text::prefix(*failure, 100));
        throw std::runtime_error(*failure);
      }
      if (denied) {
        log::info("Permission denied for {}: {}", call.name, reason);
        co_await _publish_progress(msg, call.name, "complete", "🔒 权限不足: " + reason);
        result = "权限被拒绝: " + reason + "。请请求用户授权后重试。";
      } else {
        co_await _publish_progress(msg, call.name, "complete", "✅ 执行完成: " + _preview(result, 100));
      }
    }

    const size_t length = text::length(result);
    if (length > MAX_TOOL_RESULT_CHARS) {
      result = text::prefix(result, MAX_TOOL_RESULT_CHARS) + _truncation_notice(length, MAX_TOOL_RESULT_CHARS);
      log::info("Tool result truncated: {} from {} to {} chars", call.name, _with_commas(length),
                _with_commas(MAX_TOOL_RESULT_CHARS));
    }

    std::vector<std::string> scopes = _extract_feishu_required_scopes(call.name, result);
    if (!scopes.empty() && retry_attempt < 1) {
      Json data = Json::object();
      data["required_scopes"] = scopes;
      data["retry_content"] = msg.content;
      data["retry_attempt"] = retry_attempt;
      co_await _publish_event(msg.channel, msg.chat_id, "feishu_scope_required", std::move(data));
    }

    ContextBuilder::add_tool_result(messages, call.id, call.name, result);
    co_await _collect_tool_result(session, call.id, call.name, result);
  }
}

awaitable<std::optional<OutboundMessage>> AgentLoop::_process_message_internal(const InboundMessage& msg,
                                                                               std::shared_ptr<session::Session> session) {
  turn_tool_definitions_ = tools_.get_definitions();

  Json user = Json::object();
  user["role"] = "user";
  user["content"] = msg.content;
  user["timestamp"] = time::now_iso();
  if (msg.auto_generated) user["auto_generated"] = true;
  if (!msg.media.empty()) user["media"] = msg.media;
  session->append_message(user);
  session->updated_at = time::SysClock::now();
  // The first request is built from the session as it is now: while the save is written, a member
  // agent of another window may add to the same session.
  std::optional<ContextBuilder::Prepared> first_request = _prepare_turn_request(msg, *session);
  co_await sessions_->async_save(session);

  int64_t iteration = 0;
  std::optional<std::string> final_content;
  bool empty_retry_available = true;
  recent_tool_calls_.clear();
  std::optional<LLMResponse> last;
  // The turn's own list beyond the request it sent (the request itself went to the provider).
  size_t request_size = 0;
  Json messages = Json::array();
  // No stream outlives its turn (a later system turn must not write into it).
  struct StreamReset {
    std::shared_ptr<TextStream>& stream;
    ~StreamReset() { stream.reset(); }
  } stream_reset{text_stream_};

  while (max_iterations_ == 0 || iteration < max_iterations_) {
    ++iteration;
    ModelRequest request;
    if (first_request) {
      ContextBuilder::Prepared prepared = std::move(*first_request);
      first_request.reset();
      request = co_await _build_request(std::move(prepared));
    } else {
      request = co_await _build_turn_request(msg, *session);
    }
    request_size = request.size;
    messages = Json::array();
    log::info("[Iteration {}] Loaded {} messages from session, using {} for LLM context", iteration,
              session->messages.size(), request.size - 1);
    log::info("[Iteration {}] Sending {} messages to LLM", iteration, request.size);

    text_stream_ = _open_text_stream(msg);
    LLMResponse response = co_await _chat_with_overflow_recovery(msg, session, std::move(request), iteration);

    bool compressed = false;
    auto total = response.usage.find("total_tokens");
    if (total != response.usage.end() && total->second > session::Session::TOKEN_COMPRESSION_THRESHOLD) {
      if (session->should_run_threshold_compression()) {
        log::warning("[Token Compression] Total tokens {} > {}, triggering compression for session {}", total->second,
                     session::Session::TOKEN_COMPRESSION_THRESHOLD, session->key);
        if (co_await _run_session_compression(msg, session, 1, false, "threshold")) {
          session->start_compression_cooldown();
          compressed = true;
        }
      } else {
        const std::string stage = session->advance_threshold_cooldown_stage();
        const char* what = stage == "reduce_half" ? "reduced rich tail by half"
                           : stage == "clear"     ? "cleared rich tail"
                                                  : "letting rich tail grow";
        log::warning("[Token Compression] Total tokens {} > {}, compression is cooling down ({} rounds left), {}",
                     total->second, session::Session::TOKEN_COMPRESSION_THRESHOLD,
                     session->compression_cooldown_remaining(), what);
      }
    }
    if (!compressed) session->advance_compression_cooldown();

    const size_t content_length = response.content ? text::length(*response.content) : 0;
    if (total != response.usage.end()) {
      log::info("LLM returned: has_tool_calls={}, content_length={}, tokens={}", response.has_tool_calls(),
                content_length, total->second);
    } else {
      log::info("LLM returned: has_tool_calls={}, content_length={}", response.has_tool_calls(), content_length);
    }
    if (response.has_tool_calls()) {
      log::info("  Tool calls count: {}", response.tool_calls.size());
      for (const auto& call : response.tool_calls)
        log::info("    - {}: {}", call.name, text::prefix(json::dumps(call.arguments), 100));
    }

    last = response;
    if (response.has_tool_calls()) {
      co_await _run_tool_batch(msg, session, response, messages);
      continue;
    }
    final_content = response.content;
    if (is_blank(final_content) && empty_retry_available) {
      log::warning("[Empty Response] LLM returned empty content with no tool calls, retrying once");
      empty_retry_available = false;
      continue;
    }
    break;
  }

  const std::string answer = is_blank(final_content) ? std::string() : *final_content;
  log::info("Agent loop completed after {} iterations", iteration);
  log::info("Final session message count: {}", session->messages.size());
  log::info("Messages for next LLM call: {}", request_size + messages.size());

  const bool is_error = last && last->is_error;
  if (!is_error) {
    Json record = Json::object();
    record["role"] = "assistant";
    record["content"] = answer;
    record["timestamp"] = time::now_iso();
    session->append_message(record);
  }
  log::info("Response to {}:{}: {}", msg.channel, msg.sender_id, _preview(answer, 120));
  session->updated_at = time::SysClock::now();
  co_await sessions_->async_save(session);

  OutboundMessage out;
  out.channel = msg.channel;
  out.chat_id = msg.chat_id;
  out.content = answer;
  out.metadata = msg.metadata;
  out.is_error = is_error;
  // The answer replaces the text streamed for it.
  if (last && !last->has_tool_calls() && text_stream_ && text_stream_->sent) out.stream_id = text_stream_->id;
  co_return out;
}

}  // namespace tavrel::agent
