#pragma once

// Who is at the other end of a TCP connection on this machine. A loopback peer is a socket of this
// machine, and the kernel knows which user owns it: the desktop socket serves only the gateway's own
// user, as a session bus or a display server does for its local peers. Peers from other addresses
// have no owner we can see; they are served only when the configuration allows remote clients.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tavrel::net {

struct PeerOwner {
  std::optional<uint32_t> uid;  // nullopt: not found (the peer has gone) or the lookup failed
  std::string error;            // why, when no uid
  bool gone = false;            // no uid because the peer's socket is closed already
};

// The user owning the socket at `peer` that is connected to `local` on this machine. Asks the kernel
// through its socket diagnostics (one netlink round trip, answered while the request is sent, with
// a 200 ms limit), or reads /proc/net/tcp and tcp6 when that interface is unavailable. Only a
// socket that a process still holds counts: one that was closed or is in TIME_WAIT reports no owner.
PeerOwner loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                              const boost::asio::ip::tcp::endpoint& local);

// The same from the text of /proc/net/tcp or /proc/net/tcp6 (parsed without the file system).
std::optional<uint32_t> owner_in_proc_net_tcp(const std::string& table, const boost::asio::ip::tcp::endpoint& peer,
                                              const boost::asio::ip::tcp::endpoint& local);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback_peer(const boost::asio::ip::address& address);

struct PeerRules {
  uint32_t owner_uid = 0;     // the gateway's own user
  bool allow_remote = false;  // channels.web.allowRemote
};

struct PeerVerdict {
  bool accepted = false;
  std::string reason;  // for the log, when refused
  bool quiet = false;  // refused because the peer has gone: not worth a warning
};

// Whether a connection from `address` is served: a loopback peer only when `owner` (looked up for
// loopback peers only) is the gateway's user; any other peer only when remote clients are allowed.
PeerVerdict judge_peer(const PeerRules& rules, const boost::asio::ip::address& address, const PeerOwner& owner);

}  // namespace tavrel::net
