/*
 * Splits an http or https URL into the fields a connection and a request line need, writes such a
 * URL back out, and resolves a redirect's Location. The client parses the request URL, sends with
 * the resulting fields, and on a redirect passes text() as the base to resolve_reference(). That
 * function checks neither host nor port, so its result has to go through parse_http_url() again
 * before use. The functions share no state; parse failures come back as an empty result plus a
 * message.
 */
#include "tavrel/net/http/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <vector>

#include "tavrel/core/text.hpp"

namespace tavrel::net::http {

namespace {


constexpr std::string_view kBadUrl = "URL using bad/illegal format or missing URL";

// Removes "." and ".." segments from an absolute path (RFC 3986, 5.2.4).
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // A final dot segment names a directory, so the result must end in a slash: "/a/b/.." becomes
  // "/a/", not "/a".
  const bool trailing = path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  size_t pos = path.starts_with('/') ? 1 : 0;
  // The <= lets a path ending in a slash yield one last empty segment, which is what keeps the
  // slash of "/a/".
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    pos = end + 1;
  }
  std::string result = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    result += out[i];
    if (i + 1 < out.size()) result += '/';
  }
  if (trailing && result.back() != '/') result += '/';
  return result;
}

}  // namespace

std::string HttpUrl::host_header() const {
  // Hosts are stored without brackets, so a colon can only mean an IPv6 literal, which needs them
  // back to keep its colons apart from the port's.
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const uint16_t default_port = tls() ? 443 : 80;
  return port == default_port ? bracketed : bracketed + ":" + std::to_string(port);
}

std::string HttpUrl::authority() const {
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return bracketed + ":" + std::to_string(port);
}

// As the base of a redirect this leaves out the user part, so a relative Location does not inherit
// it.
std::string HttpUrl::text() const { return scheme + "://" + host_header() + target; }

std::optional<HttpUrl> parse_http_url(std::string_view url, std::string& error) {
  while (!url.empty() && (url.front() == ' ' || url.front() == '\t')) url.remove_prefix(1);
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.remove_suffix(1);
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    error = kBadUrl;
    return std::nullopt;
  }
  HttpUrl u;
  u.scheme = text::lower_ascii(url.substr(0, scheme_end));
  if (u.scheme != "http" && u.scheme != "https") {
    error = "Protocol \"" + u.scheme + "\" not supported";
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment goes first, so that a '/', '?' or '@' inside it cannot shift the splits below.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // The last '@' separates the host, so "u:p@ss@host" gives the user part "u:p@ss".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // Only a port may follow the bracket: "[::1]:8080" gives host "::1" and port "8080".
    if (close == std::string_view::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) {
      error = kBadUrl;
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    error = kBadUrl;
    return std::nullopt;
  }
  unsigned long number = u.tls() ? 443 : 80;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      // Testing the range before each multiplication keeps number below 655360 however many digits
      // come; the check after the loop catches the last digit, as in "65536".
      if (c < '0' || c > '9' || number > 65535) {
        error = kBadUrl;
        return std::nullopt;
      }
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) {
      error = kBadUrl;
      return std::nullopt;
    }
  }
  u.port = static_cast<uint16_t>(number);
  u.host = text::lower_ascii(host);
  // A failure here only means that the host is a name. The flag later decides whether the
  // certificate is checked against an address or a name.
  boost::system::error_code ec;
  boost::asio::ip::make_address(u.host, ec);
  u.host_is_ip = !ec;
  // The target is sent as written, without escaping, and a space or line break would end it early
  // in the request line.
  if (target.find_first_of(" \r\n") != std::string_view::npos) {
    error = kBadUrl;
    return std::nullopt;
  }
  u.target = std::string(target);
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

std::string resolve_reference(std::string_view base, std::string_view ref) {
  while (!ref.empty() && (ref.front() == ' ' || ref.front() == '\t')) ref.remove_prefix(1);
  while (!ref.empty() && (ref.back() == ' ' || ref.back() == '\t')) ref.remove_suffix(1);
  if (const size_t hash = ref.find('#'); hash != std::string_view::npos) ref = ref.substr(0, hash);
  // An absolute reference: a scheme before any '/', '?' or '#'.
  const size_t colon = ref.find(':');
  // A '/' or '?' ahead of the colon rules out a scheme: "/t?at=10:30" is a path.
  if (colon != std::string_view::npos && colon > 0 && ref.find_first_of("/?") > colon) {
    bool scheme = std::isalpha(static_cast<unsigned char>(ref[0])) != 0;
    for (size_t i = 1; i < colon && scheme; ++i) {
      const char c = ref[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) return std::string(ref);
  }
  // Needs an absolute base, since the offsets below count from its "://".
  const size_t scheme_end = base.find("://");
  const std::string_view scheme = base.substr(0, scheme_end);
  std::string_view rest = base.substr(scheme_end + 3);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_query = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const size_t q = path_query.find('?');
  std::string_view path = path_query.substr(0, q);
  if (path.empty()) path = "/";

  if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
  const std::string prefix = std::string(scheme) + "://" + std::string(authority);
  if (ref.empty()) return prefix + std::string(path_query.empty() ? "/" : path_query);
  if (ref.front() == '?') return prefix + std::string(path) + std::string(ref);
  const size_t rq = ref.find('?');
  const std::string_view ref_path = ref.substr(0, rq);
  // The query is split off before merging, so dots and slashes in it are not treated as path
  // segments.
  const std::string_view ref_query = rq == std::string_view::npos ? std::string_view() : ref.substr(rq);
  std::string merged;
  if (ref_path.starts_with('/')) {
    merged = std::string(ref_path);
  } else {
    // The reference replaces what follows the base path's last slash: "/a/b" with "../c" merges to
    // "/a/../c", which then reduces to "/c".
    merged = std::string(path.substr(0, path.rfind('/') + 1)) + std::string(ref_path);
  }
  return prefix + remove_dot_segments(merged) + std::string(ref_query);
}

// Split at separators before decoding, as the client does with the user part, or an escaped "%3A"
// would pass for the colon.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied unchanged; the digit checks also keep std::stoi
    // from throwing.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Decoded output is not scanned again, so "%2541" yields "%41".
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace tavrel::net::http
