#pragma once

// Who may open the local WebSocket. The socket runs tools on the user's machine, so a web page in a
// browser must never reach it: browsers name the page that opens a WebSocket in its Origin header,
// and a page can point a name it controls at 127.0.0.1 (DNS rebinding), which shows in the Host
// header. Native clients (the desktop application, scripts) send no Origin at all.
//
// Kept free of Asio and Beast: the server hands in the header values it read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::net {

struct UpgradePolicy {
  // This server's port: the Host header must name it.
  uint16_t port = 0;
  // The address the server listens on; a Host naming it literally (a specific address, not a
  // wildcard) is accepted besides the loopback names, for a server bound to another interface.
  std::string bound_host;
  // Remote clients are allowed (channels.web.allowRemote): a Host naming any address literally is
  // accepted too (another machine names the one it reached, which a wildcard bind does not tell;
  // rebinding needs a DNS name, so a literal address is no sign of it).
  bool allow_remote = false;
  // Origins of pages the gateway itself serves (see own_page_origins); empty while it serves none.
  std::vector<std::string> page_origins;
  // Further origins, compared exactly (a desktop build that loads its UI from a custom scheme).
  std::vector<std::string> allowed_origins;
};

// "localhost" or a loopback address (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

// The origins of a page served by this gateway on `port`.
std::vector<std::string> own_page_origins(uint16_t port);

struct UpgradeVerdict {
  enum class Refusal { none, origin, host };
  Refusal refusal = Refusal::none;
  // Why, for the log; holds the refused value escaped and cut (see log_safe).
  std::string reason;
  bool accepted() const { return refusal == Refusal::none; }
};

// Judges an upgrade by every Origin and Host header it carried (in order). Accepted: no Origin
// header, or exactly one that is "file://", a page origin or an allowed origin; and exactly one Host
// that names a loopback name or address (localhost, 127.0.0.0/8, [::1]) or the bound address (any
// address with allow_remote), with this server's port (80 when it names none).
UpgradeVerdict judge_upgrade(const UpgradePolicy& policy, const std::vector<std::string_view>& origins,
                             const std::vector<std::string_view>& hosts);

// A header value as it may appear in a log line: bytes outside printable ASCII, spaces and
// backslashes as \xNN, cut to `max_bytes` of input with "..." after it.
std::string log_safe(std::string_view value, std::size_t max_bytes = 120);

}  // namespace tavrel::net
