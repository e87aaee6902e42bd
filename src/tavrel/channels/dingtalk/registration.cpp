/*
 * Ties the DingTalk channel to the channel registry: how to build it, how to show its status and
 * how to test its credentials. registration() fills one row; its status and its check both rely on
 * missing(), so they agree on what counts as configured. The status callback reads only the
 * configuration, while check() makes a real token request.
 */
#include "tavrel/channels/dingtalk/registration.hpp"

#include "tavrel/channels/credential_check.hpp"
#include "tavrel/channels/dingtalk/dingtalk_channel.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::dingtalk {

namespace {

std::vector<std::string> missing(const DingTalkConfig& c) {
  return missing_keys({{"client_id", &c.client_id}, {"client_secret", &c.client_secret}});
}

// Asks for an access token with the configured pair and drops it; obtaining one is the proof.
// Missing keys are reported first, without any request.
awaitable<CheckResult> check(const config::Config& cfg) {
  const DingTalkConfig& c = cfg.channels.get<DingTalkConfig>();
  if (auto keys = missing(c); !keys.empty()) co_return missing_credentials("dingtalk", keys);
  json::Json body = json::Json::object();
  body["appKey"] = c.client_id;
  body["appSecret"] = c.client_secret;
  const CheckAnswer answer = co_await check_post(text::rstrip(config::settings().dingtalk_api_base, "/") + "/v1.0/oauth2/accessToken",
                                 std::move(body));
  // A transport failure is handled before the status is looked at, because there may be no HTTP
  // answer to judge.
  if (!answer.failure.empty()) co_return unreachable("DingTalk", answer.failure);
  // Status 200 alone isn't enough; the answer must also carry a token.
  if (answer.status == 200 && !json::member_text(answer.body, "accessToken").empty())
    co_return CheckResult{true, "DingTalk accepted clientId and clientSecret", ""};
  if (answer.status == 400 || answer.status == 401 || answer.status == 403)
    co_return CheckResult{false,
                          "DingTalk refused clientId and clientSecret (HTTP " + std::to_string(answer.status) + "): " +
                              json::member_text(answer.body, "code"),
                          "copy the Client ID (AppKey) and Client Secret (AppSecret) of the robot's application from "
                          "the DingTalk developer console into channels.dingtalk"};
  // Whatever neither confirms nor refutes the credentials ends here, such as a 500 or a 200
  // without a token.
  co_return unreachable("DingTalk", "HTTP " + std::to_string(answer.status));
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<DingTalkConfig>("dingtalk", "DingTalk channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<DingTalkChannel>(c.channels.get<DingTalkConfig>(), bus));
  };
  row.status = [](const config::Config& cfg) {
    const DingTalkConfig& c = cfg.channels.get<DingTalkConfig>();
    StatusRow s{"DingTalk", c.enabled, true,
                c.client_id.empty() ? "not configured" : "client_id: " + value_head(c.client_id)};
    // Missing keys matter only for an enabled channel; a disabled one keeps its plain row.
    if (auto keys = missing(c); c.enabled && !keys.empty()) {
      s.unable("not configured: set " + file_keys(keys));
    }
    return s;
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::dingtalk
