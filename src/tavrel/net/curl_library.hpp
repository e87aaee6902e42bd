#pragma once

// libcurl, opened with dlopen on first use: the library and the TLS, Kerberos, LDAP and SSH
// libraries behind it take about 10 MB, kept once mapped. Only the mail channel's IMAP and SMTP
// exchanges use it (the HTTP client is our own), so a gateway without that channel enabled never
// maps it.

#include <curl/curl.h>

#include <stdexcept>

namespace tavrel::net {

struct CurlApi {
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

// Thrown by curl_api() when the library cannot be opened or started; every later call throws the
// same.
class CurlUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The opened and globally initialised library. Opened once and kept for the life of the process:
// OpenSSL, behind it, registers its exit-time clean-up when it starts and cannot be unloaded.
const CurlApi& curl_api();

}  // namespace tavrel::net
