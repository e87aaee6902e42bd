/*
 * Sends one mail through a libcurl easy handle that lives for a single call. The settings become a
 * URL and options, the two addresses become the envelope, and libcurl pulls the message text
 * through a read callback during the blocking transfer. A failure is turned into text first and
 * thrown as SmtpError after the handle is released.
 */
#include "tavrel/channels/email/smtp_sender.hpp"

#include <algorithm>
#include <cstring>

namespace tavrel::channels::email {

namespace {

struct Upload {
  const std::string* data;
  size_t pos = 0;
};

// Each call copies the next piece and moves `pos` on; returning 0 marks the end. A 10-byte message
// with a 4-byte buffer gives 4, 4, 2, then 0.
size_t read_upload(char* buffer, size_t size, size_t nitems, void* userp) {
  auto* up = static_cast<Upload*>(userp);
  const size_t n = std::min(size * nitems, up->data->size() - up->pos);
  std::memcpy(buffer, up->data->data() + up->pos, n);
  up->pos += n;
  return n;
}

// The address inside "Name <a@b>", or the text itself.
std::string envelope_address(const std::string& s) {
  // Searching from the end copes with brackets in the display name: `A <b> <c@d>` gives `c@d`.
  const size_t open = s.rfind('<');
  const size_t close = s.rfind('>');
  if (open != std::string::npos && close != std::string::npos && close > open) return s.substr(open + 1, close - open - 1);
  return s;
}

}  // namespace

void send_mail(const SmtpSettings& settings, const std::string& from, const std::string& to,
               const std::string& message, std::stop_token stop) {
  const net::CurlApi& c = mail_curl();
  CURL* easy = c.easy_init();
  if (!easy) throw SmtpError("SMTP connection could not be set up");
  curl_slist* rcpt = nullptr;
  char error_buffer[CURL_ERROR_SIZE];
  const std::string url = std::string(settings.use_ssl ? "smtps://" : "smtp://") + settings.server.host + ":" +
                          std::to_string(settings.server.port);
  const std::string mail_from = "<" + envelope_address(from) + ">";
  const std::string rcpt_to = "<" + envelope_address(to) + ">";
  Upload upload{&message};
  c.easy_setopt(easy, CURLOPT_URL, url.c_str());
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set_common_options(easy, settings.server, &stop, error_buffer);
  // CURLUSESSL_ALL makes the transfer fail when the upgrade does, rather than log in over plain
  // text.
  if (!settings.use_ssl && settings.use_tls) c.easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  c.easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(settings.timeout.count()));
  c.easy_setopt(easy, CURLOPT_MAIL_FROM, mail_from.c_str());
  rcpt = c.slist_append(rcpt, rcpt_to.c_str());
  // libcurl keeps this pointer without copying the list, so the list is freed after the transfer.
  c.easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt);
  c.easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  c.easy_setopt(easy, CURLOPT_READFUNCTION, &read_upload);
  c.easy_setopt(easy, CURLOPT_READDATA, &upload);
  c.easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  const CURLcode rc = c.easy_perform(easy);
  std::string failure;
  if (rc != CURLE_OK) failure = curl_failure("SMTP exchange failed", rc, error_buffer);
  c.slist_free_all(rcpt);
  c.easy_cleanup(easy);
  if (!failure.empty()) throw SmtpError(failure);
}

}  // namespace tavrel::channels::email
