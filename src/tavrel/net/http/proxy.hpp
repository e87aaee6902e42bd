#pragma once

// The proxy a request goes through, from the environment as curl reads it: https URLs use
// HTTPS_PROXY (or https_proxy), http URLs http_proxy (or HTTP_PROXY), both fall back to ALL_PROXY;
// NO_PROXY (or no_proxy) names the hosts reached directly. Read for every request, so a changed
// environment takes effect at once. Only http:// proxies are spoken to (https targets through a
// CONNECT tunnel, http targets with the absolute URL in the request line).

#include <optional>
#include <string>
#include <string_view>

#include "tavrel/net/http/url.hpp"

namespace tavrel::net::http {

struct ProxyRoute {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." for a proxy URL with a user part, else empty

  std::string key() const { return host + ":" + std::to_string(port) + "#" + authorization; }
};

// True when `no_proxy` (comma or space separated: "*", host names matching themselves and their
// sub-domains, with or without a leading dot, addresses, "name:port" for one port only) exempts
// the host.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, uint16_t port);

// The proxy for `url`, or nothing when it goes direct. Throws HttpError (other) for a proxy URL
// this client cannot use.
std::optional<ProxyRoute> proxy_for(const HttpUrl& url);

}  // namespace tavrel::net::http
