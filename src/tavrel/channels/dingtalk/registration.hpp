#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::dingtalk {

// The DingTalk channel's row in the channel registry ("dingtalk").
ChannelRegistration registration();

}  // namespace tavrel::channels::dingtalk
