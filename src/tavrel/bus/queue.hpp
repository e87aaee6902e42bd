#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tavrel/bus/events.hpp"
#include "tavrel/core/async_queue.hpp"

namespace tavrel::bus {

// Three unbounded FIFO queues between the places messages come from and the agent that answers
// them. Each queue has exactly one consumer. Everything runs on the one event loop: no locks.
class MessageBus {
 public:
  using OutboundCallback = std::function<awaitable<void>(const OutboundMessage&)>;
  using ProgressCallback = std::function<awaitable<void>(const ToolProgressEvent&)>;

  awaitable<void> publish_inbound(InboundMessage msg);
  awaitable<InboundMessage> consume_inbound();
  awaitable<void> publish_outbound(OutboundMessage msg);
  awaitable<OutboundMessage> consume_outbound();
  awaitable<void> publish_progress(ToolProgressEvent event);
  awaitable<ToolProgressEvent> consume_progress();

  // Timed variants for consumers that must notice a stop flag: nullopt after `timeout`.
  awaitable<std::optional<InboundMessage>> consume_inbound_for(Clock::duration timeout);
  awaitable<std::optional<OutboundMessage>> consume_outbound_for(Clock::duration timeout);
  awaitable<std::optional<ToolProgressEvent>> consume_progress_for(Clock::duration timeout);

  void subscribe_outbound(const std::string& channel, OutboundCallback callback);
  void subscribe_progress(const std::string& channel, ProgressCallback callback);

  // Delivery loops to the subscribers: outbound runs while the running flag is set, progress until
  // its task is cancelled.
  awaitable<void> dispatch_outbound();
  awaitable<void> dispatch_progress();

  void stop() { running_ = false; }
  bool running() const { return running_; }

  // Consumers that show the answer's text while it is written (a window that asked for it, the
  // terminal chat) count themselves here; the agent publishes text deltas only while one is.
  void add_delta_consumer() { ++delta_consumers_; }
  void remove_delta_consumer() { delta_consumers_ -= delta_consumers_ > 0 ? 1 : 0; }
  bool wants_deltas() const { return delta_consumers_ > 0; }
  // publish_progress for callers that cannot await (it never waits).
  void post_progress(ToolProgressEvent event) { progress_.push(std::move(event)); }

  size_t inbound_size() const { return inbound_.size(); }
  size_t outbound_size() const { return outbound_.size(); }
  size_t progress_size() const { return progress_.size(); }

 private:
  AsyncQueue<InboundMessage> inbound_;
  AsyncQueue<OutboundMessage> outbound_;
  AsyncQueue<ToolProgressEvent> progress_;
  std::map<std::string, std::vector<OutboundCallback>> outbound_subscribers_;
  std::map<std::string, std::vector<ProgressCallback>> progress_subscribers_;
  bool running_ = false;
  size_t delta_consumers_ = 0;
};

}  // namespace tavrel::bus
