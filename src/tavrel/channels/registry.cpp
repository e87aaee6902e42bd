#include "tavrel/channels/registry.hpp"

#include "tavrel/channels/dingtalk/registration.hpp"
#include "tavrel/channels/email/registration.hpp"
#include "tavrel/channels/feishu/registration.hpp"
#include "tavrel/channels/qq/registration.hpp"
#include "tavrel/channels/telegram/registration.hpp"
#include "tavrel/channels/web/registration.hpp"
#include "tavrel/channels/weixin/registration.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels {

const std::vector<ChannelRegistration>& channel_registry() {
  static const std::vector<ChannelRegistration> rows = {
      feishu::registration(), dingtalk::registration(), email::registration(),
      weixin::registration(), qq::registration(),       web::registration(),
      telegram::registration(),
  };
  return rows;
}

const ChannelRegistration* find_registration(const std::string& name) {
  for (const auto& row : channel_registry())
    if (row.name == name) return &row;
  return nullptr;
}

std::string file_keys(const std::vector<std::string>& snake_keys) {
  std::string out;
  for (size_t i = 0; i < snake_keys.size(); ++i) {
    if (i > 0) out += i + 1 == snake_keys.size() ? " and " : ", ";
    out += config::snake_to_camel(snake_keys[i]);
  }
  return out;
}

std::vector<std::string> missing_keys(const std::vector<std::pair<const char*, const std::string*>>& required) {
  std::vector<std::string> out;
  for (const auto& [name, value] : required)
    if (value->empty()) out.emplace_back(name);
  return out;
}

std::string value_head(const std::string& value) { return text::prefix(value, 10) + "..."; }

}  // namespace tavrel::channels
