#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::weixin {

// The WeChat channel's row in the channel registry ("weixin").
ChannelRegistration registration();

}  // namespace tavrel::channels::weixin
