// Reconnect waits: doubling from the first wait to the ceiling, jitter within a quarter, reset.

#include <gtest/gtest.h>

#include "tavrel/core/backoff.hpp"

using namespace std::chrono_literals;
using tavrel::Backoff;

TEST(Backoff, DoublesToTheCeilingWithinJitterAndResets) {
  Backoff b;
  const std::chrono::milliseconds centres[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (int round = 0; round < 2; ++round) {
    for (auto centre : centres) {
      const auto wait = b.next();
      EXPECT_GE(wait, centre * 3 / 4);
      EXPECT_LE(wait, centre * 5 / 4);
    }
    b.reset();
    EXPECT_EQ(b.peek(), 1s);
  }
}

TEST(Backoff, JitterSpreadsWaits) {
  // Two hundred first waits that all came out equal would mean no jitter at all.
  bool differed = false;
  const auto first = Backoff().next();
  for (int i = 0; i < 200 && !differed; ++i) differed = Backoff().next() != first;
  EXPECT_TRUE(differed);
}
