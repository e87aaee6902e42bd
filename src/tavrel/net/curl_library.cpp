#include "tavrel/net/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace tavrel::net {

const CurlApi& curl_api() {
  static std::once_flag once;
  static CurlApi api{};
  static std::string failure;
  std::call_once(once, [] {
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      failure = std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4 not found");
      return;
    }
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (!fn && failure.empty()) failure = std::string("libcurl could not be loaded: libcurl lacks ") + name;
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
    if (!failure.empty()) return;
    // Once for the process, before any other thread can use the library; never cleaned up, since
    // some user may still be mid-exchange at exit.
    if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      failure = std::string("libcurl could not start: ") + api.easy_strerror(rc);
  });
  if (!failure.empty()) throw CurlUnavailable(failure);
  return api;
}

}  // namespace tavrel::net
