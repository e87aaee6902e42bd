#include "tavrel/channels/email/registration.hpp"

#include "tavrel/channels/email/email_channel.hpp"
#include "tavrel/channels/email/imap_client.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::channels::email {

namespace {

std::vector<std::string> missing(const EmailConfig& c) {
  return missing_keys({{"imap_host", &c.imap_host},
                       {"imap_username", &c.imap_username},
                       {"imap_password", &c.imap_password},
                       {"smtp_host", &c.smtp_host},
                       {"smtp_username", &c.smtp_username},
                       {"smtp_password", &c.smtp_password}});
}

std::string where(const std::string& host, int64_t port) {
  return host.empty() ? std::string("-") : host + ":" + std::to_string(port);
}

// Logs in to the IMAP server (the channel's own engine, on a worker thread) and logs out.
awaitable<CheckResult> check(const config::Config& cfg) {
  const EmailConfig& c = cfg.channels.get<EmailConfig>();
  if (auto keys = missing(c); !keys.empty()) {
    CheckResult r;
    r.detail = file_keys(keys) + " not configured";
    r.what_to_do = "set " + file_keys(keys) + " under channels.email in ~/.tavrel/config.json";
    co_return r;
  }
  ImapSettings s;
  s.server.host = c.imap_host;
  s.server.port = static_cast<long>(c.imap_port);
  s.server.username = c.imap_username;
  s.server.password = c.imap_password;
  s.use_ssl = c.imap_use_ssl;
  s.read_timeout = std::chrono::seconds(8);
  auto job = [s](std::stop_token stop) -> std::string {
    try {
      ImapClient imap(s, stop);
      return {};
    } catch (const std::exception& e) {
      return *e.what() ? std::string(e.what()) : std::string("login failed");
    }
  };
  const std::string failure = co_await worker_pool().run_stoppable(std::move(job));
  if (!failure.empty())
    co_return CheckResult{false, "IMAP login to " + where(c.imap_host, c.imap_port) + " failed: " + failure,
                          "check imapHost, imapPort, imapUseSsl, imapUsername and imapPassword (many providers "
                          "want an app password)"};
  CheckResult r{true, "IMAP login to " + where(c.imap_host, c.imap_port) + " accepted", ""};
  if (!c.consent_granted) {
    r.ok = false;
    r.what_to_do = "set consentGranted to true once the user agreed that the assistant reads and sends mail";
    r.detail += "; consentGranted is false";
  }
  co_return r;
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<EmailConfig>("email", "Email channel");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager*) {
    return std::unique_ptr<BaseChannel>(
        std::make_unique<EmailChannel>(c.channels.get<EmailConfig>(), bus, config::get_data_path() / "email"));
  };
  row.status = [](const config::Config& cfg) {
    const EmailConfig& e = cfg.channels.get<EmailConfig>();
    StatusRow s{"Email", e.enabled, true, "not configured"};
    if (!e.imap_host.empty() || !e.smtp_host.empty()) {
      s.configuration = "imap: " + where(e.imap_host, e.imap_port) + ", smtp: " + where(e.smtp_host, e.smtp_port);
      if (!e.consent_granted) s.configuration += ", consent not granted";
    }
    if (!e.enabled) return s;
    if (auto keys = missing(e); !keys.empty()) {
      s.unable("not configured: set " + file_keys(keys));
    } else if (!e.consent_granted) {
      s.unable("not started: consentGranted is false");
    }
    return s;
  };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::email
