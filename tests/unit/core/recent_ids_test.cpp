// The bounded set of recently seen message ids: repeats refused, the oldest forgotten first.

#include <gtest/gtest.h>

#include <string>

#include "tavrel/core/recent_ids.hpp"

using tavrel::RecentIds;

TEST(RecentIds, RepeatsAreRefusedUntilCapacityNewerIdsPushThemOut) {
  RecentIds ids;
  EXPECT_TRUE(ids.insert("m0"));
  EXPECT_FALSE(ids.insert("m0"));
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(ids.insert("m" + std::to_string(i)));
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_FALSE(ids.insert("m0")) << "still among the last 1000";
  EXPECT_TRUE(ids.insert("m1000"));
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_FALSE(ids.contains("m0")) << "the 1001st pushes out the oldest";
  EXPECT_TRUE(ids.insert("m0"));
  // A repeat does not make an id younger: m2 goes before m3 although it was seen again later.
  EXPECT_FALSE(ids.insert("m2"));
  EXPECT_TRUE(ids.insert("x"));
  EXPECT_FALSE(ids.contains("m2"));
  EXPECT_TRUE(ids.contains("m3"));
}

TEST(RecentIds, SmallCapacity) {
  RecentIds ids(2);
  EXPECT_TRUE(ids.insert("a"));
  EXPECT_TRUE(ids.insert("b"));
  EXPECT_TRUE(ids.insert("c"));
  EXPECT_TRUE(ids.insert("a"));
  EXPECT_FALSE(ids.insert("c"));
  EXPECT_EQ(ids.size(), 2u);
}
