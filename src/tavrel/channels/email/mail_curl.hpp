#pragma once

// libcurl as the mail exchanges use it (blocking, on worker threads), opened on first use like the
// HTTP client's.

#include "tavrel/net/curl_library.hpp"

#include <stdexcept>
#include <stop_token>
#include <string>

namespace tavrel::channels::email {

// The shared libcurl; throws std::runtime_error (net::CurlUnavailable) when it cannot be loaded.
inline const net::CurlApi& mail_curl() { return net::curl_api(); }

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
