#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::feishu {

// The Feishu channel's row in the channel registry ("feishu").
ChannelRegistration registration();

}  // namespace tavrel::channels::feishu
