#include "tavrel/net/http/proxy.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>

#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::net::http {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}


std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host, uint16_t port) {
  const std::string name = text::lower_ascii(host);
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = text::lower_ascii(list.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "name:port", "[v6]:port"; a bare IPv6 address has colons of its own.
    std::optional<unsigned long> entry_port;
    if (entry.front() == '[') {
      const size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      if (close + 2 < entry.size() && entry[close + 1] == ':') entry_port = std::strtoul(entry.c_str() + close + 2, nullptr, 10);
      entry = entry.substr(1, close - 1);
    } else if (const size_t colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = std::strtoul(entry.c_str() + colon + 1, nullptr, 10);
      entry.resize(colon);
    }
    if (entry_port && *entry_port != port) continue;
    if (entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<ProxyRoute> proxy_for(const HttpUrl& url) {
  const char* no_proxy = env("NO_PROXY");
  if (!no_proxy) no_proxy = env("no_proxy");
  if (no_proxy && no_proxy_matches(no_proxy, url.host, url.port)) return std::nullopt;
  const char* value = nullptr;
  if (url.tls()) {
    value = env("HTTPS_PROXY");
    if (!value) value = env("https_proxy");
  } else {
    value = env("http_proxy");
    if (!value) value = env("HTTP_PROXY");
  }
  if (!value) value = env("ALL_PROXY");
  if (!value) value = env("all_proxy");
  if (!value) return std::nullopt;

  std::string text = value;
  if (text.find("://") == std::string::npos) text = "http://" + text;  // "host:port", as curl takes it
  const std::string scheme = text::lower_ascii(text.substr(0, text.find("://")));
  if (scheme != "http") {
    throw HttpError(HttpErrorKind::other,
                    "HTTP other error: proxy scheme \"" + scheme + "\" is not supported (use an http:// proxy)");
  }
  std::string error;
  auto parsed = parse_http_url(text, error);
  if (!parsed) throw HttpError(HttpErrorKind::other, "HTTP other error: bad proxy address: " + error);
  ProxyRoute route;
  route.host = parsed->host;
  // curl's default proxy port when the address names none.
  const std::string after_scheme = text.substr(text.find("://") + 3);
  std::string authority = after_scheme.substr(0, after_scheme.find_first_of("/?"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  const bool has_port = authority.starts_with('[') ? authority.find("]:") != std::string::npos
                                                    : authority.find(':') != std::string::npos;
  route.port = has_port ? parsed->port : 1080;
  if (!parsed->userinfo.empty()) {
    std::string userinfo = parsed->userinfo;
    if (userinfo.find(':') == std::string::npos) userinfo += ':';
    const size_t colon = userinfo.find(':');
    route.authorization =
        "Basic " + base64(percent_decode(userinfo.substr(0, colon)) + ":" + percent_decode(userinfo.substr(colon + 1)));
  }
  return route;
}

}  // namespace tavrel::net::http
