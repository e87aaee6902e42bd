#pragma once

// One mail sent over SMTP with libcurl, blocking (on a worker thread): TLS from the start, or a plain
// connection upgraded with STARTTLS (required), or plain; then the login and the mail.

#include <chrono>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "tavrel/channels/email/mail_curl.hpp"

namespace tavrel::channels::email {

class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SmtpSettings {
  ServerEndpoint server;
  bool use_ssl = false;  // TLS from the start (wins over use_tls)
  bool use_tls = true;   // STARTTLS, refused unless the upgrade succeeds
  std::chrono::seconds timeout{30};
};

// Sends `message` (CRLF line ends) from `from` to `to`. Throws SmtpError (never naming the password).
void send_mail(const SmtpSettings& settings, const std::string& from, const std::string& to,
               const std::string& message, std::stop_token stop);

}  // namespace tavrel::channels::email
