#include "tavrel/channels/weixin/desktop_requests.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"

#include <chrono>
#include <exception>

#include "tavrel/channels/weixin/weixin_channel.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::weixin {
namespace {

using json::Json;

Json error_message(const std::string& message) {
  Json p = Json::object();
  p["type"] = "error";
  p["message"] = message;
  return p;
}

Json with_message(const char* type, const char* message) {
  Json p = Json::object();
  p["type"] = type;
  p["message"] = message;
  return p;
}

// Returns the first name, in list order, that holds a non-empty string. Missing, non-string and
// empty values are skipped, so {"bot_token": "", "token": "abc"} searched for bot_token, botToken,
// token gives "abc". An empty result means none matched.
std::string first_text(const Json& obj, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = obj.find(name);
    if (it != obj.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return {};
}

awaitable<Json> get_qrcode() {
  log::info("[weixin_get_qrcode] Fetching WeChat QR code");
  std::string failure;
  Json reply;
  try {
    const std::string base = config::load_config().channels.get<tavrel::channels::weixin::WeixinConfig>().api_base_url;
    Json code = co_await get_weixin_qrcode(base);
    reply = Json::object();
    reply["type"] = "weixin_qrcode";
    reply["qrcode"] = code["qrcode"];
    reply["qrcode_url"] = code["qrcode_url"];
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("[weixin_get_qrcode] Error: {}", failure);
    co_return error_message("获取二维码失败: " + failure);
  }
  log::info("[weixin_get_qrcode] QR code sent successfully");
  co_return reply;
}

awaitable<Json> check_status(Json data) {
  const Json qr = data.is_object() && data.contains("qrcode") ? data["qrcode"] : Json();
  if (!qr.is_string() || qr.get<std::string>().empty()) co_return error_message("缺少 qrcode 参数");
  const std::string qrcode = qr.get<std::string>();
  log::info("[weixin_check_status] Checking status for qrcode={}...", text::prefix(qrcode, 20));
  std::string failure;
  bool timed_out = false;
  Json answer;
  try {
    const std::string base = config::load_config().channels.get<tavrel::channels::weixin::WeixinConfig>().api_base_url;
    answer = co_await with_timeout(check_weixin_qrcode_status(base, qrcode), std::chrono::seconds(5));
  } catch (const Cancelled&) {
    throw;
  } catch (const TimeoutError&) {
    timed_out = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (timed_out) {
    log::info("[weixin_check_status] Check timeout (treated as waiting)");
    co_return with_message("weixin_waiting", "等待扫码...");
  }
  if (!failure.empty()) {
    log::error("[weixin_check_status] Error: {}", failure);
    co_return error_message("检查状态失败: " + failure);
  }
  const std::string status = first_text(answer, {"status"});
  log::info("[weixin_check_status] Status: {}", status);
  if (status == "confirmed") {
    const std::string token = first_text(answer, {"bot_token", "botToken", "token"});
    const std::string user = first_text(answer, {"ilink_user_id", "ilinkUserId", "user_id"});
    if (token.empty()) {
      std::vector<std::string> keys;
      for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
      log::warning("[weixin_check_status] confirmed but token missing, payload keys={}", text::join(keys, ", "));
      co_return error_message("微信扫码已确认，但未拿到登录令牌，请重试");
    }
    if (!save_weixin_bot_token(token)) co_return error_message("保存 token 失败");
    log::info("[weixin_check_status] WeChat bound successfully for user {}", user);
    Json p = Json::object();
    p["type"] = "weixin_bound";
    p["bot_token"] = token;
    p["ilink_user_id"] = user;
    p["message"] = "微信绑定成功！";
    co_return p;
  }
  if (status == "scaned") {
    log::info("[weixin_check_status] QR code scanned, waiting for confirmation");
    co_return with_message("weixin_scaned", "已扫描，请在手机上确认登录");
  }
  if (status == "expired") {
    log::info("[weixin_check_status] QR code expired");
    co_return with_message("weixin_expired", "二维码已过期，请重新获取");
  }
  co_return with_message("weixin_waiting", "等待扫码...");
}

Json get_status() {
  try {
    const std::string token = config::load_config().channels.get<tavrel::channels::weixin::WeixinConfig>().bot_token;
    log::debug("[weixin_get_status] token present: {}, length: {}", text::py_bool(!token.empty()), token.size());
    Json p = Json::object();
    p["type"] = "weixin_status";
    p["is_bound"] = !token.empty();
    log::info("[weixin_get_status] WeChat binding status: {}", text::py_bool(!token.empty()));
    return p;
  } catch (const std::exception& e) {
    log::error("[weixin_get_status] Error: {}", e.what());
    return error_message(std::string("获取状态失败: ") + e.what());
  }
}

Json unbind() {
  try {
    clear_weixin_bot_token(config::get_config_path());
    log::info("[weixin_unbind] WeChat unbound successfully");
    return with_message("weixin_unbound", "微信已解除绑定");
  } catch (const std::exception& e) {
    log::error("[weixin_unbind] Error: {}", e.what());
    return error_message(std::string("解除绑定失败: ") + e.what());
  }
}

}  // namespace

// Parameters are taken by value so they live in the coroutine frame and the caller's originals
// need not outlast the call. An empty optional means the type is not one handled here, which keeps
// it distinct from an "error" reply.
awaitable<std::optional<Json>> handle_desktop_request(std::string type, Json data) {
  if (type == "weixin_get_qrcode") co_return co_await get_qrcode();
  if (type == "weixin_check_status") co_return co_await check_status(std::move(data));
  if (type == "weixin_get_status") co_return get_status();
  if (type == "weixin_unbind") co_return unbind();
  co_return std::nullopt;
}

}  // namespace tavrel::channels::weixin
