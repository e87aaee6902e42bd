/*
 * Builds the registry row for the channel: one callback reads its enabled flag from the
 * configuration, the other constructs it from its configuration section and the message bus.
 */
#include "tavrel/channels/weixin/registration.hpp"

#include "tavrel/channels/weixin/weixin_channel.hpp"

namespace tavrel::channels::weixin {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "weixin";
  row.label = "Weixin channel";
  row.enabled = [](const config::Config& c) { return c.channels.weixin.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<WeixinChannel>(c.channels.weixin, bus));
  };
  return row;
}

}  // namespace tavrel::channels::weixin
