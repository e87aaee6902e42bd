// The message bus: ordering, waiting consumers and subscriber delivery.

#include <gtest/gtest.h>

#include "support/run_loop.hpp"

#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace tavrel::bus;
using namespace std::chrono_literals;

namespace {
// The fixed channel and chat give every message the session key main:desktop unless a test
// overrides it.
InboundMessage inbound(std::string content) {
  InboundMessage m;
  m.channel = "main";
  m.sender_id = "user";
  m.chat_id = "desktop";
  m.content = std::move(content);
  return m;
}

OutboundMessage outbound(std::string channel, std::string content) {
  OutboundMessage m;
  m.channel = std::move(channel);
  m.chat_id = "desktop";
  m.content = std::move(content);
  return m;
}

}  // namespace

TEST(Events, SessionKey) {
  InboundMessage m = inbound("hi");
  EXPECT_EQ(m.session_key(), "main:desktop");
  // An empty override counts as none; it must not produce an empty key.
  m.session_key_override = "";
  EXPECT_EQ(m.session_key(), "main:desktop");
  // A non-empty override replaces the whole key, with no channel or chat added.
  m.session_key_override = "cron:abc12345";
  EXPECT_EQ(m.session_key(), "cron:abc12345");
}

TEST(MessageBus, InboundInOrderAndConsumerWakesOnPublish) {
  tavrel::testing::run_loop([]() -> awaitable<void> {
    MessageBus bus;
    // The bus is passed as a parameter instead of being captured: the lambda is a temporary that
    // is gone before the coroutine finishes, and captures would go with it.
    auto consumer = co_await spawn([](MessageBus& bus) -> awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      for (int i = 0; i < 2; ++i) seen.push_back((co_await bus.consume_inbound()).content);
      co_return seen;
    }(bus));
    // Gives the consumer time to block on the empty queue, so that the first publish has to wake
    // it.
    co_await sleep_for(5ms);
    co_await bus.publish_inbound(inbound("one"));
    // Publishing wakes the consumer but does not run it, so the message still counts as queued at
    // this point.
    EXPECT_EQ(bus.inbound_size(), 1u);
    co_await bus.publish_inbound(inbound("two"));
    auto seen = co_await consumer.wait();
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(bus.inbound_size(), 0u);
  }, 10s);
}

TEST(MessageBus, FailingSubscriberIsLoggedAndOthersStillReceive) {
  log::Capture logs;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    MessageBus bus;
    std::vector<std::string> received;
    bus.subscribe_outbound("main", [](const OutboundMessage&) -> awaitable<void> {
      // The co_return after the throw makes the lambda a coroutine, so the exception appears when
      // the dispatcher awaits it and not at the call itself.
      throw std::runtime_error("window closed");
      co_return;
    });
    bus.subscribe_outbound("main", [&](const OutboundMessage& m) -> awaitable<void> {
      received.push_back(m.content);
      co_return;
    });
    bus.subscribe_progress("main", [](const ToolProgressEvent&) -> awaitable<void> {
      throw std::runtime_error("no window");
      co_return;
    });
    auto dispatcher = co_await spawn(bus.dispatch_outbound());
    auto progress = co_await spawn(bus.dispatch_progress());
    // Nobody subscribes to this channel. The message is dropped without a log line, which the last
    // loop of the test checks.
    co_await bus.publish_outbound(outbound("nobody", "dropped"));
    co_await bus.publish_outbound(outbound("main", "hello"));
    ToolProgressEvent event;
    event.channel = "main";
    event.chat_id = "desktop";
    event.tool_name = "exec";
    event.status = "start";
    co_await bus.publish_progress(event);
    // Polls for at most about 200 ms. The short sleep after it gives the progress event, which
    // leaves no mark in the received list, time to fail and be logged.
    for (int i = 0; i < 100 && received.empty(); ++i) co_await sleep_for(2ms);
    co_await sleep_for(5ms);
    EXPECT_EQ(received, std::vector<std::string>{"hello"});

    // stop() ends the outbound loop within about a second; the progress loop ends by cancellation.
    const auto stopping = Clock::now();
    bus.stop();
    co_await dispatcher.wait();
    EXPECT_LT(Clock::now() - stopping, 1500ms);
    progress.cancel();
    bool progress_cancelled = false;
    try {
      // Waiting on a cancelled task throws Cancelled, which is how the test knows the loop was
      // ended and did not simply return.
      co_await progress.wait();
    } catch (const Cancelled&) {
      progress_cancelled = true;
    }
    EXPECT_TRUE(progress_cancelled);
  }, 10s);
  EXPECT_TRUE(logs.contains("error|Error dispatching to main: window closed"));
  EXPECT_TRUE(logs.contains("error|Error dispatching progress to main: no window"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("nobody"), std::string::npos) << line;
}
