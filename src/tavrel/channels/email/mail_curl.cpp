#include "tavrel/channels/email/mail_curl.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <type_traits>

namespace tavrel::channels::email {

const MailCurlApi& mail_curl() {
  static std::once_flag once;
  static MailCurlApi api{};
  static std::string failure;
  std::call_once(once, [] {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      failure = why ? why : "libcurl.so.4 not found";
      return;
    }
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn && failure.empty()) failure = std::string("libcurl lacks ") + name;
    };
    load(api.global_init, "curl_global_init");
    load(api.easy_strerror, "curl_easy_strerror");
    load(api.easy_init, "curl_easy_init");
    load(api.easy_cleanup, "curl_easy_cleanup");
    load(api.easy_setopt, "curl_easy_setopt");
    load(api.easy_getinfo, "curl_easy_getinfo");
    load(api.easy_perform, "curl_easy_perform");
    load(api.easy_send, "curl_easy_send");
    load(api.easy_recv, "curl_easy_recv");
    load(api.slist_append, "curl_slist_append");
    load(api.slist_free_all, "curl_slist_free_all");
    // Reference-counted and thread-safe in the libcurl we build against; never cleaned up, as the
    // HTTP client may still use the library at exit.
    if (failure.empty() && api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "libcurl could not start";
  });
  if (!failure.empty()) throw std::runtime_error("libcurl could not be loaded: " + failure);
  return api;
}

namespace {

int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::stop_token*>(clientp);
  return stop && stop->stop_requested() ? 1 : 0;
}

}  // namespace

void set_common_options(CURL* easy, const ServerEndpoint& server, const std::stop_token* stop, char* error_buffer) {
  const MailCurlApi& c = mail_curl();
  error_buffer[0] = '\0';
  c.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) c.easy_setopt(easy, CURLOPT_CAINFO, ca);
  c.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 20L);
  // A server that accepts and never answers a command.
  c.easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, 30L);
  c.easy_setopt(easy, CURLOPT_USERNAME, server.username.c_str());
  c.easy_setopt(easy, CURLOPT_PASSWORD, server.password.c_str());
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
