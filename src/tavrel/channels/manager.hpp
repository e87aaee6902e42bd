#pragma once

// Builds the enabled channels from the configuration, starts and stops them, and routes outbound
// messages from the bus to the channel they name. The dispatcher never waits on a channel: each
// channel has a bounded queue of its own and one task that delivers from it in bus order, so a
// channel whose peer is slow delays only its own messages.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/registry.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/async_queue.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"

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

  // Messages a channel may have waiting for delivery; more are dropped with a warning.
  static constexpr std::size_t kOutboundBacklog = 1000;

  awaitable<void> start_all();
  awaitable<void> stop_all();

  BaseChannel* get_channel(const std::string& name) const;
  std::map<std::string, ChannelStatus> get_status() const;
  std::vector<std::string> enabled_channels() const;
  // The channels whose start failed in the last start_all (a main channel that cannot listen), with
  // the reason, in table order.
  std::vector<std::pair<std::string, std::string>> failed_channels() const;

 private:
  struct Route {
    BaseChannel* channel;
    AsyncQueue<bus::OutboundMessage> backlog{kOutboundBacklog};
  };

  awaitable<void> _dispatch_outbound();
  awaitable<void> _deliver(std::string name, Route& route);

  const config::Config& config_;
  bus::MessageBus& bus_;
  session::SessionManager* sessions_;
  std::vector<std::pair<std::string, std::unique_ptr<BaseChannel>>> channels_;
  std::map<std::string, std::unique_ptr<Route>> routes_;
  std::map<std::string, std::string> start_failures_;
  // The dispatcher and the delivery tasks, from start_all to stop_all.
  std::optional<TaskGroup> tasks_;
};

}  // namespace tavrel::channels
