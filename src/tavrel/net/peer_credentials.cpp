#include "tavrel/net/peer_credentials.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "tavrel/core/subprocess.hpp"

namespace tavrel::net {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for (a dual-stack listener sees IPv4
// peers so; their sockets are IPv4 sockets).
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// The address as the kernel's four 32-bit words (network byte order, as stored).
std::array<uint32_t, 4> words(const ip::address& a) {
  std::array<uint32_t, 4> out{};
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&out[0], bytes.data(), 4);
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out.data(), bytes.data(), 16);
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One exact lookup over NETLINK_SOCK_DIAG. The kernel answers while it handles the request, so the
// receive returns at once; its time limit only guards against the unexpected.
PeerOwner ask_kernel(const ip::address& peer_address, uint16_t peer_port, const ip::address& local_address,
                     uint16_t local_port) {
  PeerOwner owner;
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) {
    owner.error = std::string("socket diagnostics unavailable: ") + std::strerror(errno);
    return owner;
  }
  timeval limit{0, 200 * 1000};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = peer_address.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The peer's own socket: its source is the peer's address, its destination ours.
  request.body.id.idiag_sport = htons(peer_port);
  request.body.id.idiag_dport = htons(local_port);
  const auto src = words(peer_address);
  const auto dst = words(local_address);
  std::memcpy(request.body.id.idiag_src, src.data(), sizeof src);
  std::memcpy(request.body.id.idiag_dst, dst.data(), sizeof dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    owner.error = std::string("socket diagnostics request failed: ") + std::strerror(errno);
    return owner;
  }
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(sock.fd, reply, sizeof reply, 0);
  if (n < 0) {
    owner.error = std::string("no answer from socket diagnostics: ") + std::strerror(errno);
    return owner;
  }
  auto* h = reinterpret_cast<nlmsghdr*>(reply);
  std::size_t left = static_cast<std::size_t>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      owner.error = e->error == -ENOENT ? std::string("no such socket") : std::string(std::strerror(-e->error));
      return owner;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The exact lookup falls back to a listener on the peer's port when the peer has gone: only the
    // connected socket itself, still held by a process (it has an inode), tells its owner.
    const bool same = m->id.idiag_sport == htons(peer_port) && m->id.idiag_dport == htons(local_port) &&
                      std::memcmp(m->id.idiag_dst, dst.data(), peer_address.is_v4() ? 4 : 16) == 0;
    if (!same || m->idiag_inode == 0 || m->idiag_state == TCP_LISTEN || m->idiag_state == TCP_TIME_WAIT) {
      owner.error = "closed by the peer";
      owner.gone = true;
      return owner;
    }
    owner.uid = m->idiag_uid;
    owner.inode = m->idiag_inode;
    return owner;
  }
  owner.error = "unexpected answer from socket diagnostics";
  return owner;
}

bool read_small_file(const char* path, std::string& out) {
  // A table the kernel writes from memory; bounded all the same (about 150 bytes a socket).
  Fd file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (64u << 20)) return true;
  }
}

// "0100007F:1F90" or the 32-digit IPv6 form: the words as the kernel prints them (each in the
// machine's byte order of the stored value).
bool parse_proc_endpoint(std::string_view text, std::array<uint32_t, 4>& address, std::size_t& words_used,
                         uint16_t& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  words_used = hex.size() / 8;
  address = {};
  for (std::size_t i = 0; i < words_used; ++i) {
    const std::string word(hex.substr(i * 8, 8));
    char* end = nullptr;
    address[i] = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (end != word.c_str() + 8) return false;
  }
  const std::string port_text(text.substr(colon + 1));
  char* end = nullptr;
  const unsigned long value = std::strtoul(port_text.c_str(), &end, 16);
  if (port_text.empty() || *end != '\0' || value > 0xffff) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool is_loopback_peer(const ip::address& address) { return unmapped(address).is_loopback(); }

SocketHolder find_socket_holder(uint64_t inode, const HolderLimits& limits) {
  SocketHolder holder;
  // Gone or exited descendants are skipped; the one holding the socket is alive while we look,
  // since the socket is connected to us.
  const Descendants descendants = list_descendants(limits.max_processes);
  if (!descendants.complete) {
    holder.kind = SocketHolder::Kind::unknown;
    holder.detail = fmt::format("this gateway has more than {} descendant processes to look through",
                                limits.max_processes);
    return holder;
  }
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::size_t descriptors = 0;
  for (const pid_t pid : descendants.pids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* dir = ::opendir(path);
    if (!dir) {
      if (errno == ENOENT || errno == ESRCH) continue;  // ended since it was listed
      holder.kind = SocketHolder::Kind::unknown;
      holder.pid = pid;
      holder.detail = fmt::format("the open files of process {}, started by this gateway, cannot be read ({})",
                                  pid, std::strerror(errno));
      return holder;
    }
    bool found = false, too_many = false;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      if (++descriptors > limits.max_descriptors) {
        too_many = true;
        break;
      }
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target);
      if (n == static_cast<ssize_t>(wanted.size()) && std::memcmp(target, wanted.data(), wanted.size()) == 0) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    if (found) {
      holder.kind = SocketHolder::Kind::descendant;
      holder.pid = pid;
      return holder;
    }
    if (too_many) {
      holder.kind = SocketHolder::Kind::unknown;
      holder.detail = fmt::format("processes started by this gateway hold more than {} open files to look through",
                                  limits.max_descriptors);
      return holder;
    }
  }
  return holder;
}

std::string to_string(const SocketHolder& holder) {
  switch (holder.kind) {
    case SocketHolder::Kind::outsider:
      return "held by no process this gateway started";
    case SocketHolder::Kind::descendant:
      return fmt::format("its socket is held by process {}, which this gateway started (a command, browser or "
                         "MCP server it runs may not act as its user)",
                         holder.pid);
    case SocketHolder::Kind::unknown:
      break;
  }
  return fmt::format("whether a process this gateway started holds its socket is unknown: {}", holder.detail);
}

std::optional<uint32_t> owner_in_proc_net_tcp(const std::string& table, const tcp::endpoint& peer,
                                              const tcp::endpoint& local, uint64_t* inode_out) {
  const ip::address peer_address = unmapped(peer.address());
  const ip::address local_address = unmapped(local.address());
  const auto want_src = words(peer_address);
  const auto want_dst = words(local_address);
  const std::size_t want_words = peer_address.is_v4() ? 1 : 4;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    std::array<uint32_t, 4> src{}, dst{};
    std::size_t src_words = 0, dst_words = 0;
    uint16_t src_port = 0, dst_port = 0;
    if (!parse_proc_endpoint(local_text, src, src_words, src_port) ||
        !parse_proc_endpoint(remote_text, dst, dst_words, dst_port))
      continue;
    // The table prints each stored word as a number: the same bits as our words in memory.
    if (src_words != want_words || dst_words != want_words || src_port != peer.port() || dst_port != local.port())
      continue;
    if (!std::equal(src.begin(), src.begin() + want_words, want_src.begin()) ||
        !std::equal(dst.begin(), dst.begin() + want_words, want_dst.begin()))
      continue;
    // 0A is a listener, 06 TIME_WAIT; inode 0 is a socket no process holds any more.
    if (state == "0A" || state == "06" || inode == "0") return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0') return std::nullopt;
    const unsigned long long number = std::strtoull(inode.c_str(), &end, 10);
    if (*end != '\0' || number == 0) return std::nullopt;
    if (inode_out) *inode_out = number;
    return static_cast<uint32_t>(value);
  }
  return std::nullopt;
}

PeerOwner loopback_peer_owner(const tcp::endpoint& peer, const tcp::endpoint& local) {
  const ip::address peer_address = unmapped(peer.address());
  ip::address local_address = unmapped(local.address());
  // Once the kernel has named an owner, its socket diagnostics work here: "no such socket" then
  // means the peer has gone, and a peer that connects and leaves in a loop costs no table reads.
  static std::atomic<bool> diagnostics_work{false};
  PeerOwner owner = ask_kernel(peer_address, peer.port(), local_address, local.port());
  if (owner.uid) diagnostics_work = true;
  if (owner.uid || owner.gone) return owner;
  if (diagnostics_work && owner.error == "no such socket") {
    owner.error = "closed by the peer";
    owner.gone = true;
    return owner;
  }
  // Not found, or socket diagnostics refused (a kernel without its TCP module, a sandbox): the
  // same from /proc, which tells both apart.
  std::string table;
  const char* path = peer_address.is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
  if (!read_small_file(path, table)) {
    owner.error += fmt::format("; {} unreadable", path);
    return owner;
  }
  if (auto uid = owner_in_proc_net_tcp(table, tcp::endpoint(peer_address, peer.port()),
                                       tcp::endpoint(local_address, local.port()), &owner.inode)) {
    owner.uid = uid;
    owner.error.clear();
    return owner;
  }
  // Neither knows it: the peer closed its socket (or it is lingering in TIME_WAIT).
  owner.error = "closed by the peer";
  owner.gone = true;
  return owner;
}

PeerVerdict judge_peer(const PeerRules& rules, const ip::address& address, const PeerOwner& owner,
                       const HolderLookup& holder) {
  PeerVerdict verdict;
  if (!is_loopback_peer(address)) {
    verdict.accepted = rules.allow_remote;
    if (!verdict.accepted)
      verdict.reason = "another machine may connect only when channels.web.allowRemote is true (an SSH tunnel "
                       "to 127.0.0.1 is the safer way)";
    return verdict;
  }
  if (!owner.uid) {
    verdict.reason =
        fmt::format("the owner of its socket is unknown ({})", owner.error.empty() ? "not found" : owner.error);
    verdict.quiet = owner.gone;
    return verdict;
  }
  if (*owner.uid != rules.owner_uid) {
    verdict.reason = fmt::format("its socket belongs to user {}, not to this gateway's user {}", *owner.uid,
                                 rules.owner_uid);
    return verdict;
  }
  const SocketHolder held = owner.inode ? holder(owner.inode)
                                        : SocketHolder{SocketHolder::Kind::unknown, 0, "its socket has no inode"};
  if (held.kind != SocketHolder::Kind::outsider) {
    verdict.reason = to_string(held);
    return verdict;
  }
  verdict.accepted = true;
  return verdict;
}

}  // namespace tavrel::net
