// Small shared helpers: text truncation, file names, session keys, data paths.

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "tavrel/config/paths.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/session/keys.hpp"

using namespace tavrel::config;
using tavrel::session::parse_session_key;
using tavrel::text::truncate_string;
using tavrel::testing::TempHome;

TEST(Helpers, TruncateStringCountsCharacters) {
  struct Case {
    const char* in;
    // The limit covers the suffix too: with 8 and "..." five characters of the text remain. When
    // the suffix alone does not fit, as with 2, it is still returned whole.
    size_t max;
    const char* suffix;
    const char* out;
  } cases[] = {
      {"abcdefghij", 8, "...", "abcde..."},
      {"abcdefgh", 8, "...", "abcdefgh"},
      {"你好世界你好世界再见", 8, "...", "你好世界你..."},  // characters, not bytes
      {"abcdef", 2, "...", "..."},
      {"abcdef", 4, "…", "abc…"},
      {"", 0, "...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_string(c.in, c.max, c.suffix), c.out) << c.in;
}

TEST(Helpers, SafeFilenameAndSessionKeys) {
  // The outer spaces are trimmed, and each of the nine special characters becomes one underscore.
  // The second name shows that "@" and "." are kept.
  EXPECT_EQ(safe_filename(" a<b>c:d\"e/f\\g|h?i*j "), "a_b_c_d_e_f_g_h_i_j");
  EXPECT_EQ(safe_filename("weixin:o9cq8@im.wechat"), "weixin_o9cq8@im.wechat");
  // Only the first colon splits, so the second part may contain colons itself; it may also be
  // empty, as in the next check.
  EXPECT_EQ(parse_session_key("cron:a:b"), std::make_pair(std::string("cron"), std::string("a:b")));
  EXPECT_EQ(parse_session_key("main:"), std::make_pair(std::string("main"), std::string("")));
  try {
    parse_session_key("nocolon");
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid session key: nocolon");
  }
}

TEST(Paths, EnsuredDirectoriesLiveUnderHome) {
  TempHome home;
  const auto data = home.path() / ".tavrel";
  EXPECT_EQ(get_data_path(), data);
  // Without an argument the workspace lies inside the data directory; a given path replaces it,
  // with "~" expanded.
  EXPECT_EQ(get_workspace_path(), data / "workspace");
  EXPECT_EQ(get_workspace_path("~/elsewhere"), home.path() / "elsewhere");
  EXPECT_EQ(get_sessions_path(), data / "sessions");
  EXPECT_EQ(get_memory_path(), data / "workspace" / "memory");
  EXPECT_EQ(get_skills_path(home.path() / "ws"), home.path() / "ws" / "skills");
  // Nothing here creates these directories, so they exist only because the getters above made
  // them.
  for (auto p : {data / "sessions", data / "workspace" / "memory", home.path() / "elsewhere", home.path() / "ws" / "skills"})
    EXPECT_TRUE(std::filesystem::is_directory(p)) << p;
  EXPECT_TRUE(get_resource_path("skills/../x").is_absolute());
  EXPECT_EQ(get_resource_path("a/b"), resource_base() / "a" / "b");
}
