/*
 * Describes the QQ channel to the registry: a switch read from the configuration and a factory
 * that builds the channel from its section and the bus, without the session manager.
 */
#include "tavrel/channels/qq/registration.hpp"

#include "tavrel/channels/qq/qq_channel.hpp"

namespace tavrel::channels::qq {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "qq";
  row.label = "QQ channel";
  row.enabled = [](const config::Config& c) { return c.channels.qq.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(std::make_unique<QQChannel>(c.channels.qq, bus));
  };
  return row;
}

}  // namespace tavrel::channels::qq
