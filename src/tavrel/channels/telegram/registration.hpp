#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::telegram {

// The Telegram channel's row in the channel registry ("telegram").
ChannelRegistration registration();

}  // namespace tavrel::channels::telegram
