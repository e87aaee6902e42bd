#include "tavrel/channels/registry.hpp"

#include "tavrel/channels/dingtalk/registration.hpp"
#include "tavrel/channels/feishu/registration.hpp"
#include "tavrel/channels/qq/registration.hpp"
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
      feishu::registration(),
      dingtalk::registration(),
      not_built("email", "Email channel", [](const config::Config& c) { return c.channels.email.enabled; }),
      weixin::registration(),
      qq::registration(),
      web::registration(),
  };
  return rows;
}

}  // namespace tavrel::channels
