// The e-mail channel's credential check: an IMAP login through the channel's own engine against a
// real IMAP server (tests/fakes/mail_servers.py runs Dovecot).

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/channels/registry.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/json.hpp"

namespace tavrel::channels::email {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

// Runs the e-mail channel's registered check against a live local IMAP server and pins both the
// verdict and the wording that comes with it. The server helper leaves its CA file, IMAP port and
// credentials in a JSON file in the temporary home, which the test reads back once. Each case then
// builds a fresh, complete config from those values, lets its own function alter it, and runs the
// check on an event loop before comparing the result.
TEST(EmailCheck, LogsInToTheImapServerAndNamesWhatIsMissing) {
  testing::TempHome home;
  const stdfs::path info_file = home.path() / "mail-info.json";
  testing::FakeService servers("mail_servers.py", {"--info", info_file.string()});
  const Json info = Json::parse(*fs::read_file(info_file));
  testing::ScopedEnv trust("SSL_CERT_FILE", info["ca_file"].get<std::string>());

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they can
    // alter is the config they are handed.
    void (*change)(EmailConfig&);
    bool ok;
    const char* detail;
    const char* what_to_do;
  };
  const Case cases[] = {
      {"good", [](EmailConfig&) {}, true, "accepted", ""},
      {"wrong password", [](EmailConfig& c) { c.imap_password = "wrong"; }, false, "failed", "imapPassword"},
      {"no consent", [](EmailConfig& c) { c.consent_granted = false; }, false, "consentGranted is false",
       "consentGranted"},
      {"missing keys", [](EmailConfig& c) { c.smtp_host.clear(); c.imap_password.clear(); }, false,
       "imapPassword and smtpHost not configured", "channels.email"},
  };
  const ChannelRegistration* row = find_registration("email");
  // Stops the test here, because the loop below calls through row without looking again.
  ASSERT_TRUE(row && row->check);
  for (const Case& c : cases) {
    config::Config cfg;
    EmailConfig& e = cfg.channels.get<EmailConfig>();
    e.enabled = true;
    e.consent_granted = true;
    e.imap_host = "127.0.0.1";
    e.imap_port = info["imaps"].get<int64_t>();
    e.imap_username = info["user"];
    e.imap_password = info["password"];
    e.smtp_host = "127.0.0.1";
    e.smtp_username = info["smtp_user"];
    e.smtp_password = info["smtp_password"];
    // Has to come after all the assignments above, or they would overwrite what the case changed.
    c.change(e);
    CheckResult r;
    testing::run_loop([&]() -> awaitable<void> { r = co_await row->check(cfg); }, std::chrono::seconds(30));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.detail;
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.name << ": " << r.detail;
    EXPECT_NE(r.what_to_do.find(c.what_to_do), std::string::npos) << c.name << ": " << r.what_to_do;
    // Holds for successful and failed logins alike: the server's real password must not turn up in
    // the detail text.
    EXPECT_EQ(r.detail.find(info["password"].get<std::string>()), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::channels::email
