// Log lines quote what peers send: past a bound they are cut, whole characters kept.

#include <gtest/gtest.h>

#include <string>

#include "tavrel/core/log.hpp"

using namespace tavrel;

TEST(LogLines, LongLinesAreCutAtACharacterBoundaryAndSayHowMuchWasLeftOut) {
  const std::size_t bound = 16 * 1024;
  struct Case {
    const char* what;
    log::Level level;
    std::string text;
    std::string expected;  // the line as logged, after "LEVEL|"
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // A three-byte character that starts one byte before the bound.
  const std::string straddling = std::string(bound - 1, 'a') + euro + "tail";
  const Case cases[] = {
      {"short", log::Level::info, "hello", "hello"},
      {"exactly the bound", log::Level::warning, std::string(bound, 'x'), std::string(bound, 'x')},
      {"one byte over", log::Level::error, std::string(bound + 1, 'x'),
       std::string(bound, 'x') + "... [1 more bytes]"},
      {"a megabyte", log::Level::info, std::string(1 << 20, 'y'),
       std::string(bound, 'y') + "... [" + std::to_string((1 << 20) - bound) + " more bytes]"},
      {"character across the bound", log::Level::info, straddling,
       std::string(bound - 1, 'a') + "... [" + std::to_string(euro.size() + 4) + " more bytes]"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    log::write(c.level, c.text);
    ASSERT_EQ(capture.lines().size(), 1u) << c.what;
    const std::string line = capture.lines()[0];
    EXPECT_EQ(line.substr(line.find('|') + 1), c.expected) << c.what;
  }
}

TEST(LogLines, DebugLinesAskedForByTheUserStayWhole) {
  const log::Level before = log::level();
  log::set_level(log::Level::debug);
  log::Capture capture;
  const std::string text(100 * 1024, 'd');
  log::debug("{}", text);
  log::set_level(before);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0], "debug|" + text);
}
