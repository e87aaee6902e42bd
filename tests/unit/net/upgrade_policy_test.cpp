// Who may open the desktop WebSocket: the Origin allow-list and the Host check against DNS
// rebinding, and how a refused value reaches the log.

#include <gtest/gtest.h>

#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/upgrade_policy.hpp"

namespace tavrel::net {
namespace {

using Refusal = UpgradeVerdict::Refusal;

TEST(UpgradePolicy, OriginAndHostTable) {
  UpgradePolicy policy;
  policy.port = 8765;
  policy.bound_host = "127.0.0.1";
  policy.allowed_origins = {"tavrel-app://desktop"};
  UpgradePolicy serving = policy;
  serving.page_origins = own_page_origins(8765);

  // The rows hold a pointer and views, so the policies and nul_origin must outlive the table. The
  // headers are lists because a request can leave one out or repeat it: for Origin, {} means
  // absent and passes, while {""} means present but empty and is refused.
  struct Case {
    const UpgradePolicy* policy;
    std::vector<std::string_view> origins;
    std::vector<std::string_view> hosts;
    Refusal expected;
  };
  const std::string nul_origin("file://\0x", 9);
  const Case cases[] = {
      // Native clients send no Origin.
      {&policy, {}, {"127.0.0.1:8765"}, Refusal::none},
      {&policy, {"file://"}, {"127.0.0.1:8765"}, Refusal::none},
      {&policy, {"tavrel-app://desktop"}, {"localhost:8765"}, Refusal::none},
      // Sandboxed iframes and pages opened from files say "null".
      {&policy, {"null"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"https://evil.example"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"http://127.0.0.1:8765"}, {"127.0.0.1:8765"}, Refusal::origin},  // no own page yet
      {&serving, {"http://127.0.0.1:8765"}, {"127.0.0.1:8765"}, Refusal::none},
      {&serving, {"http://localhost:8765"}, {"localhost:8765"}, Refusal::none},
      {&serving, {"http://127.0.0.1:8766"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"chrome-extension://abcdefghijklmnop"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"data:"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"FILE://"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"file:///home/user/page.html"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"tavrel-app://desktop/"}, {"127.0.0.1:8765"}, Refusal::origin},  // exact only
      {&policy, {""}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {nul_origin}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"file://", "file://"}, {"127.0.0.1:8765"}, Refusal::origin},
      {&policy, {"file://", "https://evil.example"}, {"127.0.0.1:8765"}, Refusal::origin},
      // Host: a loopback name or address with this port, exactly one header.
      {&policy, {}, {"LocalHost:8765"}, Refusal::none},
      {&policy, {}, {"127.45.6.7:8765"}, Refusal::none},
      {&policy, {}, {"[::1]:8765"}, Refusal::none},
      {&policy, {}, {"[0:0:0:0:0:0:0:1]:8765"}, Refusal::none},
      {&policy, {}, {"evil.example:8765"}, Refusal::host},  // a rebound name
      {&policy, {}, {"localhost.evil.example:8765"}, Refusal::host},
      {&policy, {}, {"127.0.0.1.nip.io:8765"}, Refusal::host},
      {&policy, {}, {"127.1:8765"}, Refusal::host},
      {&policy, {}, {"10.0.0.5:8765"}, Refusal::host},
      {&policy, {}, {"127.0.0.1:8766"}, Refusal::host},
      {&policy, {}, {"127.0.0.1"}, Refusal::host},  // port 80 implied
      {&policy, {}, {"127.0.0.1:08765x"}, Refusal::host},
      {&policy, {}, {"::1:8765"}, Refusal::host},
      {&policy, {}, {"[127.0.0.1]:8765"}, Refusal::host},
      {&policy, {}, {"[::1:8765"}, Refusal::host},
      {&policy, {}, {}, Refusal::host},
      {&policy, {}, {"127.0.0.1:8765", "evil.example:8765"}, Refusal::host},
  };
  for (const auto& c : cases) {
    const auto verdict = judge_upgrade(*c.policy, c.origins, c.hosts);
    std::string shown;
    // Rows can hold control bytes, so the failure message shows them through the same escaping
    // that the log test below checks.
    for (auto o : c.origins) shown += "origin=" + log_safe(o) + " ";
    for (auto h : c.hosts) shown += "host=" + log_safe(h) + " ";
    EXPECT_EQ(verdict.refusal, c.expected) << shown << verdict.reason;
    // Checked apart from refusal so that accepted() cannot drift from the enum: it must be true
    // exactly for Refusal::none.
    EXPECT_EQ(verdict.accepted(), c.expected == Refusal::none) << shown;
  }

  // A server bound to one interface address also answers to that address, never to a wildcard.
  UpgradePolicy lan = policy;
  lan.bound_host = "192.168.1.20";
  EXPECT_TRUE(judge_upgrade(lan, {}, {"192.168.1.20:8765"}).accepted());
  UpgradePolicy any = policy;
  // The interface address that lan accepted is refused here, so it passed there because it
  // equalled bound_host, not because it is a private address.
  any.bound_host = "0.0.0.0";
  EXPECT_FALSE(judge_upgrade(any, {}, {"0.0.0.0:8765"}).accepted());
  EXPECT_FALSE(judge_upgrade(any, {}, {"192.168.1.20:8765"}).accepted());
}

TEST(UpgradePolicy, RefusedValuesAreEscapedAndCutForTheLog) {
  UpgradePolicy policy;
  policy.port = 8765;
  // The prefix carries a line break, spaces and a byte outside ASCII, and the 500 letters after it
  // bring the value to 532 bytes, well past what the reason may hold.
  const std::string hostile = "https://x\r\n[error] forged line \xff" + std::string(500, 'a');
  // The Host is a valid one, which leaves the Origin as the only ground for refusal and so the
  // value quoted in the reason.
  const auto verdict = judge_upgrade(policy, {hostile}, {"127.0.0.1:8765"});
  ASSERT_FALSE(verdict.accepted());
  EXPECT_EQ(verdict.reason.find('\n'), std::string::npos);
  EXPECT_EQ(verdict.reason.find('\r'), std::string::npos);
  // The doubled backslashes stand for literal text: CR becomes the four characters \x0d. Spaces
  // are escaped as well, while brackets stay as they are.
  EXPECT_NE(verdict.reason.find("https://x\\x0d\\x0a[error]\\x20forged\\x20line\\x20\\xff"), std::string::npos)
      << verdict.reason;
  // The bound covers the whole reason, its wording and the longer escaped form included, not just
  // the quoted value.
  EXPECT_LT(verdict.reason.size(), 300u);
  EXPECT_EQ(verdict.reason.substr(verdict.reason.size() - 3), "...");
  EXPECT_EQ(log_safe("null"), "null");
  // The backslash is escaped too; otherwise a value containing the plain text \x0d would look the
  // same in the log as a real carriage return.
  EXPECT_EQ(log_safe("a\\b"), "a\\x5cb");
}

TEST(LogLimiter, OneLineASecondWithTheCountOfTheRest) {
  using namespace std::chrono_literals;
  LogLimiter limiter;
  // Times are passed in, so the test needs no sleeping. The 1000 s offset keeps the first call
  // well away from the clock's zero point.
  const auto t0 = LogLimiter::Clock::time_point{} + 1000s;
  std::vector<std::optional<std::size_t>> got;
  for (auto t : {t0, t0 + 100ms, t0 + 200ms, t0 + 999ms, t0 + 1000ms, t0 + 1500ms, t0 + 5000ms})
    got.push_back(limiter.admit(t));
  // An admitted call returns how many were held back since the last admitted one, a held one
  // returns nullopt. The calls at 100, 200 and 999 ms are held, so the one at 1000 ms reports 3: a
  // full second is enough. 1500 ms is held again and 5000 ms reports 1.
  const std::vector<std::optional<std::size_t>> expected = {0u, std::nullopt, std::nullopt, std::nullopt, 3u,
                                                            std::nullopt, 1u};
  EXPECT_EQ(got, expected);
  // The last call was admitted and took the count with it, so nothing is left over.
  EXPECT_EQ(limiter.pending(), 0u);
  EXPECT_EQ(LogLimiter::note(3), " (3 similar lines suppressed)");
  // Zero gives an empty text, so a caller can append the note without testing the count first.
  EXPECT_EQ(LogLimiter::note(0), "");

  // With a burst of 3, ten calls within 9 ms let three through and leave seven pending.
  LogLimiter burst(1s, 3);
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += burst.admit(t0 + std::chrono::milliseconds(i)).has_value();
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(burst.pending(), 7u);
}

}  // namespace
}  // namespace tavrel::net
