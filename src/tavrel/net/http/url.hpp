#pragma once

// The http and https URLs the HTTP client sends requests to: split into what the connection needs
// (scheme, host, port) and what the request line carries (the target), and a Location resolved
// against the URL it came from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::net::http {

struct HttpUrl {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // without the brackets of an IPv6 literal; names in lower case
  uint16_t port = 0;     // the default port of the scheme when none is given
  std::string target;    // path and query, at least "/"; the fragment is dropped
  std::string userinfo;  // "user:password" as written (percent-encoded), or empty
  bool host_is_ip = false;

  bool tls() const { return scheme == "https"; }
  // "host", "host:port" or "[v6]:port": the Host header (the port only when it is not the default).
  std::string host_header() const;
  // "host:port" always, as CONNECT names its target.
  std::string authority() const;
  // scheme://host[:port]target: the URL with no user part and no fragment.
  std::string text() const;
};

// Parses an absolute URL. On failure returns nothing and sets `error` to curl's wording: a scheme
// other than http and https is "Protocol \"ftp\" not supported", anything else malformed
// "URL using bad/illegal format or missing URL".
std::optional<HttpUrl> parse_http_url(std::string_view url, std::string& error);

// A reference (a Location header: absolute, "//host/..", "/path", "path", "?query") resolved
// against the absolute URL `base`, with "." and ".." segments removed.
std::string resolve_reference(std::string_view base, std::string_view reference);

// Decodes %XX escapes (the user part of a URL).
std::string percent_decode(std::string_view s);

}  // namespace tavrel::net::http
