#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::email {

// The e-mail channel's row in the channel registry ("email").
ChannelRegistration registration();

}  // namespace tavrel::channels::email
