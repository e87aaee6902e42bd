// The e-mail channel against real mail servers (tests/fakes/mail_servers.py: Dovecot for IMAP,
// aiosmtpd for SMTP with STARTTLS and AUTH, a throw-away certificate). Each test reads its own
// mailbox, so tests share one pair of servers.

#include "tavrel/channels/email/email_channel.hpp"
#include "tavrel/channels/email/email_config.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/email/mime.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::email {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::FakeService;
using testing::ScopedEnv;
using testing::TempHome;

// The servers, started once for the suite.
struct Servers {
  // The script writes this file at start. Later helper commands get its path through --info and so
  // find the servers that are already running.
  stdfs::path info_file;
  std::unique_ptr<FakeService> service;
  // Parsed content of that file: ports, accounts, the CA file and the spool directory.
  Json info;
};

// Set in SetUpTestSuite and cleared in TearDownTestSuite. helper() and the fixture dereference it
// without a test, so they may only be used between the two.
Servers* servers = nullptr;

// Runs a shell command and returns its standard output. A failure is thrown, so a broken helper
// fails the test with the command in the message instead of returning an empty string that would
// be parsed.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its wait status, which is non-zero both for a failing
  // exit code and for a process ended by a signal.
  const int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

// The same script serves as a command line tool once the servers run. The parts are joined without
// quoting, so paths and mailbox names must hold no spaces or shell characters.
std::string helper() {
  return "/usr/bin/python3 " + (testing::source_root() / "tests" / "fakes" / "mail_servers.py").string() +
         " --info " + servers->info_file.string();
}

class EmailChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers = new Servers;
    // The process id keeps test programs running side by side from overwriting each other's file.
    servers->info_file = stdfs::temp_directory_path() / ("tavrel-mail-info-" + std::to_string(::getpid()) + ".json");
    servers->service = std::make_unique<FakeService>("mail_servers.py",
                                                     std::vector<std::string>{"--info", servers->info_file.string()});
    // The file is read straight after the service is constructed, so this relies on the script
    // having written it by the time FakeService counts it as started.
    servers->info = Json::parse(*fs::read_file(servers->info_file));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With the error_code a file that is already gone does not throw during teardown.
    stdfs::remove(servers->info_file, ec);
    delete servers;
    servers = nullptr;
  }

  // The servers use a throw-away certificate, so its CA file has to be named as the trusted roots
  // before a channel connects. Otherwise each TLS handshake fails, as the STARTTLS test shows.
  EmailChannelTest() : trust_("SSL_CERT_FILE", servers->info["ca_file"].get<std::string>()) {
    // The token is global state. The channel copies it into the metadata of the mails it hands on,
    // where the first test looks for it, and the destructor clears it for the next test.
    providers::set_auth_token(std::string("login-mail"));
    cfg_.enabled = true;
    // Without consent a channel neither starts nor sends, so the tests that need mail traffic
    // depend on this flag.
    cfg_.consent_granted = true;
    cfg_.imap_host = "127.0.0.1";
    cfg_.imap_port = servers->info["imaps"].get<int64_t>();
    cfg_.imap_username = servers->info["user"];
    cfg_.imap_password = servers->info["password"];
    cfg_.imap_use_ssl = true;
    cfg_.smtp_host = "127.0.0.1";
    cfg_.smtp_port = servers->info["smtp"].get<int64_t>();
    cfg_.smtp_username = servers->info["smtp_user"];
    cfg_.smtp_password = servers->info["smtp_password"];
    cfg_.smtp_use_tls = true;
    cfg_.from_address = "bot@example.test";
    // Each test reads a mailbox of its own.
    cfg_.imap_mailbox = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  ~EmailChannelTest() override { providers::set_auth_token(std::nullopt); }

  // Puts a raw mail into the test's mailbox and returns the UID that the helper prints. The mail
  // goes through a file because it may hold bytes and sizes that would not fit on a command line.
  uint32_t deliver(const std::string& raw) {
    const stdfs::path file = home_.path() / "mail.eml";
    fs::write_file_atomic(file, raw);
    return static_cast<uint32_t>(
        std::stoul(run_command(helper() + " --mailbox " + cfg_.imap_mailbox + " --deliver " + file.string())));
  }

  // {uid: flags} of the test's mailbox.
  Json flags() { return Json::parse(run_command(helper() + " --flags-of " + cfg_.imap_mailbox)); }
  // Asks the server, not the channel, so it shows what another mail client would see. The UIDs are
  // the keys of a JSON object and therefore looked up as strings.
  bool seen(uint32_t uid) {
    const Json f = flags()[std::to_string(uid)];
    return std::find(f.begin(), f.end(), Json("\\Seen")) != f.end();
  }

  // A channel that hands on a whole poll at once (nothing answers in these tests).
  std::unique_ptr<EmailChannel> channel() {
    // The state directory lies under the test's home, so a second channel made in the same test
    // finds what the first one stored there. That is how a restart is simulated.
    auto ch = std::make_unique<EmailChannel>(cfg_, bus_, home_.path() / ".tavrel" / "email");
    ch->set_answer_wait(Clock::duration::zero());
    return ch;
  }

  // Runs exactly one poll without start(), so no background work is involved and the caller can
  // look at the queue and the flags as soon as this returns.
  void poll(EmailChannel& ch) {
    testing::run_loop([&]() -> awaitable<void> { co_await ch._poll_once(); }, std::chrono::seconds(60));
  }

  std::vector<bus::InboundMessage> received() {
    std::vector<bus::InboundMessage> out;
    // The size is checked first so that consume_inbound is not called on an empty queue, where it
    // would wait.
    while (bus_.inbound_size() > 0)
      testing::run_loop([&]() -> awaitable<void> { out.push_back(co_await bus_.consume_inbound()); });
    return out;
  }

  // Mails the SMTP server accepted so far, oldest first.
  std::vector<std::string> sent() {
    // The spool belongs to the whole suite and keeps the mails of earlier tests. Callers therefore
    // compare the count before and after a send and do not expect a fixed number.
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(servers->info["spool"].get<std::string>()))
      if (e.path().extension() == ".eml") files.push_back(e.path());
    // directory_iterator gives no order. Sorting by name puts the newest mail last as long as the
    // server's file names sort by arrival, and callers rely on that when they read back().
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(*fs::read_file(f));
    return out;
  }

  TempHome home_;
  ScopedEnv trust_;
  tavrel::channels::email::EmailConfig cfg_;
  bus::MessageBus bus_;
};

// Lines end in CRLF and an empty line parts the headers from the body, as mail requires. The date
// is fixed so that tests can compare the resulting text literally.
std::string mail(const std::string& from, const std::string& subject, const std::string& id, const std::string& body) {
  return "From: " + from + "\r\nTo: bot@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + id + "\r\n\r\n" + body + "\r\n";
}

TEST_F(EmailChannelTest, AllowedMailIsHandedOnAndMarkedReadOthersStayUnread) {
  cfg_.allow_from = {"alice@example.com"};
  const uint32_t alice = deliver(mail("Alice <Alice@Example.com>", "hello", "<m1@example.com>", "Hi bot."));
  const uint32_t stranger = deliver(mail("mallory@evil.test", "buy", "<s1@evil.test>", "spam"));
  // Without a From header there is no address to hold against the list, so the mail is left alone
  // and unread.
  const uint32_t nobody = deliver("Subject: no sender\r\n\r\nwho?\r\n");
  log::Capture logs;
  auto ch = channel();
  poll(*ch);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].channel, "email");
  EXPECT_EQ(got[0].sender_id, "alice@example.com");
  EXPECT_EQ(got[0].chat_id, "alice@example.com");
  // The agent gets a short header block, an empty line and the body without its final line break.
  EXPECT_EQ(got[0].content,
            "Email received.\nFrom: alice@example.com\nSubject: hello\nDate: Tue, 15 Dec 2026 10:00:00 +0000\n\nHi bot.");
  EXPECT_EQ(got[0].metadata["message_id"], "<m1@example.com>");
  EXPECT_EQ(got[0].metadata["subject"], "hello");
  EXPECT_EQ(got[0].metadata["date"], "Tue, 15 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(got[0].metadata["sender_email"], "alice@example.com");
  EXPECT_EQ(got[0].metadata["uid"], std::to_string(alice));
  EXPECT_EQ(got[0].metadata["auth_token"], "login-mail");
  EXPECT_TRUE(seen(alice));
  EXPECT_FALSE(seen(stranger));
  EXPECT_FALSE(seen(nobody));
  EXPECT_TRUE(logs.contains("Access denied for sender mallory@evil.test on channel email"));

  // Polling goes on; the refused mails are neither handed on nor logged again in this run.
  const size_t lines = logs.lines().size();
  const uint32_t second = deliver(mail("alice@example.com", "again", "<m2@example.com>", "Me again."));
  poll(*ch);
  const auto next = received();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].metadata["uid"], std::to_string(second));
  EXPECT_FALSE(seen(stranger));
  // Only lines logged after the first poll are searched, since that poll rightly logged the
  // refusal once.
  for (size_t i = lines; i < logs.lines().size(); ++i) EXPECT_EQ(logs.lines()[i].find("mallory"), std::string::npos);
}

TEST_F(EmailChannelTest, HandledMailIsNeverHandedOnTwiceEvenAcrossRestartsWithReadFlagsOff) {
  // With read flags off the server keeps offering the same mail as unread. Only the channel's own
  // record of handled UIDs can then prevent a repeat, which is what this test isolates.
  cfg_.mark_seen = false;
  const uint32_t first = deliver(mail("bob@example.com", "one", "<b1@example.com>", "first"));
  {
    auto ch = channel();
    poll(*ch);
    ASSERT_EQ(received().size(), 1u);
    // The second poll of the same channel checks the record within one run. The block then ends
    // and destroys the channel, so the next one has to take the record from disk.
    poll(*ch);
    EXPECT_EQ(received().size(), 0u);
  }
  // A new channel over the same data directory: the restart.
  auto again = channel();
  // This channel has no memory of the first poll, so an empty queue means that it read the stored
  // UIDs.
  poll(*again);
  EXPECT_EQ(received().size(), 0u);
  // A new mail must still get through, which rules out a record that blocks everything after a
  // restart.
  const uint32_t second = deliver(mail("bob@example.com", "two", "<b2@example.com>", "second"));
  poll(*again);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metadata["uid"], std::to_string(second));
  EXPECT_FALSE(seen(first));
  EXPECT_FALSE(seen(second));
  const auto file = fs::read_file(home_.path() / ".tavrel" / "email" / "processed_uids.json");
  ASSERT_TRUE(file);
  // The comparison is exact: read and write for the owner and nothing for group or others.
  EXPECT_EQ(stdfs::status(home_.path() / ".tavrel" / "email" / "processed_uids.json").permissions() &
                stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(EmailChannelTest, LargeAttachmentsBrokenMimeAndCharsetsAreHandledAndPollingGoesOn) {
  // 50 MB of attachment (about 68 MB in base64), spooled to a file rather than held in memory.
  std::string big = "From: carol@example.com\r\nSubject: big\r\nMessage-ID: <c1@example.com>\r\n"
                    "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\n"
                    "see attached\r\n--BB\r\nContent-Type: application/octet-stream\r\n"
                    "Content-Disposition: attachment; filename=blob.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // Base64 turns 3 bytes into 4 characters, so a line of 76 characters carries 76 / 4 * 3 = 57
  // bytes. That is the divisor in the loop below: 52428800 / 57 gives 919803 full lines.
  const std::string line = std::string(76, 'A') + "\r\n";
  big.reserve(big.size() + (size_t{50} << 20) * 4 / 3 + 4096);
  for (size_t n = 0; n < (size_t{50} << 20) / 57; ++n) big += line;
  big += "--BB--\r\n";
  const uint32_t big_uid = deliver(big);
  // The test's own copy is dropped before the poll, so that it does not add to the memory in use
  // while the channel works on the mail.
  big.clear();
  big.shrink_to_fit();
  // The subject is an encoded word and the body base64, both in GB2312. They have to arrive as
  // UTF-8, each by its own decoding path.
  deliver("From: dave@example.com\r\nSubject: =?GB2312?B?xOO6w6OsysC95w==?=\r\n"
          "Content-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: base64\r\n\r\n1f3OxMTayN0=\r\n");
  // An empty boundary and bytes that are not valid UTF-8. The test only asks that the mail arrives
  // and does not stop the ones after it, and makes no demand on its body.
  deliver("From: erin@example.com\r\nSubject: broken\r\nContent-Type: multipart/mixed; boundary=\r\n\r\n--\r\n"
          "garbage \xff\xfe\r\n");
  // The charset does not exist, but the text is plain ASCII and has to come through unchanged.
  deliver("From: frank@example.com\r\nSubject: charset\r\nContent-Type: text/plain; charset=x-bogus\r\n\r\nplain "
          "text\r\n");
  deliver("From: gina@example.com\r\nSubject: long\r\n\r\n" + std::string(20000, 'y') + "\r\n");
  // The mail is nothing but a PDF, so there is no text to show and a fixed placeholder takes the
  // body's place.
  deliver("From: hugo@example.com\r\nSubject: scan\r\nContent-Type: application/pdf\r\n"
          "Content-Disposition: attachment; filename=s.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n");
  auto ch = channel();
  poll(*ch);
  const auto got = received();
  std::map<std::string, std::string> bodies;
  // The first empty line ends the header block that the channel puts in front, so what follows it
  // is the body.
  for (const auto& m : got) bodies[m.sender_id] = m.content.substr(m.content.find("\n\n") + 2);
  // The count is checked before the lookup because operator[] on a map would add an empty entry
  // for a missing sender.
  ASSERT_EQ(bodies.count("carol@example.com"), 1u);
  EXPECT_EQ(bodies["carol@example.com"], "see attached");
  EXPECT_TRUE(seen(big_uid));
  EXPECT_EQ(bodies["dave@example.com"], "正文内容");
  // The mails are handed on in the order of delivery, so index 1 is dave's, right after the big
  // one.
  EXPECT_EQ(got[1].metadata["subject"], "你好，世界");
  EXPECT_EQ(bodies.count("erin@example.com"), 1u);
  EXPECT_EQ(bodies["frank@example.com"], "plain text");
  // The body had 20000 characters and is cut to the first 12000.
  EXPECT_EQ(bodies["gina@example.com"], std::string(12000, 'y'));
  EXPECT_EQ(bodies["hugo@example.com"], "(empty email body)");
}

TEST_F(EmailChannelTest, PlainImapUpgradesWithStarttlsAndUntrustedCertificatesFailClosed) {
  cfg_.imap_use_ssl = false;
  cfg_.imap_port = servers->info["imap"].get<int64_t>();
  const uint32_t uid = deliver(mail("hank@example.com", "tls", "<h1@example.com>", "over starttls"));
  {
    // Without our certificate in the trusted roots nothing is read, nothing marked, no password sent.
    ScopedEnv untrusted("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    log::Capture logs;
    // Both ways to TLS are tried: the upgrade of a plain connection and TLS from the first byte.
    // Each has to refuse the certificate by itself.
    for (const bool ssl : {false, true}) {
      cfg_.imap_use_ssl = ssl;
      cfg_.imap_port = servers->info[ssl ? "imaps" : "imap"].get<int64_t>();
      // A channel keeps the settings it was built with, so each change to cfg_ needs a new one.
      auto ch = channel();
      poll(*ch);
    }
    EXPECT_EQ(received().size(), 0u);
    EXPECT_FALSE(seen(uid));
    int failures = 0;
    for (const auto& l : logs.lines()) {
      if (l.find("Email polling error") != std::string::npos) ++failures;
      // No log line may hold the password, including the lines about the failure itself.
      EXPECT_EQ(l.find(cfg_.imap_password), std::string::npos) << l;
    }
    // One error for each of the two modes. A poll logs the failure and returns instead of
    // throwing, so the loop goes through both.
    EXPECT_EQ(failures, 2);
    auto ch = channel();
    bus::OutboundMessage reply;
    reply.channel = "email";
    reply.chat_id = "hank@example.com";
    reply.content = "never sent";
    const size_t before = sent().size();
    // Sending behaves differently from polling: the failure is thrown to the caller, because a
    // reply that is quietly lost would look delivered. The spool count below confirms that nothing
    // left.
    EXPECT_THROW(testing::run_loop([&]() -> awaitable<void> { co_await ch->send(reply); }, std::chrono::seconds(60)),
                 std::runtime_error);
    EXPECT_EQ(sent().size(), before);
  }
  // The loop above ended in the TLS mode, so the settings go back to STARTTLS. The untrusted scope
  // is over and the same mail is now fetched, which shows that the failed polls did not record it
  // as handled.
  cfg_.imap_use_ssl = false;
  cfg_.imap_port = servers->info["imap"].get<int64_t>();
  auto ch = channel();
  poll(*ch);
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender_id, "hank@example.com");
  EXPECT_TRUE(seen(uid));
}

// One reply to send and what its headers must say. metadata is either that of a received mail or
// empty, in which case the channel falls back on what it remembers about the address.
struct ReplyCase {
  const char* name;
  Json metadata;
  std::string to;
  std::string subject;
  std::string in_reply_to;  // "" = no threading headers
};

TEST_F(EmailChannelTest, RepliesCarryTheRightSubjectAndThreadingHeaders) {
  cfg_.mark_seen = false;
  deliver(mail("ivy@example.com", "hello", "<i1@example.com>", "first"));
  deliver(mail("ivy@example.com", "later", "<i2@example.com>", "second"));
  deliver(mail("jack@example.com", "RE: hello", "<j1@example.com>", "re"));
  deliver("From: kim@example.com\r\n\r\nno subject, no id\r\n");
  // Ivy's latest mail has a subject but no id. The remembered subject becomes "no id" while the
  // remembered id stays the one from her second mail, and a case below depends on this split.
  deliver("From: ivy@example.com\r\nSubject: no id\r\n\r\nthird\r\n");
  auto ch = channel();
  poll(*ch);
  const auto got = received();
  // The cases index into got by delivery order: 0 is ivy's first mail and 4 her last.
  ASSERT_EQ(got.size(), 5u);
  // A subject in the metadata is used as it stands, while a remembered one gets "Re: " unless it
  // already starts so in any case. Received metadata also decides the threading: got[4] has no id,
  // so no older id is borrowed. With empty metadata the reply to ivy uses "Re: no id" and the id
  // of her second mail. The address with a display name finds nothing remembered and gets the
  // default subject.
  const std::vector<ReplyCase> cases = {
      {"answer to the first mail threads to it, not to the latest", got[0].metadata, "ivy@example.com", "hello",
       "<i1@example.com>"},
      {"answer to a mail without a message id threads to nothing", got[4].metadata, "ivy@example.com", "no id", ""},
      {"no metadata: the last subject gets the prefix, the last id", Json::object(), "ivy@example.com", "Re: no id",
       "<i2@example.com>"},
      {"a display name in the address", Json::object(), "Ivy Example <ivy@example.com>", "Re: tavrel reply", ""},
      {"a subject already starting with re: stays", Json::object(), "jack@example.com", "RE: hello",
       "<j1@example.com>"},
      {"no subject and no id received", Json::object(), "kim@example.com", "Re: tavrel reply", ""},
      {"never wrote", Json::object(), "new@example.com", "Re: tavrel reply", ""},
      {"metadata subject wins", Json{{"subject", "Weekly report"}}, "new@example.com", "Weekly report", ""},
  };
  for (const ReplyCase& c : cases) {
    // Names the case in the message of any check that fails inside this round.
    SCOPED_TRACE(c.name);
    const size_t before = sent().size();
    bus::OutboundMessage reply;
    reply.channel = "email";
    reply.chat_id = c.to;
    reply.content = "answer";
    reply.metadata = c.metadata;
    testing::run_loop([&]() -> awaitable<void> { co_await ch->send(reply); }, std::chrono::seconds(60));
    const auto all = sent();
    ASSERT_EQ(all.size(), before + 1);
    const std::string& raw = all.back();
    // Subject, sender and body are compared after decoding, while the threading headers are
    // searched in the raw text, where their exact form matters.
    const ParsedMail m = parse_mail(raw);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.sender, "bot@example.test");
    EXPECT_EQ(m.body, "answer");
    EXPECT_NE(raw.find("To: " + c.to), std::string::npos) << raw;
    if (c.in_reply_to.empty()) {
      EXPECT_EQ(raw.find("In-Reply-To:"), std::string::npos) << raw;
      EXPECT_EQ(raw.find("References:"), std::string::npos) << raw;
    } else {
      // The line break is part of the search, so the header must end right after this one id.
      EXPECT_NE(raw.find("In-Reply-To: " + c.in_reply_to + "\r\n"), std::string::npos) << raw;
      EXPECT_NE(raw.find("References: " + c.in_reply_to + "\r\n"), std::string::npos) << raw;
    }
  }

  // Automatic replies off: dropped unless forced; no consent: nothing is sent at all.
  cfg_.auto_reply_enabled = false;
  // A new channel picks up the changed setting. The older one still replies automatically.
  auto quiet = channel();
  const size_t before = sent().size();
  bus::OutboundMessage reply;
  reply.channel = "email";
  reply.chat_id = "ivy@example.com";
  reply.content = "dropped";
  testing::run_loop([&]() -> awaitable<void> { co_await quiet->send(reply); }, std::chrono::seconds(60));
  EXPECT_EQ(sent().size(), before);
  // force_send lifts only the switch for automatic replies. The same forced mail is sent again
  // below without consent and must not go out.
  reply.metadata = Json{{"force_send", true}};
  testing::run_loop([&]() -> awaitable<void> { co_await quiet->send(reply); }, std::chrono::seconds(60));
  EXPECT_EQ(sent().size(), before + 1);
  cfg_.consent_granted = false;
  auto no_consent = channel();
  testing::run_loop([&]() -> awaitable<void> { co_await no_consent->send(reply); }, std::chrono::seconds(60));
  EXPECT_EQ(sent().size(), before + 1);
}

TEST_F(EmailChannelTest, DateRangeFetchReadsWithoutMarkingOrRemembering) {
  const uint32_t a = deliver(mail("lena@example.com", "a", "<l1@example.com>", "one"));
  const uint32_t b = deliver(mail("lena@example.com", "b", "<l2@example.com>", "two"));
  using namespace std::chrono;
  // The range reaches two days to each side of today, so it holds the mails whatever time zone the
  // server dates them in. Their Date header is fixed, so the search has to go by the day the
  // server received them.
  const year_month_day today{floor<days>(system_clock::now())};
  const year_month_day tomorrow{sys_days(today) + days(2)};
  const year_month_day yesterday{sys_days(today) - days(2)};
  auto ch = channel();
  std::vector<EmailItem> all, newest, none;
  testing::run_loop(
      [&]() -> awaitable<void> {
        all = co_await ch->fetch_messages_between_dates(yesterday, tomorrow);
        // With a limit of 1 the newest mail is kept, not the first one found.
        newest = co_await ch->fetch_messages_between_dates(yesterday, tomorrow, 1);
        // A range that ends before it starts gives an empty list and no error.
        none = co_await ch->fetch_messages_between_dates(tomorrow, yesterday);
      },
      std::chrono::seconds(60));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].subject, "a");
  EXPECT_EQ(all[1].subject, "b");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].uid, b);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(seen(a));
  EXPECT_FALSE(seen(b));
  // Nothing was remembered: a poll still hands both on.
  poll(*ch);
  // The fetch neither set the read flag nor stored the UIDs. Had it done either, this poll would
  // find fewer than two mails.
  EXPECT_EQ(received().size(), 2u);
  // IMAP dates need a two-digit day and the English month name, independent of the locale.
  EXPECT_EQ(imap_date(year_month_day{year{2026}, month{3}, day{7}}), "07-Mar-2026");
}

TEST_F(EmailChannelTest, MailsAreHandedOnOneAtATimeEachAfterThePreviousIsAnswered) {
  deliver(mail("nina@example.com", "one", "<n1@example.com>", "first"));
  deliver(mail("nina@example.com", "two", "<n2@example.com>", "second"));
  cfg_.poll_interval_seconds = 5;
  auto ch = channel();
  // The fixture's channel does not wait for answers at all, so the wait under test has to be set
  // here.
  ch->set_answer_wait(std::chrono::seconds(3));
  log::Capture logs;
  std::vector<std::string> subjects;
  bool second_waited = false;
  testing::run_loop(
      [&]() -> awaitable<void> {
        co_await ch->start();
        auto first = co_await bus_.consume_inbound_for(std::chrono::seconds(20));
        if (!first) co_return;
        subjects.push_back(first->metadata["subject"]);
        // The second mail waits for the first one's answer.
        auto early = co_await bus_.consume_inbound_for(std::chrono::milliseconds(1500));
        // The silence lasts 1.5 s, half the answer wait of 3 s. An empty result therefore means
        // that the second mail is being held back, not that the wait has run out.
        second_waited = !early;
        bus::OutboundMessage reply;
        reply.channel = "email";
        reply.chat_id = first->chat_id;
        reply.content = "answer";
        // The reply goes out with the first mail's address and metadata, and sending it is what
        // releases the second mail.
        reply.metadata = first->metadata;
        co_await ch->send(reply);
        auto second = co_await bus_.consume_inbound_for(std::chrono::seconds(5));
        if (!second) co_return;
        subjects.push_back(second->metadata["subject"]);
        // Left unanswered: the wait runs out and the next mail goes all the same.
        deliver(mail("nina@example.com", "three", "<n3@example.com>", "third"));
        // The wait for the second answer takes up to 3 s and the next poll comes after at most a
        // few seconds more, so 20 s leaves ample room.
        auto third = co_await bus_.consume_inbound_for(std::chrono::seconds(20));
        if (third) subjects.push_back(third->metadata["subject"]);
        co_await ch->stop();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(second_waited);
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two", "three"}));
  // The log line proves that the third mail came because the wait ran out, since no answer to the
  // second was ever sent.
  EXPECT_TRUE(logs.contains("handing on the next mail"));
}

TEST_F(EmailChannelTest, StopEndsAPollStuckOnAServerThatNeverAnswers) {
  // A listening socket that accepts (in the kernel) and never says a word.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket by itself, so the client believes it is
  // connected although accept is never called.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Only the port changes, so the channel still wants TLS and hangs waiting for the first bytes of
  // the server's handshake.
  cfg_.imap_port = ntohs(addr.sin_port);
  auto ch = channel();
  log::Capture logs;
  testing::run_loop(
      [&]() -> awaitable<void> {
        co_await ch->start();
        // Gives the poll time to connect and block. Stopping earlier might not meet the blocked
        // exchange that the test is about.
        co_await sleep_for(std::chrono::milliseconds(1500));
        co_await ch->stop();
      },
      std::chrono::seconds(15));
  EXPECT_TRUE(logs.contains("Starting Email channel (IMAP polling mode)..."));
  // The stop reached the blocked exchange: no job is left running on the worker pool.
  EXPECT_EQ(worker_pool().busy(), 0u);
  EXPECT_EQ(received().size(), 0u);
  ::close(fd);
}

TEST_F(EmailChannelTest, StartWithoutConsentOrSettingsDoesNothing) {
  log::Capture logs;
  cfg_.consent_granted = false;
  // The channel is built while consent is off and keeps that value, although cfg_ is changed on
  // the next line. One configuration can thus serve both channels.
  auto a = channel();
  cfg_.consent_granted = true;
  cfg_.smtp_host.clear();
  cfg_.imap_password.clear();
  auto b = channel();
  testing::run_loop([&]() -> awaitable<void> {
    co_await a->start();
    co_await b->start();
  });
  // start() returned without an error in both cases, so the log lines below are the only sign of
  // why nothing runs.
  EXPECT_FALSE(a->is_running());
  EXPECT_FALSE(b->is_running());
  EXPECT_TRUE(logs.contains("Email channel disabled: consentGranted is false."));
  // The message lists all missing settings at once.
  EXPECT_TRUE(logs.contains("Email channel not configured, missing: imapPassword, smtpHost"));
  cfg_.poll_interval_seconds = 1;
  // A configured interval of 1 s is raised to the minimum of 5 s.
  EXPECT_EQ(channel()->poll_interval(), std::chrono::seconds(5));
}

}  // namespace
}  // namespace tavrel::channels::email
