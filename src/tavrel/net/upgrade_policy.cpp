/*
 * Decides whether a WebSocket upgrade is accepted, from the Origin and Host values it is handed,
 * and says why not. Origins are judged first and the first failure returns, so a request bad in
 * both is reported as an origin refusal. A Host value is split into host and port, the port is
 * compared, and only then is the host matched against loopback names and literal addresses.
 * Nothing here resolves names or keeps state between calls, and refused values enter the reason
 * through the escaping function.
 */
#include "tavrel/net/upgrade_policy.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "tavrel/core/text.hpp"

namespace tavrel::net {

namespace {


// Parses without a name lookup: a DNS name sets the error code and gives nullopt, so it can never
// count as an address.
std::optional<boost::asio::ip::address> literal_address(std::string_view host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

bool is_loopback(std::string_view host) {
  if (text::lower_ascii(host) == "localhost") return true;
  auto address = literal_address(host);
  return address && address->is_loopback();
}

// Compares parsed addresses rather than text, so two spellings of one IPv6 address match. A
// wildcard bind matches nothing here.
bool names_bound_host(std::string_view host, const std::string& bound) {
  auto address = literal_address(host);
  auto listening = literal_address(bound);
  return address && listening && !listening->is_unspecified() && *address == *listening;
}

// "name[:port]" or "[v6][:port]"; false when malformed.
bool split_host(std::string_view value, std::string_view& host, std::string_view& port) {
  // "[::1]:8080" gives host "::1" and port "8080"; anything but a colon after the bracket is
  // malformed.
  if (!value.empty() && value.front() == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    const auto rest = value.substr(close + 1);
    if (rest.empty()) {
      port = {};
      return true;
    }
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return true;
  }
  const auto colon = value.find(':');
  // In "::1" the first colon is at 0 and the last at 1, so it is refused.
  if (colon != value.rfind(':')) return false;  // an IPv6 literal must be bracketed
  host = value.substr(0, colon);
  port = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  return true;
}

bool port_matches(std::string_view text, uint16_t port) {
  if (text.empty()) return port == 80;
  // Five digits reach at most 99999, so the sum cannot overflow, and a value above 65535 equals no
  // uint16_t.
  if (text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == port;
}

bool host_accepted(const UpgradePolicy& policy, std::string_view value) {
  std::string_view host, port;
  if (!split_host(value, host, port) || host.empty()) return false;
  if (!port_matches(port, policy.port)) return false;
  // A bracketed literal must be an IPv6 address; a bare one must not be.
  const bool bracketed = value.front() == '[';
  if (bracketed) {
    auto address = literal_address(host);
    if (!address || !address->is_v6()) return false;
  }
  return is_loopback(host) || names_bound_host(host, policy.bound_host) ||
         (policy.allow_remote && literal_address(host).has_value());
}

bool origin_accepted(const UpgradePolicy& policy, std::string_view origin) {
  if (origin == "file://") return true;
  auto listed = [&](const std::vector<std::string>& list) {
    // Byte for byte: a different case or a trailing slash makes an origin unlisted.
    return std::find(list.begin(), list.end(), origin) != list.end();
  };
  return listed(policy.page_origins) || listed(policy.allowed_origins);
}

}  // namespace

bool is_loopback_host(std::string_view host) { return is_loopback(host); }

std::vector<std::string> own_page_origins(uint16_t port) {
  return {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
}

std::string log_safe(std::string_view value, std::size_t max_bytes) {
  std::string out;
  const bool cut = value.size() > max_bytes;
  if (cut) value = value.substr(0, max_bytes);
  for (unsigned char c : value) {
    // The space is escaped too: "a b" becomes "a\x20b". One input byte can thus take four in the
    // output, which may exceed max_bytes.
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (cut) out += "...";
  return out;
}

UpgradeVerdict judge_upgrade(const UpgradePolicy& policy, const std::vector<std::string_view>& origins,
                             const std::vector<std::string_view>& hosts) {
  UpgradeVerdict verdict;
  if (origins.size() > 1) {
    verdict.refusal = UpgradeVerdict::Refusal::origin;
    verdict.reason = fmt::format("with {} Origin headers", origins.size());
    return verdict;
  }
  if (origins.size() == 1 && !origin_accepted(policy, origins.front())) {
    verdict.refusal = UpgradeVerdict::Refusal::origin;
    verdict.reason = "from web origin " + log_safe(origins.front());
    return verdict;
  }
  // Unlike Origin, a missing Host is refused as well as a repeated one; this also makes front()
  // below valid.
  if (hosts.size() != 1) {
    verdict.refusal = UpgradeVerdict::Refusal::host;
    verdict.reason = fmt::format("with {} Host headers", hosts.size());
    return verdict;
  }
  if (!host_accepted(policy, hosts.front())) {
    verdict.refusal = UpgradeVerdict::Refusal::host;
    verdict.reason = "for non-local Host " + log_safe(hosts.front());
  }
  return verdict;
}

}  // namespace tavrel::net
