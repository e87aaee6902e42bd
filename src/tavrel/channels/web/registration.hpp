#pragma once

#include "tavrel/channels/registry.hpp"

namespace tavrel::channels::web {

// The desktop channel's row in the channel registry ("main").
ChannelRegistration registration();

}  // namespace tavrel::channels::web
