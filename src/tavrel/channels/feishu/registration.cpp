#include "tavrel/channels/feishu/registration.hpp"

#include "tavrel/channels/credential_check.hpp"
#include "tavrel/channels/feishu/feishu_channel.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::feishu {

namespace {

std::vector<std::string> missing(const FeishuConfig& c) {
  return missing_keys({{"app_id", &c.app_id}, {"app_secret", &c.app_secret}});
}

awaitable<CheckResult> check(const config::Config& cfg) {
  const FeishuConfig& c = cfg.channels.get<FeishuConfig>();
  if (auto keys = missing(c); !keys.empty()) co_return missing_credentials("feishu", keys);
  json::Json body = json::Json::object();
  body["app_id"] = c.app_id;
  body["app_secret"] = c.app_secret;
  const CheckAnswer answer = co_await check_post(
        text::rstrip(config::settings().feishu_base_url, "/") + "/open-apis/auth/v3/tenant_access_token/internal",
        std::move(body));
  if (!answer.failure.empty()) co_return unreachable("Feishu", answer.failure);
  const auto code = json::to_int(json::member(answer.body, "code"));
  if (answer.status == 200 && code == 0 && !json::member_text(answer.body, "tenant_access_token").empty())
    co_return CheckResult{true, "Feishu accepted appId and appSecret", ""};
  if (answer.status == 200 && code)
    co_return CheckResult{false,
                          "Feishu refused appId and appSecret: code=" + std::to_string(*code) + ", msg=" +
                              json::member_text(answer.body, "msg"),
                          "copy the App ID and App Secret from the Feishu developer console into channels.feishu"};
  co_return unreachable("Feishu", "HTTP " + std::to_string(answer.status));
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<FeishuConfig>("feishu", "Feishu channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<FeishuChannel>(c.channels.get<FeishuConfig>(), bus));
  };
  row.status = [](const config::Config& cfg) {
    const FeishuConfig& c = cfg.channels.get<FeishuConfig>();
    StatusRow s{"Feishu", c.enabled, true, c.app_id.empty() ? "not configured" : "app_id: " + value_head(c.app_id)};
    if (auto keys = missing(c); c.enabled && !keys.empty()) {
      s.unable("not configured: set " + file_keys(keys));
    }
    return s;
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::feishu
