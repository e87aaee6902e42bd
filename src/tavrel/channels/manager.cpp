#include "tavrel/channels/manager.hpp"

#include "tavrel/channels/registry.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::channels {

ChannelManager::ChannelManager(const config::Config& config, bus::MessageBus& bus, session::SessionManager* sessions,
                               std::map<std::string, ChannelFactory> factories)
    : config_(config), bus_(bus), sessions_(sessions) {
  for (const ChannelRegistration& row : channel_registry()) {
    if (!row.enabled(config_)) continue;
    std::unique_ptr<BaseChannel> channel;
    try {
      auto it = factories.find(row.name);
      // A factory passed in by the caller wins over the registry's own, and also serves a row that
      // has none.
      if (it != factories.end()) {
        channel = it->second(config_, bus_, sessions_);
      } else if (row.factory) {
        channel = row.factory(config_, bus_, sessions_);
      } else {
        throw ChannelUnavailable("the " + row.name + " channel is not part of this build");
      }
    } catch (const ChannelUnavailable& e) {
      log::warning("{} not available: {}", row.label, e.what());
      continue;
    }
    channels_.emplace_back(row.name, std::move(channel));
    log::info("{} enabled", row.label);
  }
}

ChannelManager::~ChannelManager() = default;

// The manager keeps ownership of the returned channel; an unknown or disabled name gives null.
BaseChannel* ChannelManager::get_channel(const std::string& name) const {
  for (const auto& [n, channel] : channels_)
    if (n == name) return channel.get();
  return nullptr;
}

std::map<std::string, ChannelStatus> ChannelManager::get_status() const {
  std::map<std::string, ChannelStatus> out;
  // The first member is true for every entry, since channels_ holds only enabled channels.
  for (const auto& [n, channel] : channels_) out[n] = ChannelStatus{true, channel->is_running()};
  return out;
}

std::vector<std::string> ChannelManager::enabled_channels() const {
  std::vector<std::string> names;
  for (const auto& entry : channels_) names.push_back(entry.first);
  return names;
}

std::vector<std::pair<std::string, std::string>> ChannelManager::failed_channels() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : channels_)
    if (auto it = start_failures_.find(entry.first); it != start_failures_.end()) out.emplace_back(*it);
  return out;
}

awaitable<void> ChannelManager::start_all() {
  start_failures_.clear();
  if (channels_.empty()) {
    log::warning("No channels enabled");
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "channel manager");
  for (auto& [name, channel] : channels_) {
    auto& route = routes_[name];
    route = std::make_unique<Route>();
    route->channel = channel.get();
    tasks_->spawn(_deliver(name, *route), "outbound delivery to " + name);
  }
  tasks_->spawn(_dispatch_outbound(), "outbound dispatcher");
  std::vector<Task<void>> starts;
  for (auto& [name, channel] : channels_) {
    log::info("Starting {} channel...", name);
    starts.push_back(Task<void>::spawn(
        ex, [](BaseChannel& ch, std::string n, std::map<std::string, std::string>& failures) -> awaitable<void> {
          try {
            co_await ch.start();
          } catch (const Cancelled&) {
            throw;
          } catch (const std::exception& e) {
            log::error("Failed to start channel {}: {}", n, e.what());
            failures[n] = e.what();
          }
        }(*channel, name, start_failures_)));
  }
  for (auto& t : starts) {
    try {
      co_await t.wait();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
    }
  }
}

awaitable<void> ChannelManager::_dispatch_outbound() {
  log::info("Outbound dispatcher started");
  for (;;) {
    // An empty result means that the second passed without a message, and the loop simply asks
    // again.
    auto msg = co_await bus_.consume_outbound_for(std::chrono::seconds(1));
    if (!msg) continue;
    auto it = routes_.find(msg->channel);
    if (it == routes_.end()) {
      log::warning("Unknown channel: {}", msg->channel);
      continue;
    }
    // Copied first because the message is moved away before the warning needs the name.
    const std::string name = msg->channel;
    // Does not wait for space: with a full backlog the new message is lost, but the dispatcher
    // stays free for the other channels.
    if (!it->second->backlog.try_push(std::move(*msg)))
      log::warning("Outbound backlog of channel {} is full ({} messages); message dropped", name, kOutboundBacklog);
  }
}

awaitable<void> ChannelManager::_deliver(std::string name, Route& route) {
  for (;;) {
    bus::OutboundMessage msg = co_await route.backlog.pop();
    std::string failure;
    try {
      co_await route.channel->send(msg);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A failed send is logged and not retried; the loop goes on with the next message.
      failure = e.what();
    }
    if (!failure.empty()) log::error("Error sending to {}: {}", name, failure);
  }
}

awaitable<void> ChannelManager::stop_all() {
  log::info("Stopping all channels...");
  // tasks_ is empty if start_all() never ran or found no channels. Delivery is cancelled first,
  // with up to five seconds to finish, so that channels are not stopped while messages are still
  // being handed to them.
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  for (auto& [name, channel] : channels_) {
    std::string failure;
    try {
      co_await channel->stop();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // Kept for the log line below, and the loop goes on, so one channel that fails to stop does
      // not keep the rest running.
      failure = e.what();
    }
    if (failure.empty()) {
      log::info("Stopped {} channel", name);
    } else {
      log::error("Error stopping {}: {}", name, failure);
    }
  }
}

}  // namespace tavrel::channels
