// The channels' sections of the configuration: their keys, where each sits in the file and which of
// its fields are secrets. Only the section types are named here, so reading or writing the
// configuration (the quick commands do) links none of the channels themselves.

#include <algorithm>
#include <stdexcept>

#include "tavrel/channels/dingtalk/dingtalk_config.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/qq/qq_config.hpp"
#include "tavrel/channels/telegram/telegram_config.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/config/settings.hpp"

namespace tavrel::config {

namespace {

const std::vector<ChannelSectionType>& all_sections() {
  static const std::vector<ChannelSectionType> types = [] {
    std::vector<ChannelSectionType> out = {
        section_type<channels::feishu::FeishuConfig>("feishu", 1, {"app_secret", "encrypt_key", "verification_token"}),
        section_type<channels::dingtalk::DingTalkConfig>("dingtalk", 2, {"client_secret"}),
        section_type<channels::email::EmailConfig>("email", 3, {"imap_password", "smtp_password"}),
        section_type<channels::qq::QQConfig>("qq", 4, {"secret"}),
        section_type<channels::web::WebConfig>("web", 5, {}),
        section_type<channels::weixin::WeixinConfig>("weixin", 6, {"bot_token"}),
        section_type<channels::telegram::TelegramConfig>("telegram", 7, {"token"}),
    };
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file_position < b.file_position; });
    return out;
  }();
  return types;
}

}  // namespace

const std::vector<const ChannelSectionType*>& channel_section_types() {
  static const std::vector<const ChannelSectionType*> types = [] {
    std::vector<const ChannelSectionType*> out;
    for (const auto& type : all_sections()) out.push_back(&type);
    return out;
  }();
  return types;
}

const ChannelSectionType& channel_section_type(const std::type_info& type) {
  for (const auto& t : all_sections())
    if (*t.type == type) return t;
  throw std::logic_error(std::string("no configuration section is listed for ") + type.name());
}

std::vector<std::string> channel_secret_keys() {
  std::vector<std::string> out;
  for (const auto& type : all_sections())
    for (const auto& key : type.secret_keys)
      if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  return out;
}

}  // namespace tavrel::config
