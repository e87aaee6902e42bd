/*
 * Moves messages and progress events through the bus's queues and fans them out by channel name.
 * Publishing pushes and returns without waiting for a consumer. The dispatch loops pop from the
 * same queues as the consume methods, so an element goes to one or the other, not both. Each loop
 * finishes the callbacks of one element before it takes the next, so a slow callback delays what
 * is queued behind it.
 */
#include "tavrel/bus/queue.hpp"

#include "tavrel/core/log.hpp"

namespace tavrel::bus {
namespace {

// Bounds how long dispatch_outbound() sleeps on an empty queue, so that it sees stop() within
// about a second.
constexpr auto kPoll = std::chrono::seconds(1);

// Awaits every callback of the element's channel in order; a failing callback is logged and the
// others still run. Cancellation passes through.
template <class Callbacks, class Element>
awaitable<void> deliver(Callbacks& subscribers, const Element& element, const char* error_format) {
  auto it = subscribers.find(element.channel);
  // Without a subscriber the element is dropped, since the loop has already popped it.
  if (it == subscribers.end()) co_return;
  auto callbacks = it->second;  // a callback may subscribe more while we iterate
  for (auto& callback : callbacks) {
    try {
      co_await callback(element);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A cancellation can also arrive as another exception type; logging it as a callback failure
      // would keep the loop running after its task was cancelled.
      if (is_cancellation(std::current_exception())) throw Cancelled();
      log::error(fmt::runtime(error_format), element.channel, e.what());
    }
  }
}

}  // namespace

awaitable<void> MessageBus::publish_inbound(InboundMessage msg) {
  inbound_.push(std::move(msg));
  co_return;
}

awaitable<InboundMessage> MessageBus::consume_inbound() { co_return co_await inbound_.pop(); }

awaitable<void> MessageBus::publish_outbound(OutboundMessage msg) {
  outbound_.push(std::move(msg));
  co_return;
}

awaitable<OutboundMessage> MessageBus::consume_outbound() { co_return co_await outbound_.pop(); }

awaitable<void> MessageBus::publish_progress(ToolProgressEvent event) {
  progress_.push(std::move(event));
  co_return;
}

awaitable<ToolProgressEvent> MessageBus::consume_progress() { co_return co_await progress_.pop(); }

awaitable<std::optional<InboundMessage>> MessageBus::consume_inbound_for(Clock::duration timeout) {
  co_return co_await inbound_.pop_for(timeout);
}

awaitable<std::optional<OutboundMessage>> MessageBus::consume_outbound_for(Clock::duration timeout) {
  co_return co_await outbound_.pop_for(timeout);
}

awaitable<std::optional<ToolProgressEvent>> MessageBus::consume_progress_for(Clock::duration timeout) {
  co_return co_await progress_.pop_for(timeout);
}

void MessageBus::subscribe_outbound(const std::string& channel, OutboundCallback callback) {
  outbound_subscribers_[channel].push_back(std::move(callback));
}

void MessageBus::subscribe_progress(const std::string& channel, ProgressCallback callback) {
  progress_subscribers_[channel].push_back(std::move(callback));
}

awaitable<void> MessageBus::dispatch_outbound() {
  running_ = true;
  // A stop() during a delivery lets the remaining callbacks finish; messages still queued stay
  // there.
  while (running_) {
    auto msg = co_await outbound_.pop_for(kPoll);
    if (!msg) continue;
    co_await deliver(outbound_subscribers_, *msg, "Error dispatching to {}: {}");
  }
}

awaitable<void> MessageBus::dispatch_progress() {
  for (;;) {
    auto event = co_await progress_.pop_for(kPoll);
    if (!event) continue;
    co_await deliver(progress_subscribers_, *event, "Error dispatching progress to {}: {}");
  }
}

}  // namespace tavrel::bus
