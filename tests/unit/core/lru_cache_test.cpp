// The LRU helper that bounds every cache: by entries or by a measured cost, least recently used
// first, entries held back by a predicate, and costs that change after insertion.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavrel/core/lru_cache.hpp"

using tavrel::LruCache;

TEST(LruCache, EntryBoundForgetsTheLeastRecentlyUsed) {
  LruCache<std::string, int> cache(3);
  std::vector<std::string> evicted;
  cache.on_evict = [&](const std::string& k, int&) { evicted.push_back(k); };
  cache.put("a", 1);
  cache.put("b", 2);
  cache.put("c", 3);
  ASSERT_NE(cache.get("a"), nullptr);  // a is now the most recent
  EXPECT_NE(cache.peek("b"), nullptr);  // peeking does not count as use
  cache.put("d", 4);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  cache.put("c", 30);  // replacing refreshes too
  cache.put("e", 5);
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*cache.peek("c"), 30);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.erase("c"));
  EXPECT_FALSE(cache.erase("c"));
  EXPECT_EQ(evicted.size(), 2u) << "erase is not an eviction";
}

TEST(LruCache, CostBoundHonoursHeldBackEntriesAndRemeasures) {
  std::vector<std::string> pinned;
  LruCache<std::string, std::string> cache(
      10, [](const std::string&, const std::string& v) { return v.size(); },
      [&](const std::string& k, const std::string&) { return std::find(pinned.begin(), pinned.end(), k) == pinned.end(); });
  cache.put("a", "xxxx");
  cache.put("b", "xxxx");
  EXPECT_EQ(cache.total_cost(), 8u);
  pinned = {"a"};
  cache.put("c", "xxxx");  // 12 > 10: a is the oldest but held back, so b goes
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(cache.total_cost(), 8u);

  *cache.peek("c") = std::string(20, 'x');  // grew in place
  cache.update("c");
  // c alone exceeds the bound; a is held back: the cache stays above it rather than lose a.
  EXPECT_FALSE(cache.contains("c"));
  EXPECT_TRUE(cache.contains("a"));
  pinned.clear();
  cache.put("d", std::string(11, 'x'));
  cache.trim();
  EXPECT_TRUE(cache.empty()) << "an entry larger than the bound is not kept";
  EXPECT_EQ(cache.total_cost(), 0u);
}

TEST(LruCache, EntriesShrinkBeforeAnyIsEvicted) {
  LruCache<int, std::string> cache(12, [](const int&, const std::string& v) { return v.size(); });
  std::vector<int> shrunk, evicted;
  cache.shrink = [&](const int& k, std::string& v) {
    if (v.size() <= 1 || k == 4) return false;  // 4 is in use
    v.resize(1);
    shrunk.push_back(k);
    return true;
  };
  cache.on_evict = [&](const int& k, std::string&) { evicted.push_back(k); };
  cache.put(1, "aaaaa");
  cache.put(2, "bbbbb");
  cache.put(3, "ccccc");  // 15 > 12: the oldest gives back 4 bytes, which is enough
  EXPECT_EQ(shrunk, std::vector<int>{1});
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(cache.total_cost(), 11u);
  cache.put(4, "dddddddddd");  // 21: shrinking 2 and 3 is not enough, so 1 goes too
  EXPECT_EQ(shrunk, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(evicted, std::vector<int>{1});
  EXPECT_EQ(cache.total_cost(), 12u);
}
