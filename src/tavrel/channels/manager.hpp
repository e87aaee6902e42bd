#pragma once

// Builds the enabled channels from the configuration, starts and stops them, and routes outbound
// messages from the bus to the channel they name.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/registry.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::channels {

// Raised by a channel factory whose implementation cannot be used (not built, platform library missing).
struct ChannelUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChannelStatus {
  bool enabled = true;
  bool running = false;
};

class ChannelManager {
 public:
  // Walks the channel table in order and builds every enabled channel. `factories` replaces the
  // built-in implementations by name (tests).
  ChannelManager(const config::Config& config, bus::MessageBus& bus, session::SessionManager* sessions = nullptr,
                 std::map<std::string, ChannelFactory> factories = {});
  ~ChannelManager();

  awaitable<void> start_all();
  awaitable<void> stop_all();

  BaseChannel* get_channel(const std::string& name) const;
  std::map<std::string, ChannelStatus> get_status() const;
  std::vector<std::string> enabled_channels() const;

 private:
  awaitable<void> _dispatch_outbound();

  const config::Config& config_;
  bus::MessageBus& bus_;
  session::SessionManager* sessions_;
  std::vector<std::pair<std::string, std::unique_ptr<BaseChannel>>> channels_;
  Task<void> dispatcher_;
};

}  // namespace tavrel::channels
