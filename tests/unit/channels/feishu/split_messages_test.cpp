// Reassembly of events split over several frames: order, expiry of parts that never complete, and
// the bounds on what incomplete messages may hold.

#include "tavrel/channels/feishu/split_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::channels::feishu {
namespace {

using Outcome = SplitMessages::Outcome;
using namespace std::chrono_literals;

TEST(SplitMessagesTest, ReassemblesPartsInSeqOrderWhateverTheArrivalOrder) {
  SplitMessages split;
  const auto t = SplitMessages::Clock::now();
  EXPECT_EQ(split.add("m1", 3, 2, "C", t).outcome, Outcome::waiting);
  EXPECT_EQ(split.add("m2", 2, 1, "y", t).outcome, Outcome::waiting);  // another message interleaved
  EXPECT_EQ(split.add("m1", 3, 0, "A", t).outcome, Outcome::waiting);
  EXPECT_EQ(split.add("m1", 3, 0, "A", t).outcome, Outcome::waiting);  // a repeated part completes nothing
  EXPECT_EQ(split.buffered_bytes(), 3u);
  const auto done = split.add("m1", 3, 1, "B", t);
  EXPECT_EQ(done.outcome, Outcome::complete);
  EXPECT_EQ(done.payload, "ABC");
  EXPECT_EQ(split.pending(), 1u);
  EXPECT_EQ(split.buffered_bytes(), 1u);
  const auto other = split.add("m2", 2, 0, "x", t);
  EXPECT_EQ(other.outcome, Outcome::complete);
  EXPECT_EQ(other.payload, "xy");
  EXPECT_EQ(split.pending(), 0u);

  const auto single = split.add("m3", 1, 0, "whole", t);
  EXPECT_EQ(single.outcome, Outcome::complete);
  EXPECT_EQ(single.payload, "whole");
}

TEST(SplitMessagesTest, AnIncompleteMessageIsDroppedAfterItsTimeLimit) {
  SplitMessages::Limits limits;
  limits.ttl = 5s;
  SplitMessages split(limits);
  const auto t = SplitMessages::Clock::now();
  split.add("m1", 3, 0, std::string(1000, 'a'), t);
  split.add("m1", 3, 1, std::string(1000, 'b'), t + 1s);
  EXPECT_EQ(split.expire(t + 4s), 0u);
  EXPECT_EQ(split.pending(), 1u);
  EXPECT_EQ(split.expire(t + 5s), 1u);
  EXPECT_EQ(split.pending(), 0u);
  EXPECT_EQ(split.buffered_bytes(), 0u);
  // The last part after the limit starts over: it does not complete a message from stale parts.
  split.add("m1", 3, 0, "a", t);
  EXPECT_EQ(split.add("m1", 3, 2, "c", t + 6s).outcome, Outcome::waiting);
  EXPECT_EQ(split.pending(), 1u);
  EXPECT_EQ(split.buffered_bytes(), 1u);
}

TEST(SplitMessagesTest, MemoryStaysBoundedWhenPartsNeverComplete) {
  SplitMessages::Limits limits;
  limits.max_pending = 4;
  limits.max_bytes = 10000;
  SplitMessages split(limits);
  const auto t = SplitMessages::Clock::now();
  for (int i = 0; i < 1000; ++i) {
    split.add("m" + std::to_string(i), 2, 0, std::string(1500, 'x'), t);
    ASSERT_LE(split.pending(), 4u);
    ASSERT_LE(split.buffered_bytes(), 10000u);
  }
  // The newest survive: the latest message still completes.
  EXPECT_EQ(split.add("m999", 2, 1, "!", t).outcome, Outcome::complete);

  // Bytes bound: a big part pushes out older messages, and a message that alone exceeds the
  // bound is refused.
  SplitMessages bytes(limits);
  bytes.add("a", 2, 0, std::string(6000, 'a'), t);
  bytes.add("b", 2, 0, std::string(6000, 'b'), t);
  EXPECT_EQ(bytes.pending(), 1u);
  EXPECT_EQ(bytes.buffered_bytes(), 6000u);
  EXPECT_EQ(bytes.add("b", 2, 1, std::string(6000, 'c'), t).outcome, Outcome::refused);
  EXPECT_EQ(bytes.pending(), 0u);
  EXPECT_EQ(bytes.buffered_bytes(), 0u);
}

TEST(SplitMessagesTest, RefusesInconsistentParts) {
  SplitMessages::Limits limits;
  limits.max_parts = 8;
  SplitMessages split(limits);
  const auto t = SplitMessages::Clock::now();
  struct Case {
    size_t sum, seq;
  };
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{9, 0}, Case{1, 5}})
    EXPECT_EQ(split.add("m", c.sum, c.seq, "x", t).outcome, Outcome::refused) << c.sum << "/" << c.seq;
  EXPECT_EQ(split.pending(), 0u);
  split.add("m", 3, 0, "x", t);
  EXPECT_EQ(split.add("m", 4, 1, "y", t).outcome, Outcome::refused);  // the count changed
  EXPECT_EQ(split.pending(), 0u);
  EXPECT_EQ(split.buffered_bytes(), 0u);
}

}  // namespace
}  // namespace tavrel::channels::feishu
