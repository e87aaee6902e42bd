// Who owns the socket at the other end of a loopback connection, asked of the real kernel, and the
// rule that decides who the desktop socket serves.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/run_loop.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/peer_credentials.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::net {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using tcp = ip::tcp;

struct Pair {
  boost::asio::io_context ctx;
  tcp::acceptor acceptor{ctx};
  tcp::socket client{ctx};
  tcp::socket server{ctx};

  explicit Pair(const char* address) {
    const tcp::endpoint at(ip::make_address(address), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  PeerOwner owner() { return loopback_peer_owner(server.remote_endpoint(), server.local_endpoint()); }
};

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(PeerCredentials, TheKernelNamesTheOwnerOfALoopbackPeer) {
  std::vector<const char*> addresses{"127.0.0.1"};
  if (has_ipv6_loopback()) addresses.push_back("::1");
  for (const char* address : addresses) {
    Pair pair(address);
    const PeerOwner owner = pair.owner();
    ASSERT_TRUE(owner.uid) << address << ": " << owner.error;
    EXPECT_EQ(*owner.uid, ::geteuid()) << address;
    // /proc shows the same socket with the same owner.
    std::string table;
    {
      FILE* f = std::fopen(std::string(address)[0] == ':' ? "/proc/net/tcp6" : "/proc/net/tcp", "r");
      ASSERT_NE(f, nullptr);
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) table.append(buffer, n);
      std::fclose(f);
    }
    const auto from_proc = owner_in_proc_net_tcp(table, pair.server.remote_endpoint(), pair.server.local_endpoint());
    ASSERT_TRUE(from_proc) << address;
    EXPECT_EQ(*from_proc, ::geteuid());

    // Once the peer has closed its socket, no process holds it: no owner, so it is refused.
    pair.client.close();
    const PeerOwner gone = pair.owner();
    EXPECT_FALSE(gone.uid) << address;
    EXPECT_FALSE(gone.error.empty());
  }
}

TEST(PeerCredentials, APeerRunningAsAnotherUserIsSeenAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork: drop to nobody, connect, wait for the parent to close.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  tcp::socket server(ctx);
  acceptor.accept(server);
  const PeerOwner owner = loopback_peer_owner(server.remote_endpoint(), server.local_endpoint());
  server.close();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(owner.uid) << owner.error;
  EXPECT_EQ(*owner.uid, 65534u);
}

// A peer started by this process (a child, as the model's commands are) or by nobody related to it
// (a grandchild whose parent has left, re-parented away from us), connected to `acceptor`: it
// connects and waits for the server to close.
struct ForkedPeer {
  enum class Kind { child, undumpable_child, orphan };
  pid_t pid = -1;

  ForkedPeer(Kind kind, uint16_t port) {
    pid = ::fork();
    if (pid != 0) return;
    // Only calls that are safe after fork from here on.
    if (kind == Kind::orphan) {
      const pid_t grandchild = ::fork();
      if (grandchild != 0) ::_exit(grandchild > 0 ? 0 : 4);
      ::setsid();
    }
    if (kind == Kind::undumpable_child) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  // The child (for an orphan, the parent that left at once).
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST(PeerCredentials, APeerHeldByAProcessThisOneStartedIsRefused) {
  using Kind = ForkedPeer::Kind;
  struct Case {
    const char* name;
    Kind kind;
    HolderLimits limits;
    SocketHolder::Kind holder;
    const char* reason;  // in the verdict
  };
  const Case cases[] = {
      {"child", Kind::child, {}, SocketHolder::Kind::descendant, "which this gateway started"},
      // Re-parented away: not this gateway's, as the user's own client is not.
      {"orphan", Kind::orphan, {}, SocketHolder::Kind::outsider, ""},
      // Past a limit nothing is known, and a peer that might be a descendant is refused.
      {"too many processes", Kind::child, {0, 64 * 1024}, SocketHolder::Kind::unknown, "more than 0 descendant"},
      {"too many files", Kind::child, {256, 1}, SocketHolder::Kind::unknown, "more than 1 open files"},
      // A command that made its files unlistable cannot hide behind that (root lists them all the same).
      {"undumpable child", Kind::undumpable_child, {},
       ::geteuid() == 0 ? SocketHolder::Kind::descendant : SocketHolder::Kind::unknown,
       ::geteuid() == 0 ? "which this gateway started" : "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    ForkedPeer peer(c.kind, acceptor.local_endpoint().port());
    ASSERT_GT(peer.pid, 0);
    if (c.kind == Kind::orphan) {
      const int status = peer.reap();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    tcp::socket server(ctx);
    acceptor.accept(server);
    const PeerOwner owner = loopback_peer_owner(server.remote_endpoint(), server.local_endpoint());
    ASSERT_TRUE(owner.uid) << owner.error;
    EXPECT_NE(owner.inode, 0u);
    const SocketHolder holder = find_socket_holder(owner.inode, c.limits);
    PeerRules rules;
    rules.owner_uid = ::geteuid();
    const PeerVerdict verdict = judge_peer(rules, server.remote_endpoint().address(), owner,
                                           [&](uint64_t inode) { return find_socket_holder(inode, c.limits); });
    server.close();
    if (c.kind != Kind::orphan) {
      const int status = peer.reap();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(holder.kind, c.holder) << to_string(holder);
    if (c.holder == SocketHolder::Kind::descendant) EXPECT_EQ(holder.pid, peer.pid);
    EXPECT_EQ(verdict.accepted, c.holder == SocketHolder::Kind::outsider) << verdict.reason;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << verdict.reason;
  }
  // This process's own socket, while it has children that hold others: the owner's own client.
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ForkedPeer bystander(ForkedPeer::Kind::child, acceptor.local_endpoint().port());
  tcp::socket held(ctx);
  acceptor.accept(held);
  Pair pair("127.0.0.1");
  const PeerOwner owner = pair.owner();
  ASSERT_TRUE(owner.uid) << owner.error;
  PeerRules rules;
  rules.owner_uid = ::geteuid();
  const PeerVerdict verdict = judge_peer(rules, pair.server.remote_endpoint().address(), owner);
  held.close();
  bystander.reap();
  EXPECT_TRUE(verdict.accepted) << verdict.reason;
}

TEST(PeerCredentials, ProcTablesAreReadByAddressPortAndState) {
  // 127.0.0.1:40000 -> 127.0.0.1:8765 owned by 1000; the same pair once in TIME_WAIT (uid 0, no
  // inode) must not pass for root's; a listener on the peer's port neither.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 0100007F:223D 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:9C41 0100007F:223D 06 00000000:00000000 03:00000F9F 00000000     0        0 0 3 0\n"
      "   2: 0100007F:9C42 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 0\n";
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:223D 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 99 1 0\n";
  const auto local4 = tcp::endpoint(ip::make_address("127.0.0.1"), 8765);
  const auto local6 = tcp::endpoint(ip::make_address("::1"), 8765);
  struct Case {
    const std::string* table;
    const char* peer;
    uint16_t port;
    tcp::endpoint local;
    std::optional<uint32_t> uid;
  };
  const Case cases[] = {
      {&v4, "127.0.0.1", 40000, local4, 1000u},
      {&v4, "::ffff:127.0.0.1", 40000, local4, 1000u},  // a dual-stack listener's view of it
      {&v4, "127.0.0.1", 40001, local4, std::nullopt},  // TIME_WAIT
      {&v4, "127.0.0.1", 40002, local4, std::nullopt},  // a listener
      {&v4, "127.0.0.1", 40003, local4, std::nullopt},  // not there
      {&v4, "127.0.0.2", 40000, local4, std::nullopt},
      {&v6, "::1", 40000, local6, 1001u},
      {&v6, "::1", 40000, tcp::endpoint(ip::make_address("::1"), 8766), std::nullopt},
  };
  for (const auto& c : cases) {
    uint64_t inode = 0;
    EXPECT_EQ(owner_in_proc_net_tcp(*c.table, tcp::endpoint(ip::make_address(c.peer), c.port), c.local, &inode),
              c.uid)
        << c.peer << ":" << c.port;
    if (c.uid) EXPECT_EQ(inode, c.table == &v4 ? 4242u : 99u) << c.peer << ":" << c.port;
  }
}

TEST(PeerCredentials, LoopbackPeersMustBeTheOwnersAndOthersNeedAllowRemote) {
  struct Case {
    const char* address;
    std::optional<uint32_t> uid;
    bool allow_remote;
    bool accepted;
    const char* reason;
  };
  const Case cases[] = {
      {"127.0.0.1", 1000u, false, true, ""},
      {"127.3.4.5", 1000u, false, true, ""},
      {"::1", 1000u, false, true, ""},
      {"::ffff:127.0.0.1", 1000u, false, true, ""},
      {"127.0.0.1", 65534u, false, false, "belongs to user 65534, not to this gateway's user 1000"},
      {"127.0.0.1", 0u, true, false, "belongs to user 0"},  // root's peer is not the user's own
      {"127.0.0.1", std::nullopt, true, false, "owner of its socket is unknown"},
      {"192.168.1.7", std::nullopt, false, false, "channels.web.allowRemote"},
      {"fe80::1", std::nullopt, false, false, "channels.web.allowRemote"},
      {"192.168.1.7", std::nullopt, true, true, ""},
  };
  for (const auto& c : cases) {
    PeerRules rules;
    rules.owner_uid = 1000;
    rules.allow_remote = c.allow_remote;
    PeerOwner owner;
    owner.uid = c.uid;
    owner.inode = 7;
    const PeerVerdict verdict =
        judge_peer(rules, ip::make_address(c.address), owner, [](uint64_t) { return SocketHolder{}; });
    EXPECT_EQ(verdict.accepted, c.accepted) << c.address;
    EXPECT_NE(verdict.reason.find(c.reason), std::string::npos) << c.address << ": " << verdict.reason;
  }
}

// The server answers a refused peer 403 to its request (upgrade or page) and logs it once.
TEST(PeerCredentials, TheServerRefusesAPeerOfAnotherUser) {
  log::Capture logs;
  std::vector<std::string> answers;
  int handled = 0;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    WsServerOptions options;
    options.host = "127.0.0.1";
    options.owner_uid = ::geteuid() + 1;  // this process's sockets are now someone else's
    WsServer server(ex, options, [&](std::shared_ptr<WsConnection>) -> awaitable<void> {
      ++handled;
      co_return;
    });
    server.listen();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    for (const std::string& request :
         {"GET / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
          "GET / HTTP/1.1\r\n" + host + "\r\n"}) {
      tcp::socket s(ex);
      co_await s.async_connect(tcp::endpoint(ip::make_address("127.0.0.1"), server.port()),
                               boost::asio::use_awaitable);
      co_await boost::asio::async_write(s, boost::asio::buffer(request), boost::asio::use_awaitable);
      std::string answer;
      co_await boost::asio::async_read_until(s, boost::asio::dynamic_buffer(answer), "\r\n",
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      answers.push_back(answer.substr(0, answer.find("\r\n")));
    }
    co_await server.close();
  }, 10s);
  EXPECT_EQ(answers, (std::vector<std::string>{"HTTP/1.1 403 Forbidden", "HTTP/1.1 403 Forbidden"}));
  EXPECT_EQ(handled, 0);
  EXPECT_TRUE(logs.contains("warning|Refused WebSocket connection from 127.0.0.1:"));
  EXPECT_TRUE(logs.contains(fmt::format("belongs to user {}, not to this gateway's user {}", ::geteuid(),
                                        ::geteuid() + 1)));
}

}  // namespace
}  // namespace tavrel::net
