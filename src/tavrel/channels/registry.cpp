#include "tavrel/channels/registry.hpp"

#include "tavrel/channels/email/registration.hpp"
#include "tavrel/channels/web/registration.hpp"
#include "tavrel/channels/weixin/registration.hpp"

namespace tavrel::channels {
namespace {

// A channel whose folder does not exist yet: listed so that enabling it is reported.
ChannelRegistration not_built(std::string name, std::string label, bool (*enabled)(const config::Config&)) {
  return ChannelRegistration{std::move(name), std::move(label), enabled, {}};
}

}  // namespace

const std::vector<ChannelRegistration>& channel_registry() {
  static const std::vector<ChannelRegistration> rows = {
      not_built("feishu", "Feishu channel", [](const config::Config& c) { return c.channels.feishu.enabled; }),
      not_built("dingtalk", "DingTalk channel", [](const config::Config& c) { return c.channels.dingtalk.enabled; }),
      email::registration(),
      weixin::registration(),
      not_built("qq", "QQ channel", [](const config::Config& c) { return c.channels.qq.enabled; }),
      web::registration(),
  };
  return rows;
}

}  // namespace tavrel::channels
