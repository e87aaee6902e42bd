// The DingTalk channel's access-token cache against the fake open API (tests/fakes/fake_dingtalk.py).

#include "tavrel/channels/dingtalk/dingtalk_channel.hpp"
#include "tavrel/channels/dingtalk/dingtalk_config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels::dingtalk {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::TempHome;

class DingTalkChannelTest : public ::testing::Test {
 protected:
  // The URL is available here because fake_ is declared, and so started, before env_. The reload
  // makes the settings take up the address just set.
  DingTalkChannelTest() : env_("TAVREL_DINGTALK_API_BASE", fake_.url()) { config::reload_settings(); }
  ~DingTalkChannelTest() override { config::reload_settings(); }

  int token_requests() {
    // The fake keeps a log of the requests it served, so the tests count real token calls rather
    // than trusting the channel's own account.
    const Json all = run_sync(net::HttpClient::instance().get(fake_.url() + "/_control/requests", {})).json();
    int n = 0;
    // The comparison yields 0 or 1, so adding it counts the matching paths and leaves out other
    // requests.
    for (const Json& r : all) n += r["path"] == "/v1.0/oauth2/accessToken";
    return n;
  }

  TempHome home_;
  FakeService fake_{"fake_dingtalk.py"};
  ScopedEnv env_;
  bus::MessageBus bus_;
};

TEST_F(DingTalkChannelTest, AccessTokenIsReusedUntilAMinuteBeforeItExpires) {
  tavrel::channels::dingtalk::DingTalkConfig cfg;
  cfg.client_id = "ding-app";
  cfg.client_secret = "ding-secret";
  DingTalkChannel channel(cfg, bus_);
  double now = 1000;
  // The lambda reads now by reference, so assigning to it moves the channel's time without any
  // sleeping.
  channel.set_clock([&] { return now; });
  // The fake grants 7200 s; the cache gives it up 60 s early.
  struct Case {
    double at;
    const char* token;
  };
  // The first token is granted at 1000 and kept until 1000 + 7200 - 60 = 8140. At 8139 it is still
  // at-1, at 8140 it is replaced. at-2 then lasts until 8140 + 7140 = 15280, so 15279.5 reuses it
  // and 15280 fetches at-3.
  const std::vector<Case> cases = {
      {1000, "at-1"}, {1000 + 7139, "at-1"}, {1000 + 7140, "at-2"}, {1000 + 7140 + 7139.5, "at-2"}, {1000 + 14280, "at-3"},
  };
  testing::run_loop(
      [&]() -> awaitable<void> {
        co_await channel.start();
        for (const Case& c : cases) {
          now = c.at;
          const std::optional<std::string> token = co_await channel._get_access_token();
          EXPECT_EQ(token.value_or("none"), c.token) << "at " << c.at;
        }
        co_await channel.stop();
        // Stopped: no client to refresh with, the expired token is not handed out.
        now += 10000;
        // The clock now reads 25280, past the end of at-3 at 15280 + 7140 = 22420.
        const std::optional<std::string> after = co_await channel._get_access_token();
        EXPECT_FALSE(after.has_value());
      },
      std::chrono::seconds(30));
  // Five lookups cost three requests, and the lookup after the stop adds none.
  EXPECT_EQ(token_requests(), 3);
}

TEST_F(DingTalkChannelTest, RefusedTokenRequestGivesNoneAndIsNotCached) {
  tavrel::channels::dingtalk::DingTalkConfig cfg;
  cfg.client_id = "ding-app";
  cfg.client_secret = "not-the-secret";
  DingTalkChannel channel(cfg, bus_);
  testing::run_loop(
      [&]() -> awaitable<void> {
        co_await channel.start();
        const std::optional<std::string> first = co_await channel._get_access_token();
        const std::optional<std::string> second = co_await channel._get_access_token();
        EXPECT_FALSE(first.has_value());
        EXPECT_FALSE(second.has_value());
        co_await channel.stop();
      },
      std::chrono::seconds(30));
  // Two lookups make two requests: a refusal is not remembered, so corrected credentials on the
  // platform's side would work at the next call.
  EXPECT_EQ(token_requests(), 2);
}

}  // namespace
}  // namespace tavrel::channels::dingtalk
