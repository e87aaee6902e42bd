/*
 * Builds the registry row for the DingTalk channel: one callback reads the enabled flag from a
 * config, the other creates the channel on the given bus and ignores the session manager.
 */
#include "tavrel/channels/dingtalk/registration.hpp"

#include "tavrel/channels/dingtalk/dingtalk_channel.hpp"

namespace tavrel::channels::dingtalk {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "dingtalk";
  row.label = "DingTalk channel";
  row.enabled = [](const config::Config& c) { return c.channels.dingtalk.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<DingTalkChannel>(c.channels.dingtalk, bus));
  };
  return row;
}

}  // namespace tavrel::channels::dingtalk
