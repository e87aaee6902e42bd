#include "tavrel/channels/web/feishu_requests.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"
#include "tavrel/lark_cli/lark_cli_flows.hpp"

namespace tavrel::channels::web {
using json::Json;
namespace lark_cli = lark_cli;

// Owned through a unique_ptr, so its address stays fixed for the flows that point to it. `bind`
// and `scope` hold the latest flow of their kind.
struct FeishuRequests::State {
  Host host;
  Task<void> bind;
  Task<void> scope;
  // Flows cancelled by a newer request or a cancel request: they unwind on their own and are
  // joined with the rest (they refer to this state until they end).
  std::vector<Task<void>> retired;

  // Cancels a flow without waiting for it and leaves `task` empty for the next one. Finished flows
  // are removed on the way, so repeated bind requests do not make the list grow without end.
  void retire(Task<void>& task) {
    if (!task.valid()) return;
    task.cancel();
    std::erase_if(retired, [](const Task<void>& t) { return t.done(); });
    retired.push_back(std::move(task));
    task = Task<void>();
  }
};

namespace {

// A finished task stays valid until it is replaced, so both tests are needed.
bool running(const Task<void>& task) { return task.valid() && !task.done(); }

Json message_payload(const char* type, std::string message) {
  Json p = Json::object();
  p["type"] = type;
  p["message"] = std::move(message);
  return p;
}

// Python's str() of a list item.
std::string item_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  return json::dumps(v);
}

// The flow reports its progress through host.reply, and its final status sets the bound flag. A
// failure marks the client as unbound and is reported; a cancelled flow ends without a reply of
// its own.
awaitable<void> run_feishu_bind(FeishuRequests::State* st) {
  const FeishuRequests::Host& host = st->host;
  std::string failure;
  try {
    Json status = co_await lark_cli::run_binding_flow(host.reply);
    host.set_bound(status.value("is_bound", false) == true);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("[feishu_bind] Error: {}", failure);
    host.set_bound(false);
    host.reply(message_payload("error", "飞书接入失败: " + failure));
  }
}

// Obtains the extra scopes, then hands the user's earlier request in again for the same client and
// chat. The attempt number goes up by one, so a request that came with 0 returns with 1. The
// parameters are values because the coroutine outlives the request that started it.
awaitable<void> run_feishu_scope_authorization(FeishuRequests::State* st, std::vector<std::string> scopes,
                                               std::string retry_content, int64_t retry_attempt,
                                               std::optional<std::string> auth_token, std::string chat_id) {
  const FeishuRequests::Host& host = st->host;
  Json scope_list = Json::array();
  for (const auto& scope : scopes) scope_list.push_back(scope);
  std::string failure;
  bool authorized = false;
  try {
    Json status = co_await lark_cli::run_scope_authorization_flow(scopes, host.reply);
    host.set_bound(status.value("is_bound", false) == true);
    Json done = message_payload("feishu_scope_authorized", "飞书补授权成功，正在自动重试");
    done["scopes"] = scope_list;
    host.reply(done);
    // Set last, so an exception anywhere above, even from the reply, counts as a failure.
    authorized = true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!authorized) {
    log::error("[feishu_scope_authorization] Error: {}", failure);
    Json failed = message_payload("feishu_scope_auth_failed", "飞书补授权失败: " + failure);
    failed["scopes"] = scope_list;
    host.reply(failed);
    co_return;
  }
  // The retry stands outside the try block, so an error while handing it in is not reported as a
  // failed authorization.
  if (retry_content.empty()) co_return;
  Json metadata = Json::object();
  metadata["client_id"] = host.client_id;
  metadata["auth_token"] = auth_token ? Json(*auth_token) : Json(nullptr);
  metadata["feishu_scope_retry_attempt"] = retry_attempt + 1;
  co_await host.hand_in(host.client_id, chat_id, std::move(retry_content), std::move(metadata));
}

}  // namespace

FeishuRequests::FeishuRequests(Host host) : state_(std::make_unique<State>()) { state_->host = std::move(host); }

FeishuRequests::~FeishuRequests() = default;

// The names must match the branches of handle, which does nothing for a type it does not know.
bool FeishuRequests::is_feishu_request(std::string_view type) {
  return type == "feishu_get_status" || type == "feishu_bind" || type == "feishu_cancel_bind" ||
         type == "feishu_scope_authorize" || type == "feishu_unbind";
}

// Converts as Python's int() does: true gives 1, 3.9 gives 3, -3.9 gives -3 and " 12 " gives 12.
// Null, arrays and objects throw std::invalid_argument.
int64_t FeishuRequests::to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // A larger unsigned value would turn negative in int64_t.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw std::invalid_argument("integer out of range");
    return value.get<int64_t>();
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound lies just below 2^63, about 9.22e18, beyond which the cast would be undefined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw std::invalid_argument("cannot convert float to integer");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string s = text::strip(value.get<std::string>());
    size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    // Refuses an empty text and a lone sign. The largest int64_t has 19 digits, so 18 always fit
    // and stoll cannot overflow.
    if (pos == s.size() || s.size() - pos > 18) throw std::invalid_argument("invalid literal for int(): '" + s + "'");
    for (size_t i = pos; i < s.size(); ++i)
      if (s[i] < '0' || s[i] > '9') throw std::invalid_argument("invalid literal for int(): '" + s + "'");
    return std::stoll(s);
  }
  throw std::invalid_argument("int() argument must be a string or a number, not " + std::string(value.type_name()));
}

awaitable<void> FeishuRequests::handle(std::string type, Json data) {
  State& st = *state_;
  const Host& host = st.host;
  const auto ex = co_await asio::this_coro::executor;

  if (type == "feishu_get_status") {
    std::string failure;
    try {
      Json status = co_await lark_cli::get_binding_status(false);
      host.set_bound(status.value("is_bound", false) == true);
      host.reply(status);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      // A status that cannot be read counts as unbound.
      host.set_bound(false);
      log::error("[feishu_get_status] Error: {}", failure);
      host.reply(message_payload("error", "获取飞书状态失败: " + failure));
    }
  } else if (type == "feishu_bind") {
    log::info("[QRDBG][backend] feishu_bind received: connection_id={}", host.client_id);
    if (running(st.bind)) {
      log::info("[QRDBG][backend] cancelling existing feishu bind task: connection_id={}", host.client_id);
    }
    // The old flow is only cancelled and may still be unwinding when the new one starts, so it is
    // moved aside before st.bind is assigned.
    st.retire(st.bind);
    host.reply(message_payload("feishu_progress", "正在生成扫码窗口..."));
    st.bind = Task<void>::spawn(ex, run_feishu_bind(&st));
    log::info("[QRDBG][backend] created feishu bind task: connection_id={}", host.client_id);
  } else if (type == "feishu_cancel_bind") {
    log::info("[QRDBG][backend] feishu_cancel_bind received: connection_id={}", host.client_id);
    // With no bind running this does nothing, and the client still gets its confirmation.
    st.retire(st.bind);
    host.reply(message_payload("feishu_bind_cancelled", "已取消飞书接入"));
  } else if (type == "feishu_scope_authorize") {
    auto scopes_it = data.find("scopes");
    auto content_it = data.find("retry_content");
    auto attempt_it = data.find("retry_attempt");
    const Json scopes = scopes_it != data.end() ? *scopes_it : Json::array();
    std::string retry_content;
    // A missing or null content leaves the text empty, which means that nothing is retried after
    // the authorization.
    if (content_it != data.end() && !content_it->is_null()) retry_content = item_text(*content_it);
    // A value to_int refuses leaves handle as an exception, before a flow is started.
    const int64_t retry_attempt = attempt_it != data.end() ? to_int(*attempt_it) : 0;
    if (!scopes.is_array() || scopes.empty()) {
      host.reply(message_payload("feishu_scope_auth_failed", "缺少补授权 scopes"));
      co_return;
    }
    // The running flow keeps its own scopes and retry text; those of this request are dropped.
    if (running(st.scope)) {
      host.reply(message_payload("feishu_progress", "飞书补授权正在进行中"));
      co_return;
    }
    std::vector<std::string> texts;
    for (const Json& s : scopes) texts.push_back(item_text(s));
    // The auth token is read now, so the retry uses the one valid at the time of the request.
    st.scope = Task<void>::spawn(ex, run_feishu_scope_authorization(&st, std::move(texts), std::move(retry_content),
                                                                    retry_attempt, host.auth_token(), host.chat_id));
  } else if (type == "feishu_unbind") {
    std::string failure;
    try {
      Json answer = co_await lark_cli::unbind();
      host.set_bound(false);
      host.reply(answer);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Unlike a failed status request, this leaves the bound flag as it was.
    if (!failure.empty()) {
      log::error("[feishu_unbind] Error: {}", failure);
      host.reply(message_payload("error", "解除飞书绑定失败: " + failure));
    }
  }
}

// Waits for the two current flows and those retired earlier, all against the same deadline. One
// that overruns it is logged, and the wait moves on to the next.
awaitable<void> FeishuRequests::cancel_and_join(Clock::time_point deadline) {
  State& st = *state_;
  st.retire(st.bind);
  st.retire(st.scope);
  for (auto& task : st.retired) {
    if (!co_await task.wait_until(deadline)) log::warning("A Feishu flow did not end in time after its window closed");
  }
  st.retired.clear();
}

}  // namespace tavrel::channels::web
