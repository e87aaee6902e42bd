// Channels: the sender allow-list, building the enabled channels in order, routing outbound
// messages, starting and stopping.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/run_loop.hpp"
#include "tavrel/channels/manager.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/qq/qq_config.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/core/log.hpp"

using namespace tavrel;
using namespace tavrel::channels;
using namespace std::chrono_literals;

namespace {

// One list shared by all the channels of a test, so the order of events can be compared across
// channels. The channels hold a reference to it, so it has to be declared before the manager that
// owns them.
struct Record {
  std::vector<std::string> events;
};

// A channel without a platform behind it: it writes down each call and fails on request, through
// the two flags for start and stop and through the message text for send.
class FakeChannel : public BaseChannel {
 public:
  FakeChannel(std::string name, std::vector<std::string> allow, bus::MessageBus& bus, Record& record)
      : BaseChannel(std::move(name), std::move(allow), bus), record_(record) {}

  awaitable<void> start() override {
    // Recorded before the failure, so a start that throws still shows up in the events while
    // running_ stays false.
    record_.events.push_back("start " + name_);
    if (fail_start) throw std::runtime_error("port taken");
    running_ = true;
    co_return;
  }
  awaitable<void> stop() override {
    record_.events.push_back("stop " + name_);
    // Cleared before the throw, so a channel whose stop fails no longer counts as running.
    running_ = false;
    if (fail_stop) throw std::runtime_error("already gone");
    co_return;
  }
  awaitable<void> send(const bus::OutboundMessage& msg) override {
    if (msg.content == "explode") throw std::runtime_error("socket closed");
    // A platform peer that never answers: only cancellation ends the wait.
    if (msg.content == "hang") co_await sleep_for(std::chrono::hours(1));
    // Reached only by a send that succeeds: "explode" and a cancelled "hang" leave no event, which
    // is how the tests tell delivered from attempted.
    record_.events.push_back("send " + name_ + " " + msg.content);
    co_return;
  }
  // Plays the part of an incoming platform message. It goes through the base class, where the
  // allow-list is applied before anything is put on the bus.
  awaitable<void> receive(std::string sender, std::string text) {
    co_await _handle_message(std::move(sender), "chat-1", std::move(text));
  }

  bool fail_start = false;
  bool fail_stop = false;

 private:
  Record& record_;
};

bus::OutboundMessage outbound(std::string channel, std::string content) {
  bus::OutboundMessage m;
  m.channel = std::move(channel);
  m.chat_id = "c";
  m.content = std::move(content);
  return m;
}

}  // namespace

TEST(BaseChannel, AllowList) {
  bus::MessageBus bus;
  Record record;
  // An empty allow-list admits everyone.
  FakeChannel open("t", {}, bus, record);
  EXPECT_TRUE(open.is_allowed("anyone"));
  FakeChannel strict("t", {"alice"}, bus, record);
  // A sender may be several ids joined by "|", and one matching part is enough: "123|alice" passes
  // on its second part. Matching is case-sensitive, so "Alice" fails, and empty parts match
  // nothing, so "|" is refused.
  struct Case {
    const char* sender;
    bool allowed;
  } cases[] = {{"alice", true}, {"Alice", false}, {"123|alice", true}, {"123|", false}, {"bob", false}, {"|", false}};
  for (const auto& c : cases) EXPECT_EQ(strict.is_allowed(c.sender), c.allowed) << c.sender;
  // The same sender "123|" that was refused above passes here, because its first part is on this
  // list.
  FakeChannel numeric("t", {"123"}, bus, record);
  EXPECT_TRUE(numeric.is_allowed("123|"));
}

TEST(BaseChannel, DeniedSendersNeverReachTheBus) {
  bus::MessageBus bus;
  Record record;
  FakeChannel ch("qq", {"alice"}, bus, record);
  log::Capture logs;
  run_sync(ch.receive("mallory", "hi"));
  EXPECT_EQ(bus.inbound_size(), 0u);
  EXPECT_TRUE(logs.contains(
      "warning|Access denied for sender mallory on channel qq. Add them to allowFrom list in config to grant access."));
  run_sync(ch.receive("alice", "hello"));
  // Fatal, so that consume_inbound is only called when a message is there to take.
  ASSERT_EQ(bus.inbound_size(), 1u);
  auto msg = run_sync(bus.consume_inbound());
  EXPECT_EQ(msg.channel, "qq");
  EXPECT_EQ(msg.sender_id, "alice");
  EXPECT_EQ(msg.chat_id, "chat-1");
  EXPECT_EQ(msg.session_key(), "qq:chat-1");
}

TEST(ChannelManager, BuildsEnabledRowsInOrderAndSkipsUnavailableOnes) {
  config::Config cfg;
  // qq is enabled before feishu on purpose. The expected order feishu, qq, main is neither this
  // one nor the sorted order of the factories map, which would put main before qq.
  cfg.channels.get<tavrel::channels::qq::QQConfig>().enabled = true;
  cfg.channels.get<tavrel::channels::feishu::FeishuConfig>().enabled = true;
  cfg.channels.get<tavrel::channels::email::EmailConfig>().enabled = false;
  bus::MessageBus bus;
  Record record;
  std::map<std::string, ChannelFactory> factories;
  for (const char* name : {"feishu", "qq", "main"}) {
    factories[name] = [&record, name](const config::Config&, bus::MessageBus& b, session::SessionManager*) {
      return std::make_unique<FakeChannel>(name, std::vector<std::string>{}, b, record);
    };
  }
  // "weixin" (enabled by default) is unavailable here.
  factories["weixin"] = [](const config::Config&, bus::MessageBus&, session::SessionManager*) -> std::unique_ptr<BaseChannel> {
    // The manager must treat this exception as a channel to leave out: it logs a warning and goes
    // on to build the others.
    throw ChannelUnavailable("not in this test");
  };
  // Opened before the manager, because these lines are logged while it is being constructed.
  log::Capture logs;
  ChannelManager manager(cfg, bus, nullptr, factories);
  EXPECT_EQ(manager.enabled_channels(), (std::vector<std::string>{"feishu", "qq", "main"}));
  EXPECT_TRUE(logs.contains("warning|Weixin channel not available: "));
  EXPECT_TRUE(logs.contains("info|Main channel (web) enabled"));
  EXPECT_TRUE(logs.contains("info|QQ channel enabled"));
  // The log calls the channel "web", but it can be looked up only as "main".
  EXPECT_EQ(manager.get_channel("web"), nullptr);
  ASSERT_NE(manager.get_channel("main"), nullptr);
}

TEST(ChannelManager, DispatchesOutboundAndSurvivesFailures) {
  config::Config cfg;
  cfg.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
  cfg.channels.get<tavrel::channels::qq::QQConfig>().enabled = true;
  bus::MessageBus bus;
  Record record;
  std::map<std::string, ChannelFactory> factories;
  FakeChannel* qq = nullptr;
  factories["qq"] = [&](const config::Config&, bus::MessageBus& b, session::SessionManager*) {
    auto ch = std::make_unique<FakeChannel>("qq", std::vector<std::string>{}, b, record);
    // Makes start throw. The manager must note the failure and still start main, which comes after
    // qq.
    ch->fail_start = true;
    qq = ch.get();
    return ch;
  };
  factories["main"] = [&](const config::Config&, bus::MessageBus& b, session::SessionManager*) {
    auto ch = std::make_unique<FakeChannel>("main", std::vector<std::string>{}, b, record);
    ch->fail_stop = true;
    return ch;
  };
  ChannelManager manager(cfg, bus, nullptr, factories);
  log::Capture logs;
  run_sync([&]() -> awaitable<void> {
    co_await manager.start_all();
    auto status = manager.get_status();
    EXPECT_TRUE(status["main"].running);
    EXPECT_FALSE(status["qq"].running);
    // The start-up summary reports it as failed, with the reason.
    using Failures = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(manager.failed_channels(), (Failures{{"qq", "port taken"}}));
    // The unknown channel "web" and the exploding send to qq lie between two messages for main, so
    // the second "hello main" arrives only if dispatching survives both.
    for (const char* name : {"main", "web", "qq", "main"}) {
      std::string content = std::string(name) == "qq" ? "explode" : "hello " + std::string(name);
      co_await bus.publish_outbound(outbound(name, content));
    }
    // Waits up to a second (200 times 5 ms) for the queue to drain. An empty queue only means the
    // messages were taken, so the further 20 ms lets the last sends finish before everything is
    // stopped.
    for (int i = 0; i < 200 && bus.outbound_size() > 0; ++i) co_await sleep_for(5ms);
    co_await sleep_for(20ms);
    co_await manager.stop_all();
  }());
  (void)qq;
  // qq is stopped although its start failed, and the error from stopping main does not escape
  // stop_all. The failed send and the unknown channel leave no event.
  EXPECT_EQ(record.events, (std::vector<std::string>{"start qq", "start main", "send main hello main",
                                                     "send main hello main", "stop qq", "stop main"}));
  EXPECT_TRUE(logs.contains("error|Failed to start channel qq: port taken"));
  EXPECT_TRUE(logs.contains("warning|Unknown channel: web"));
  EXPECT_TRUE(logs.contains("error|Error sending to qq: socket closed"));
  EXPECT_TRUE(logs.contains("info|Stopped qq channel"));
  EXPECT_TRUE(logs.contains("error|Error stopping main: already gone"));
}

// The hanging send would sleep for an hour, so the test can finish within its 10 s only if
// stop_all cancels it.
TEST(ChannelManager, AChannelStuckOnItsPeerDelaysOnlyItself) {
  config::Config cfg;
  cfg.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
  cfg.channels.get<tavrel::channels::qq::QQConfig>().enabled = true;
  bus::MessageBus bus;
  Record record;
  std::map<std::string, ChannelFactory> factories;
  for (const char* name : {"qq", "main"}) {
    factories[name] = [&record, name](const config::Config&, bus::MessageBus& b, session::SessionManager*) {
      return std::make_unique<FakeChannel>(name, std::vector<std::string>{}, b, record);
    };
  }
  ChannelManager manager(cfg, bus, nullptr, factories);
  bool delivered = false;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    co_await manager.start_all();
    // Published first, so the reply for main is queued behind it. If one task delivered to all
    // channels in turn, that reply would never arrive.
    co_await bus.publish_outbound(outbound("qq", "hang"));
    co_await bus.publish_outbound(outbound("qq", "after the hang"));
    co_await bus.publish_outbound(outbound("main", "reply"));
    // Stops polling once the reply is recorded, after about a second at the latest.
    for (int i = 0; i < 200 && !delivered; ++i) {
      co_await sleep_for(5ms);
      delivered = std::find(record.events.begin(), record.events.end(), "send main reply") != record.events.end();
    }
    // Stopping ends the stuck delivery too.
    co_await manager.stop_all();
  }, 10s);
  EXPECT_TRUE(delivered);
  // The stuck channel's later message waits behind its first: order within a channel is kept.
  EXPECT_EQ(std::count(record.events.begin(), record.events.end(), "send qq after the hang"), 0);
}

TEST(ChannelManager, NothingEnabledStartsNothing) {
  config::Config cfg;
  // weixin and the web channel are on by default, so both must be switched off to leave nothing
  // enabled.
  cfg.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
  cfg.channels.get<tavrel::channels::web::WebConfig>().enabled = false;
  bus::MessageBus bus;
  ChannelManager manager(cfg, bus);
  log::Capture logs;
  run_sync([&]() -> awaitable<void> {
    co_await manager.start_all();
    co_await bus.publish_outbound(outbound("main", "kept"));
    // Gives a dispatcher, if one were wrongly running, time to take the message. The count of 1 at
    // the end shows that nobody did.
    co_await sleep_for(20ms);
    co_await manager.stop_all();  // harmless without a dispatcher
  }());
  EXPECT_TRUE(logs.contains("warning|No channels enabled"));
  EXPECT_EQ(bus.outbound_size(), 1u);
}
