// Each channel's credential check against the fake of its platform (tests/fakes), with good and bad
// credentials: "credentials present, then one cheap authenticated call".

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/channels/dingtalk/dingtalk_config.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/qq/qq_config.hpp"
#include "tavrel/channels/registry.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"

namespace tavrel::channels {
namespace {

using testing::FakeService;
using testing::ScopedEnv;

// Finds the channel's row in the registry by name and runs its check in an event loop of its own,
// so each call stands alone. The result leaves the coroutine through a captured reference, which
// works because run_loop finishes before this function returns.
CheckResult run_check(const std::string& channel, const config::Config& cfg) {
  const ChannelRegistration* row = find_registration(channel);
  EXPECT_TRUE(row && row->check) << channel;
  CheckResult result;
  testing::run_loop([&]() -> awaitable<void> { result = co_await row->check(cfg); }, std::chrono::seconds(20));
  return result;
}

// One row of a check table. configure edits a default Config, and the two strings are pieces to
// look for, so the wording around them may change without breaking a test.
struct Case {
  std::string name;
  std::function<void(config::Config&)> configure;
  bool ok;
  std::string detail;      // a piece of the detail
  std::string what_to_do;  // a piece of the advice ("" when ok)
};

void run_cases(const std::string& channel, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Each row starts from a fresh Config, so a credential set by one case cannot help the next
    // one pass.
    config::Config cfg;
    c.configure(cfg);
    const CheckResult r = run_check(channel, cfg);
    EXPECT_EQ(r.ok, c.ok) << channel << " / " << c.name << ": " << r.detail;
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << channel << " / " << c.name << ": " << r.detail;
    if (c.ok) {
      // Success needs an exact comparison: searching for an empty piece would match any advice, so
      // it could not show that none was given.
      EXPECT_EQ(r.what_to_do, "") << c.name;
    } else {
      EXPECT_NE(r.what_to_do.find(c.what_to_do), std::string::npos) << c.name << ": " << r.what_to_do;
    }
  }
}

// The platforms' fakes, started once, with the settings pointed at them.
class CredentialCheck : public ::testing::Test {
 protected:
  // GoogleTest runs this before the first fixture is constructed, so the fakes' ports are already
  // known when the constructor builds its URLs.
  static void SetUpTestSuite() {
    feishu_ = new FakeService("fake_feishu.py");
    dingtalk_ = new FakeService("fake_dingtalk.py");
    qq_ = new FakeService("fake_qq.py");
  }
  static void TearDownTestSuite() {
    delete feishu_;
    delete dingtalk_;
    delete qq_;
    // The last fixture and its ScopedEnv members are gone by now, so the settings are read again
    // without them.
    config::reload_settings();
  }
  static std::string url(FakeService* s) { return "http://127.0.0.1:" + std::to_string(s->port()); }

  // The variables are set by the member initialisers and the body reloads afterwards. The order
  // matters, because the settings pick up the addresses when they are loaded. The QQ variable
  // takes the full token URL, the other two only a base.
  CredentialCheck()
      : feishu_env_("TAVREL_FEISHU_BASE_URL", url(feishu_)),
        dingtalk_env_("TAVREL_DINGTALK_API_BASE", url(dingtalk_)),
        qq_env_("TAVREL_QQ_TOKEN_URL", url(qq_) + "/app/getAppAccessToken") {
    config::reload_settings();
  }

  static inline FakeService* feishu_ = nullptr;
  static inline FakeService* dingtalk_ = nullptr;
  static inline FakeService* qq_ = nullptr;
  testing::TempHome home_;
  ScopedEnv feishu_env_;
  ScopedEnv dingtalk_env_;
  ScopedEnv qq_env_;
};

TEST_F(CredentialCheck, FeishuAsksForATenantToken) {
  auto with = [](std::string id, std::string secret) {
    // The capture is by value because id and secret are parameters of the outer lambda, which has
    // returned long before run_cases calls this function.
    return [=](config::Config& c) {
      c.channels.get<feishu::FeishuConfig>().app_id = id;
      c.channels.get<feishu::FeishuConfig>().app_secret = secret;
    };
  };
  // A wrong credential and a missing one must read differently: the first was "refused" by the
  // platform, the second is "not configured" and points at the settings section. When both fields
  // are empty, one message names both.
  run_cases("feishu", {
                          {"good", with("cli_test_app", "feishu-secret-42"), true, "accepted appId and appSecret", ""},
                          {"bad secret", with("cli_test_app", "wrong"), false, "refused appId and appSecret", "App Secret"},
                          {"no secret", with("cli_test_app", ""), false, "appSecret not configured", "channels.feishu"},
                          {"nothing", with("", ""), false, "appId and appSecret not configured", "set appId and appSecret"},
                      });
}

TEST_F(CredentialCheck, DingTalkAsksForAnAccessToken) {
  auto with = [](std::string id, std::string secret) {
    return [=](config::Config& c) {
      c.channels.get<dingtalk::DingTalkConfig>().client_id = id;
      c.channels.get<dingtalk::DingTalkConfig>().client_secret = secret;
    };
  };
  // This platform refuses with an HTTP status, and the detail carries it. With only the id
  // missing, the message names clientId alone.
  run_cases("dingtalk", {
                            {"good", with("ding-app", "ding-secret"), true, "accepted clientId and clientSecret", ""},
                            {"bad secret", with("ding-app", "wrong"), false, "refused clientId and clientSecret (HTTP 400)",
                             "Client Secret"},
                            {"no id", with("", "ding-secret"), false, "clientId not configured", "channels.dingtalk"},
                        });
}

TEST_F(CredentialCheck, QQAsksForAnAppAccessToken) {
  auto with = [](std::string id, std::string secret) {
    return [=](config::Config& c) {
      c.channels.get<qq::QQConfig>().app_id = id;
      c.channels.get<qq::QQConfig>().secret = secret;
    };
  };
  // Here the platform's own error text is passed on after "refused appId and secret:", so the user
  // sees the reason it gave.
  run_cases("qq", {
                      {"good", with("qq-app", "qq-secret"), true, "accepted appId and secret", ""},
                      {"bad secret", with("qq-app", "wrong"), false, "refused appId and secret: invalid appid or secret",
                       "QQ bot console"},
                      {"no secret", with("qq-app", ""), false, "secret not configured", "channels.qq"},
                  });
}

TEST_F(CredentialCheck, APlatformThatCannotBeReachedIsNotCalledBadCredentials) {
  // This overrides the fixture's address for the rest of the test. The settings were already
  // loaded with the fake's URL, so without the reload below the check would still reach the fake
  // and succeed. The credentials are the good ones, which leaves the connection as the only cause
  // of failure.
  ScopedEnv nowhere("TAVREL_FEISHU_BASE_URL", "http://127.0.0.1:9");
  config::reload_settings();
  run_cases("feishu", {{"closed port",
                        [](config::Config& c) {
                          c.channels.get<feishu::FeishuConfig>().app_id = "cli_test_app";
                          c.channels.get<feishu::FeishuConfig>().app_secret = "feishu-secret-42";
                        },
                        false, "Feishu could not be reached", "network"}});
}

TEST_F(CredentialCheck, WeChatNeedsALogin) {
  // The fixture starts no fake for this channel. The two rows differ only in whether a bot token
  // is set, and the advice without one is to scan the QR code.
  run_cases("weixin", {
                          {"token", [](config::Config& c) { c.channels.get<weixin::WeixinConfig>().bot_token = "t"; },
                           true, "logged in", ""},
                          {"no token", [](config::Config&) {}, false, "not logged in", "QR code"},
                      });
}

// A listening socket on a free loopback port; the port.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces zero the port as well, and binding to port 0 lets the kernel choose a free one.
    // getsockname reads the chosen port back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  // Closing the socket gives the port back, which the test below uses to learn a port that is
  // free.
  ~Listener() { ::close(fd); }
};

TEST_F(CredentialCheck, TheMainChannelsPortIsFreeOrHeldByTheGateway) {
  // This listener lives until the end of the test, so its port stays occupied for both tables
  // below.
  Listener taken;
  auto on_port = [](int port) { return [=](config::Config& c) { c.channels.get<web::WebConfig>().port = port; }; };
  int free_port = 0;
  {
    // The probe closes at the end of this block, before the check runs. Its port differs from the
    // taken one because both sockets are open at this moment.
    Listener probe;
    free_port = probe.port;
  }
  // The "bad host" address belongs to a range reserved for documentation, so no local interface
  // should carry it and listening fails. The advice then names the host setting, not the port.
  run_cases("main", {
                        {"free", on_port(free_port), true, "is free", ""},
                        {"another program", on_port(taken.port), false, "in use by another program",
                         "channels.web.port"},
                        {"bad host", [](config::Config& c) { c.channels.get<web::WebConfig>().host = "192.0.2.1"; },
                         false, "cannot be listened on", "channels.web.host"},
                    });
  // The same taken port while this data directory's gateway lock is held: the gateway serves it.
  long holder = 0;
  auto lock = fs::FileLock::try_acquire(config::get_data_dir() / "gateway.lock", &holder);
  // The lock object has to live through the next table, since the check's verdict depends on it
  // being held. This process is the holder, which is why the expected pid is getpid().
  ASSERT_TRUE(lock);
  run_cases("main", {{"the gateway", on_port(taken.port), true,
                      "served by the running tavrel gateway (pid " + std::to_string(::getpid()) + ")", ""}});
}

}  // namespace
}  // namespace tavrel::channels
