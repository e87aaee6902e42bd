/*
 * Prepares a curl handle for a mail connection and turns a failed curl call into a readable
 * message. The caller's error buffer links the two functions: the first registers it with curl,
 * the second appends whatever detail curl wrote into it.
 */
#include "tavrel/channels/email/mail_curl.hpp"

#include <cstdlib>

namespace tavrel::channels::email {

namespace {

// Curl aborts the transfer when this returns non-zero; a null token lets it run on.
int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(clientp);
  return stop && stop->stop_requested() ? 1 : 0;
}

}  // namespace

void set_common_options(CURL* easy, const ServerEndpoint& server, const std::stop_token* stop, char* error_buffer) {
  const net::CurlApi& c = mail_curl();
  // Emptied first, so that curl_failure adds no stale detail when curl writes nothing.
  error_buffer[0] = '\0';
  c.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps curl's timeouts from using signals, which are unsafe with several threads.
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) c.easy_setopt(easy, CURLOPT_CAINFO, ca);
  c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
  // A server that accepts and never answers a command.
  c.easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 30L);
  c.easy_setopt(easy, CURLOPT_USERNAME, server.username.c_str());
  c.easy_setopt(easy, CURLOPT_PASSWORD, server.password.c_str());
  // Curl calls the progress function only while this option is 0.
  c.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  c.easy_setopt(easy, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(stop));
}

std::string curl_failure(const char* what, CURLcode rc, const char* error_buffer) {
  std::string text = std::string(what) + ": " + mail_curl().easy_strerror(rc);
  if (error_buffer && *error_buffer) text += std::string(" (") + error_buffer + ")";
  return text;
}

}  // namespace tavrel::channels::email
