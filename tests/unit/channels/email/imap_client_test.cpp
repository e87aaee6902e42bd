// The IMAP reader against a server that misbehaves after the login: an answer line that never
// ends, a connection closed in the middle of an answer, a literal larger than the mail bound. Each
// ends the session with an ImapError instead of growing or hanging. (The well-behaved server is
// Dovecot, in email_channel_test.cpp.)

#include "tavrel/channels/email/imap_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::channels::email {
namespace {

// A plain-text IMAP server on 127.0.0.1 for one connection: greets, accepts any login, answers
// SELECT, and hands every other command to `misbehave` (with the command's tag).
class BadServer {
 public:
  // The socket is bound and listening before the constructor returns, so a client may connect at
  // once, even if the thread hasn't reached accept yet. Port 0 lets the kernel choose a free port,
  // which getsockname reads back.
  explicit BadServer(std::function<void(int fd, const std::string& tag)> misbehave)
      : misbehave_(std::move(misbehave)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last because serve() uses listener_ and misbehave_, which must be set by then.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept that no client ever reached, so the join can't wait
  // forever. If the thread is reading commands instead, it ends when the client closes its side;
  // the test gets this by declaring the client after the server.
  ~BadServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a client
  // that has hung up into an error return, where SIGPIPE would end the whole test process.
  static void say(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads byte by byte, so nothing beyond the line is consumed and no buffer has to be kept
  // between calls. Returns false when the client closes or the read fails, which ends the loop in
  // serve().
  static bool read_line(int fd, std::string& line) {
    line.clear();
    char ch;
    while (::recv(fd, &ch, 1, 0) == 1) {
      if (ch == '\n') return true;
      if (ch != '\r') line += ch;
    }
    return false;
  }
  void serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // Offers SASL-IR with PLAIN, so a client can put its credentials on the AUTHENTICATE line
    // itself. The branch below relies on that and answers OK without asking for more.
    say(fd, "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] fake ready\r\n");
    std::string line;
    while (read_line(fd, line)) {
      // The tag is everything before the first space: "A1 SELECT INBOX" gives "A1" and the command
      // "SELECT INBOX". Every final answer must repeat the tag for the client to match it.
      const std::string tag = line.substr(0, line.find(' '));
      const std::string cmd = line.substr(line.find(' ') + 1);
      if (cmd.rfind("CAPABILITY", 0) == 0) {
        say(fd, "* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN\r\n" + tag + " OK done\r\n");
      } else if (cmd.rfind("AUTHENTICATE", 0) == 0 || cmd.rfind("LOGIN", 0) == 0) {
        say(fd, tag + " OK logged in\r\n");
      } else if (cmd.rfind("SELECT", 0) == 0) {
        // The 7 is the UIDVALIDITY that the test expects select() to return.
        say(fd, "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n");
      } else {
        // The connection is closed right after this one answer, so every case ends in a hang-up.
        // For the answer cut off in the middle, that hang-up is the fault being tested.
        misbehave_(fd, tag);
        break;
      }
    }
    ::close(fd);
  }

  std::function<void(int, const std::string&)> misbehave_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Stops silently once the client is gone. That is a normal end for the endless line, where the
// client gives up while data is still being sent.
void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The misbehave function runs on the server's thread and call on the test's. The fragment must
// occur in the ImapError's text, so an error raised for another reason doesn't pass.
struct BadCase {
  const char* name;
  std::function<void(int fd, const std::string& tag)> misbehave;
  std::function<void(ImapClient&)> call;
  const char* error_fragment;
};

TEST(ImapClientBadServer, MisbehaviourEndsTheSessionWithAnErrorNeverGrowthOrAHang) {
  // The endless line goes 2 MiB past kMaxLine without a line end, so the limit is sure to be
  // crossed. The oversized mail announces 5,000,000 bytes against a bound of 1,000,000 but sends
  // only 1,000, so the client has to refuse on the announced size, before reading the content.
  const std::vector<BadCase> cases = {
      {"an answer line that never ends",
       [](int fd, const std::string&) {
         const std::string chunk(1 << 20, '7');
         send_all(fd, "* SEARCH ");
         for (size_t sent = 0; sent < ImapClient::kMaxLine + (size_t{2} << 20); sent += chunk.size()) send_all(fd, chunk);
       },
       [](ImapClient& c) { c.uid_search("UNSEEN"); }, "too long"},
      {"the connection closed in the middle of an answer",
       [](int fd, const std::string&) { send_all(fd, "* SEARCH 1 2"); },
       [](ImapClient& c) { c.uid_search("UNSEEN"); }, "closed"},
      {"a mail larger than the bound",
       [](int fd, const std::string&) { send_all(fd, "* 1 FETCH (UID 5 BODY[] {5000000}\r\n" + std::string(1000, 'x')); },
       [](ImapClient& c) { c.fetch_message(5, -1, 1000000); }, "exceeds the bound"},
      {"the server says goodbye",
       [](int fd, const std::string&) { send_all(fd, "* BYE shutting down\r\n"); },
       [](ImapClient& c) { c.uid_search("ALL"); }, "ended the session"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    BadServer server(c.misbehave);
    ImapSettings settings;
    settings.server.host = "127.0.0.1";
    settings.server.port = server.port();
    settings.server.username = "u";
    settings.server.password = "p";
    settings.use_ssl = false;
    // Keeps a client that misses the fault from waiting indefinitely; the timeout's error would
    // then not contain the expected fragment.
    settings.read_timeout = std::chrono::seconds(10);
    std::stop_source stop;
    ImapClient client(settings, stop.get_token());
    ASSERT_EQ(client.select("INBOX"), 7u);
    try {
      c.call(client);
      ADD_FAILURE() << "no error";
    } catch (const ImapError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_fragment), std::string::npos) << e.what();
    }
    // The session is out of step: further commands refuse at once.
    EXPECT_THROW(client.uid_search("ALL"), ImapError);
    // Logging out of a broken session must not throw; an exception here would fail the test.
    client.logout();
  }
}

TEST(ImapClientBadServer, UidSetsQuotedStringsAndMailboxNames) {
  EXPECT_EQ(uid_set({3, 5, 9}), "3,5,9");
  // Quotes and backslashes get a backslash in front, while CR and LF are dropped, since a line end
  // inside the string would end the command early.
  EXPECT_EQ(imap_quote("Sent \"old\"\\x\r\n"), "\"Sent \\\"old\\\"\\\\x\"");
  // IMAP's modified UTF-7: text outside ASCII becomes base64 of its UTF-16 units between & and -,
  // and a plain & becomes &-. For example ü is 00 FC, which gives APw. The emoji needs two units,
  // D83D DE00, giving 2D3eAA.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"INBOX", "INBOX"}, {"Entwürfe", "Entw&APw-rfe"}, {"收件箱", "&ZTZO9nux-"},
      {"Sent & Co", "Sent &- Co"}, {"😀", "&2D3eAA-"}, {"a收b", "a&ZTY-b"},
  };
  for (const auto& [utf8, imap] : names) EXPECT_EQ(imap_mailbox_name(utf8), imap) << utf8;
}

}  // namespace
}  // namespace tavrel::channels::email
