/*
 * Builds the registry row that tells whether Feishu is enabled in the configuration and creates
 * its FeishuChannel, which takes no session manager.
 */
#include "tavrel/channels/feishu/registration.hpp"

#include "tavrel/channels/feishu/feishu_channel.hpp"

namespace tavrel::channels::feishu {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "feishu";
  row.label = "Feishu channel";
  row.enabled = [](const config::Config& c) { return c.channels.feishu.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<FeishuChannel>(c.channels.feishu, bus));
  };
  return row;
}

}  // namespace tavrel::channels::feishu
