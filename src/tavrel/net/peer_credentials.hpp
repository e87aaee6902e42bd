#pragma once

// Who is at the other end of a TCP connection on this machine. A loopback peer is a socket of this
// machine, and the kernel knows which user owns it: the desktop socket serves only the gateway's own
// user, as a session bus or a display server does for its local peers. Peers from other addresses
// have no owner we can see; they are served only when the configuration allows remote clients.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace tavrel::net {

struct PeerOwner {
  std::optional<uint32_t> uid;  // nullopt: not found (the peer has gone) or the lookup failed
  std::string error;            // why, when no uid
  bool gone = false;            // no uid because the peer's socket is closed already
  uint64_t inode = 0;           // the peer socket's inode, with the uid: what finds the process holding it
};

// The user owning the socket at `peer` that is connected to `local` on this machine. Asks the kernel
// through its socket diagnostics (one netlink round trip, answered while the request is sent, with
// a 200 ms limit), or reads /proc/net/tcp and tcp6 when that interface is unavailable. Only a
// socket that a process still holds counts: one that was closed or is in TIME_WAIT reports no owner.
PeerOwner loopback_peer_owner(const boost::asio::ip::tcp::endpoint& peer,
                              const boost::asio::ip::tcp::endpoint& local);

// The same from the text of /proc/net/tcp or /proc/net/tcp6 (parsed without the file system), with
// the socket's inode in `inode` when given.
std::optional<uint32_t> owner_in_proc_net_tcp(const std::string& table, const boost::asio::ip::tcp::endpoint& peer,
                                              const boost::asio::ip::tcp::endpoint& local, uint64_t* inode = nullptr);

// Whether a process this gateway started holds a socket. The gateway's own user runs the commands
// the model asks for, the browser it drives and its MCP servers: a loopback peer of that user is
// the owner's own client only when none of those holds its socket.
struct SocketHolder {
  enum class Kind { outsider, descendant, unknown };
  Kind kind = Kind::outsider;
  pid_t pid = 0;       // the descendant holding it
  std::string detail;  // why unknown
};

struct HolderLimits {
  std::size_t max_processes = 256;          // descendants looked at
  std::size_t max_descriptors = 64 * 1024;  // open files looked at, over all of them
};

// Looks for "socket:[inode]" among the open files of every descendant of this process, stopping at
// the first. Past a limit it answers unknown rather than outsider: a command could otherwise hide
// among many processes or files. A descendant whose files cannot be listed (one that made itself
// undumpable) is unknown too.
SocketHolder find_socket_holder(uint64_t inode, const HolderLimits& limits = {});
std::string to_string(const SocketHolder& holder);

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
// loopback peers only) is the gateway's user and `holder` (asked only then, with the socket's
// inode) finds no descendant of the gateway holding it; any other peer only when remote clients
// are allowed.
using HolderLookup = std::function<SocketHolder(uint64_t inode)>;
PeerVerdict judge_peer(const PeerRules& rules, const boost::asio::ip::address& address, const PeerOwner& owner,
                       const HolderLookup& holder = [](uint64_t inode) { return find_socket_holder(inode); });

}  // namespace tavrel::net
