#include "tavrel/channels/weixin/registration.hpp"

#include "tavrel/channels/weixin/weixin_channel.hpp"

namespace tavrel::channels::weixin {

namespace {

// Presence only: every ilink call that proves the token (the long poll) would take the messages
// that the running gateway is waiting for.
awaitable<CheckResult> check(const config::Config& cfg) {
  const WeixinConfig& c = cfg.channels.get<WeixinConfig>();
  if (c.bot_token.empty())
    co_return CheckResult{false, "not logged in (botToken is empty): the channel waits for a login",
                          "log in with WeChat from the chat page or the desktop application (scan its QR code)",
                          true};
  co_return CheckResult{true, "logged in (botToken is set)", ""};
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<WeixinConfig>("weixin", "Weixin channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<WeixinChannel>(c.channels.get<WeixinConfig>(), bus));
  };
  row.status = [](const config::Config& cfg) {
    const WeixinConfig& c = cfg.channels.get<WeixinConfig>();
    // Without a token the channel waits for the QR login: that is its normal first state.
    return StatusRow{"WeChat", c.enabled, true, c.bot_token.empty() ? "not logged in" : "logged in"};
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::weixin
