/*
 * Fills in the registry row through which configuration switches the channel on. The channel is
 * built only when the factory is called, and the caller then owns it.
 */
#include "tavrel/channels/web/registration.hpp"

#include "tavrel/channels/web/web_channel.hpp"

namespace tavrel::channels::web {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "main";
  row.label = "Main channel (web)";
  row.enabled = [](const config::Config& c) { return c.channels.web.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager* sessions) {
    return std::unique_ptr<BaseChannel>(std::make_unique<WebChannel>(c.channels.web, bus, sessions));
  };
  return row;
}

}  // namespace tavrel::channels::web
