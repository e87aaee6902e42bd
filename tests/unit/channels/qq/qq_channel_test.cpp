// The QQ channel's inbound handling: de-duplication over the last 1000 message ids, sender and
// content rules, the login token in the metadata.

#include "tavrel/channels/qq/qq_channel.hpp"
#include "tavrel/channels/qq/qq_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::qq {
namespace {

// Hand-built events go straight into QQChannel::_on_message, and the outcome is read off a
// MessageBus; the channel is never started. The de-duplication test keeps one channel and bus so
// that remembered ids pile up, while the table test makes a fresh pair for each case so that the
// queue holds nothing from the case before. The login token is set through providers, outside the
// channel, and has to be cleared again at the end.
Json c2c(const std::string& id, const std::string& content, Json author) {
  return {{"id", id}, {"content", content}, {"author", std::move(author)}};
}

Json from_one(const std::string& id) { return c2c(id, "x", Json{{"user_openid", "o-1"}}); }

TEST(QQChannelTest, RepeatedMessagesReachTheBusOnceUntilAThousandNewerOnesPushThemOut) {
  testing::TempHome home;
  bus::MessageBus bus;
  tavrel::channels::qq::QQConfig cfg;
  QQChannel channel(cfg, bus);
  // Values are built outside the co_await statements (braced lists there break g++ 12 coroutines).
  const std::string kind = "C2C_MESSAGE_CREATE";
  testing::run_loop(
      [&]() -> awaitable<void> {
        const Json m0 = from_one("m-0");
        co_await channel._on_message(kind, m0);
        co_await channel._on_message(kind, m0);
        EXPECT_EQ(bus.inbound_size(), 1u);
        // m-0 plus m-1 to m-999 fill the window with exactly 1000 ids, m-0 being the oldest. The
        // repeat that follows must still be dropped, so the count stays at 1 + 999 = 1000.
        for (int i = 1; i <= 999; ++i) {
          Json newer = from_one("m-" + std::to_string(i));
          co_await channel._on_message(kind, std::move(newer));
        }
        co_await channel._on_message(kind, m0);
        EXPECT_EQ(bus.inbound_size(), 1000u) << "m-0 is still among the last 1000";
        // The 1001st distinct id evicts m-0, and its repeat is then published: 1000 + 1 + 1 =
        // 1002. A repeat must not refresh an id's place, or the one just before would have kept
        // m-0 and let m-1 go instead.
        Json pushing = from_one("m-1000");
        co_await channel._on_message(kind, std::move(pushing));
        co_await channel._on_message(kind, m0);
        EXPECT_EQ(bus.inbound_size(), 1002u) << "m-0 was pushed out and is handled again";
      },
      std::chrono::seconds(20));
}

TEST(QQChannelTest, SenderContentAndMetadataOfEachKindOfMessage) {
  testing::TempHome home;
  providers::set_auth_token(std::string("login-7"));
  struct Case {
    const char* event;
    Json d;
    const char* sender;  // nullptr: nothing published
    const char* content;
  };
  const std::vector<Case> cases = {
      // C2C answers go to the open id even when the author also carries an id.
      {"C2C_MESSAGE_CREATE", c2c("a", "  hi  ", {{"id", "union-1"}, {"user_openid", "open-1"}}), "open-1", "hi"},
      {"C2C_MESSAGE_CREATE", c2c("b", "only id", {{"id", "union-2"}}), "union-2", "only id"},
      {"C2C_MESSAGE_CREATE", c2c("c", "nobody", Json::object()), "unknown", "nobody"},
      {"DIRECT_MESSAGE_CREATE", c2c("d", "dm", {{"id", "user-3"}, {"user_openid", "ignored"}}), "user-3", "dm"},
      {"C2C_MESSAGE_CREATE", c2c("e", " \t\n ", {{"user_openid", "open-1"}}), nullptr, ""},
      {"C2C_MESSAGE_CREATE", Json{{"id", "f"}, {"content", 42}}, nullptr, ""},
      {"C2C_MESSAGE_CREATE", Json("not an object"), nullptr, ""},
  };
  for (const Case& c : cases) {
    bus::MessageBus bus;
    QQChannel channel(tavrel::channels::qq::QQConfig{}, bus);
    testing::run_loop([&]() -> awaitable<void> {
      co_await channel._on_message(c.event, c.d);
      // co_return ends only this case's coroutine; the loop goes on with the next case.
      if (!c.sender) {
        EXPECT_EQ(bus.inbound_size(), 0u) << c.d.dump();
        co_return;
      }
      // The one-second limit turns a missing message into a failed expectation instead of a hang.
      // ASSERT macros use a plain return, which a coroutine may not contain, hence EXPECT followed
      // by co_return.
      const std::optional<bus::InboundMessage> msg = co_await bus.consume_inbound_for(std::chrono::seconds(1));
      EXPECT_TRUE(msg.has_value()) << c.d.dump();
      if (!msg) co_return;
      EXPECT_EQ(msg->channel, "qq");
      EXPECT_EQ(msg->sender_id, c.sender);
      EXPECT_EQ(msg->chat_id, c.sender);
      EXPECT_EQ(msg->content, c.content);
      EXPECT_EQ(msg->metadata["message_id"], c.d["id"]);
      EXPECT_EQ(msg->metadata["auth_token"], "login-7");
    });
  }
  providers::set_auth_token(std::nullopt);
}

}  // namespace
}  // namespace tavrel::channels::qq
