#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::qq {

// The QQ channel's row in the channel registry ("qq").
ChannelRegistration registration();

}  // namespace tavrel::channels::qq
