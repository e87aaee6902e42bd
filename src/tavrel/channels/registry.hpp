#pragma once

// The channels this program knows, in the order they are built and logged. Each channel folder
// provides its row (`<folder>/registration.hpp`); adding a channel is that file plus one line in
// registry.cpp. A row without a factory names a channel that is not part of this build.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/config/schema.hpp"

namespace tavrel::session {
class SessionManager;
}

namespace tavrel::channels {

using ChannelFactory =
    std::function<std::unique_ptr<BaseChannel>(const config::Config&, bus::MessageBus&, session::SessionManager*)>;

struct ChannelRegistration {
  std::string name;   // the bus name ("main" for the desktop)
  std::string label;  // as logged: "Main channel (web)"
  bool (*enabled)(const config::Config&) = nullptr;
  ChannelFactory factory;  // empty: not built into this program
};

const std::vector<ChannelRegistration>& channel_registry();

}  // namespace tavrel::channels
