#include "tavrel/channels/telegram/registration.hpp"

#include "tavrel/channels/credential_check.hpp"
#include "tavrel/channels/telegram/telegram_channel.hpp"
#include "tavrel/channels/telegram/telegram_config.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::telegram {

namespace {

// The part of a token before ":" is the bot's public id; the rest is the secret.
std::string bot_id(const std::string& token) {
  const std::size_t colon = token.find(':');
  return colon == std::string::npos ? std::string() : token.substr(0, colon);
}

awaitable<CheckResult> check(const config::Config& cfg) {
  const TelegramConfig& c = cfg.channels.get<TelegramConfig>();
  if (c.token.empty()) co_return missing_credentials("telegram", {"token"});
  const std::string base = text::rstrip(c.api_base.empty() ? std::string("https://api.telegram.org") : c.api_base, "/");
  const CheckAnswer answer = co_await check_post(base + "/bot" + c.token + "/getMe", json::Json::object());
  if (!answer.failure.empty()) co_return unreachable("Telegram", text::replace_all(answer.failure, c.token, "***"));
  if (json::member(answer.body, "ok") == true)
    co_return CheckResult{true, "Telegram accepted the token (bot @" +
                                    json::member_text(json::member(answer.body, "result"), "username") + ")",
                          ""};
  if (answer.status == 401 || answer.status == 404)
    co_return CheckResult{false, "Telegram refused the token: " + json::member_text(answer.body, "description"),
                          "copy the token @BotFather gave into channels.telegram.token"};
  co_return unreachable("Telegram", "HTTP " + std::to_string(answer.status));
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<TelegramConfig>("telegram", "Telegram channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<TelegramChannel>(c.channels.get<TelegramConfig>(), bus));
  };
  row.status = [](const config::Config& cfg) {
    const TelegramConfig& c = cfg.channels.get<TelegramConfig>();
    const std::string id = bot_id(c.token);
    StatusRow s{"Telegram", c.enabled, true,
                c.token.empty() ? "not configured" : (id.empty() ? "token set" : "bot id: " + id)};
    if (c.enabled && c.token.empty()) s.unable("not configured: set token");
    return s;
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::telegram
