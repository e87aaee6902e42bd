// What a channel says when it cannot start as configured: the keys as the file writes them
// (appId, clientSecret, consentGranted), never the program's field names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/channels/registry.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::channels {
namespace {

// Each case takes the channel from the real registry, starts and stops it, and reads the log. A
// channel that lacks its settings is expected to log the reason and return from start, since an
// exception there would end the run before stop.
TEST(ChannelErrors, NameTheKeysAsTheFileWritesThem) {
  testing::TempHome home;
  struct Case {
    std::string channel;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*configure)(config::Config&);
    std::string expected;
  };
  // The two email rows cover two stages. With the defaults, consent is missing and that alone is
  // reported. Once consent is granted, the missing keys are listed: the second row fills in
  // everything but imap_password and smtp_username, so exactly those two must be named, in that
  // order.
  const std::vector<Case> cases = {
      {"feishu", [](config::Config&) {}, "Feishu appId and appSecret not configured"},
      {"dingtalk", [](config::Config&) {}, "DingTalk clientId and clientSecret not configured"},
      {"qq", [](config::Config&) {}, "QQ appId and secret not configured"},
      {"email", [](config::Config&) {}, "Email channel disabled: consentGranted is false"},
      {"email",
       [](config::Config& c) {
         auto& e = c.channels.get<email::EmailConfig>();
         e.consent_granted = true;
         e.imap_host = "imap.example.org";
         e.imap_username = "u";
         e.smtp_host = "smtp.example.org";
         e.smtp_password = "p";
       },
       "Email channel not configured, missing: imapPassword, smtpUsername"},
  };
  // These spellings are searched for in every captured line, not just the expected one, so a field
  // name in any other message also fails the test.
  const std::vector<std::string> field_names = {"app_id",        "app_secret",    "client_id", "client_secret",
                                                "consent_granted", "imap_password", "smtp_username"};
  for (const Case& c : cases) {
    // A fresh config for each case keeps the settings of one email row out of the next.
    config::Config cfg;
    c.configure(cfg);
    bus::MessageBus bus;
    const ChannelRegistration* row = find_registration(c.channel);
    ASSERT_TRUE(row && row->factory);
    auto channel = row->factory(cfg, bus, nullptr);
    // Opened after the factory has run, so the checks cover what start and stop log, not what
    // building the channel logs.
    log::Capture logs;
    testing::run_loop([&]() -> awaitable<void> {
      co_await channel->start();
      co_await channel->stop();
    });
    EXPECT_TRUE(logs.contains(c.expected)) << c.channel << ": " << ::testing::PrintToString(logs.lines());
    for (const auto& line : logs.lines())
      for (const auto& field : field_names) EXPECT_EQ(line.find(field), std::string::npos) << line;
  }
}

// The status rows: an enabled channel that cannot run says what to set, in the file's words.
TEST(ChannelStatus, AnEnabledChannelWithoutCredentialsIsNotShownAsConfigured) {
  // Disabled, nothing is missing.
  for (const auto& row : channel_registry()) {
    ASSERT_TRUE(row.status) << row.name;
    // The default config leaves weixin and main switched on, so this loop also requires that those
    // two need no further settings to count as configured.
    EXPECT_TRUE(row.status(config::Config{}).configured) << row.name;
  }
  struct Case {
    std::string channel;
    bool configured;
    std::string text;
  };
  // The flag and the text are separate: weixin counts as configured although nobody is logged in,
  // because a login is not a setting in the file.
  const std::vector<Case> cases = {
      {"feishu", false, "enabled, not configured: set appId and appSecret"},
      {"dingtalk", false, "enabled, not configured: set clientId and clientSecret"},
      {"qq", false, "enabled, not configured: set appId and secret"},
      {"email", false, "enabled, not configured: set imapHost, imapUsername, imapPassword, smtpHost, smtpUsername and "
                       "smtpPassword"},
      {"weixin", true, "not logged in"},
      {"main", true, "ws://127.0.0.1:8765, chat page http://127.0.0.1:8765/"},
  };
  // Every channel enabled through the file's own keys, as a user would.
  config::Config enabled = config::config_from_json(json::parse(
      R"({"channels": {"feishu": {"enabled": true}, "dingtalk": {"enabled": true}, "qq": {"enabled": true},
          "email": {"enabled": true}}})"));
  for (const Case& c : cases) {
    const StatusRow s = find_registration(c.channel)->status(enabled);
    // weixin and main do not appear in the JSON above, so for them this checks the default.
    EXPECT_TRUE(s.enabled) << c.channel;
    EXPECT_EQ(s.configured, c.configured) << c.channel;
    EXPECT_EQ(s.configuration, c.text) << c.channel;
  }
}

}  // namespace
}  // namespace tavrel::channels
