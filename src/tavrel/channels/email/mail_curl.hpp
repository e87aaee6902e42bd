#pragma once

// libcurl as the mail exchanges use it (blocking, on worker threads). Like the HTTP client, the
// library is opened on first use, so a program that never sends mail never maps it.

#include <curl/curl.h>

#include <stdexcept>
#include <stop_token>
#include <string>

namespace tavrel::channels::email {

struct MailCurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_send) easy_send;
  decltype(&::curl_easy_recv) easy_recv;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded and initialised library; throws std::runtime_error when it cannot be loaded.
const MailCurlApi& mail_curl();

// Where a mail server is and how to reach it.
struct ServerEndpoint {
  std::string host;
  long port = 0;
  std::string username;
  std::string password;
};

// Options every mail connection shares: the certificate is verified against the system roots or
// SSL_CERT_FILE (never switched off), connection set-up is bounded, and a stop request aborts the
// exchange through the progress callback. `stop` must outlive the handle's use.
void set_common_options(CURL* easy, const ServerEndpoint& server, const std::stop_token* stop, char* error_buffer);

// "what: curl's error text" (with the detail curl wrote into `error_buffer`, when any).
std::string curl_failure(const char* what, CURLcode rc, const char* error_buffer);

}  // namespace tavrel::channels::email
