/*
 * Builds the registry row for the e-mail channel: a check that reads the enabled flag from the
 * config, and a factory that gives the channel its own `email` directory and ignores the session
 * manager.
 */
#include "tavrel/channels/email/registration.hpp"

#include "tavrel/channels/email/email_channel.hpp"
#include "tavrel/utils/paths.hpp"

namespace tavrel::channels::email {

ChannelRegistration registration() {
  ChannelRegistration row;
  row.name = "email";
  row.label = "Email channel";
  row.enabled = [](const config::Config& c) { return c.channels.email.enabled; };
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(
        std::make_unique<EmailChannel>(c.channels.email, bus, utils::get_data_path() / "email"));
  };
  return row;
}

}  // namespace tavrel::channels::email
