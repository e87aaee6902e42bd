#include "tavrel/channels/qq/registration.hpp"

#include "tavrel/channels/credential_check.hpp"
#include "tavrel/channels/qq/qq_channel.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"

namespace tavrel::channels::qq {

namespace {

std::vector<std::string> missing(const QQConfig& c) {
  return missing_keys({{"app_id", &c.app_id}, {"secret", &c.secret}});
}

awaitable<CheckResult> check(const config::Config& cfg) {
  const QQConfig& c = cfg.channels.get<QQConfig>();
  if (auto keys = missing(c); !keys.empty()) co_return missing_credentials("qq", keys);
  json::Json body = json::Json::object();
  body["appId"] = c.app_id;
  body["clientSecret"] = c.secret;
  const CheckAnswer answer = co_await check_post(config::settings().qq_token_url, std::move(body));
  if (!answer.failure.empty()) co_return unreachable("QQ", answer.failure);
  if (!json::member_text(answer.body, "access_token").empty())
    co_return CheckResult{true, "QQ accepted appId and secret", ""};
  if (answer.status < 500 && answer.body.is_object())
    co_return CheckResult{false, "QQ refused appId and secret: " + json::member_text(answer.body, "message"),
                          "copy the AppID and AppSecret from the QQ bot console into channels.qq (appId, secret)"};
  co_return unreachable("QQ", "HTTP " + std::to_string(answer.status));
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<QQConfig>("qq", "QQ channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<QQChannel>(c.channels.get<QQConfig>(), bus));
  };
  row.status = [](const config::Config& cfg) {
    const QQConfig& c = cfg.channels.get<QQConfig>();
    StatusRow s{"QQ", c.enabled, true, c.app_id.empty() ? "not configured" : "app_id: " + value_head(c.app_id)};
    if (auto keys = missing(c); c.enabled && !keys.empty()) {
      s.unable("not configured: set " + file_keys(keys));
    }
    return s;
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::qq
