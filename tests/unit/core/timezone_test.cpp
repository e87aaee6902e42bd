// Time-zone offsets from compiled zone files and POSIX rules, checked against the C library, which
// reads the same files with its own code.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/timezone.hpp"

using namespace tavrel;
using tavrel::testing::ScopedEnv;

namespace {

// Seconds since the epoch for a UTC date, with the month counted from 1. timegm ignores TZ, so the
// result stays the same while a test switches zones; mktime would shift it.
int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

// The reference value, in seconds east of UTC. It answers for the process's current zone, so the
// caller sets TZ and calls tzset first; localtime_r need not read TZ again by itself.
int32_t libc_offset(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Builds TZif data: transitions with their type indices, types as (offset, isdst), and for
// version 2 and later a footer rule.
std::string tzif(char version, const std::vector<int64_t>& times, const std::vector<uint8_t>& idx,
                 const std::vector<std::pair<int32_t, bool>>& types, const std::string& footer) {
  // Appends the low size bytes of v, highest first: 3600 in 4 bytes is 00 00 0E 10. Negative
  // numbers are cast to unsigned by the callers and so go out in two's complement.
  auto be = [](std::string& out, uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::string chars = "ZZZ";
  // Builds one header with its data. Without data it writes the smallest block that still has a
  // type and an abbreviation, and time_size plays no part.
  auto block = [&](int time_size, bool with_data) {
    std::string out = "TZif";
    out += version;
    out += std::string(15, '\0');
    const uint32_t timecnt = with_data ? static_cast<uint32_t>(times.size()) : 0;
    const uint32_t typecnt = with_data ? static_cast<uint32_t>(types.size()) : 1;
    const uint32_t charcnt = with_data ? static_cast<uint32_t>(chars.size() + 1) : 1;
    be(out, 0, 4);  // isutcnt
    be(out, 0, 4);  // isstdcnt
    be(out, 0, 4);  // leapcnt
    be(out, timecnt, 4);
    be(out, typecnt, 4);
    be(out, charcnt, 4);
    if (!with_data) {
      out += std::string(6, '\0');  // one type, UTC
      out += '\0';
      return out;
    }
    // One count, timecnt, covers both lists, so times and idx need the same length or all that
    // follows is read from the wrong place.
    for (int64_t t : times) be(out, static_cast<uint64_t>(t), time_size);
    for (uint8_t i : idx) out += static_cast<char>(i);
    for (auto [off, dst] : types) {
      be(out, static_cast<uint32_t>(off), 4);
      out += static_cast<char>(dst ? 1 : 0);
      out += '\0';
    }
    out += chars;
    out += '\0';
    return out;
  };
  // Version 1 is a single block with 4-byte times, and the footer argument is unused. Later
  // versions put a block without changes first, then a second header with 8-byte times, then the
  // footer between two newlines.
  if (version == '\0') return block(4, true);
  return block(4, false) + block(8, true) + "\n" + footer + "\n";
}

}  // namespace

TEST(TimeZone, NamedZonesGiveTheirOffsets) {
  struct Case {
    const char* zone;
    int64_t at;
    int32_t offset;
  };
  // Several changes are tested in pairs, one second before and at the change. New York moves at
  // 02:00 local time: on 10 March that is 07:00 UTC at -5 hours, on 3 November 06:00 UTC at -4
  // hours.
  const Case cases[] = {
      {"UTC", utc(2024, 6, 1), 0},
      {"Asia/Shanghai", utc(2024, 6, 1), 8 * 3600},
      {"Asia/Shanghai", utc(1988, 7, 1), 9 * 3600},  // daylight time 1986-1991
      {"Asia/Kathmandu", utc(2024, 1, 1), 5 * 3600 + 45 * 60},
      {"America/New_York", utc(2024, 1, 15), -5 * 3600},
      {"America/New_York", utc(2024, 7, 1), -4 * 3600},
      {"America/New_York", utc(2024, 3, 10, 6, 59, 59), -5 * 3600},
      {"America/New_York", utc(2024, 3, 10, 7), -4 * 3600},
      {"America/New_York", utc(2024, 11, 3, 5, 59, 59), -4 * 3600},
      {"America/New_York", utc(2024, 11, 3, 6), -5 * 3600},
      // After the last listed change only the footer rule knows the offset.
      {"America/New_York", utc(2100, 7, 1), -4 * 3600},
      {"America/New_York", utc(2100, 12, 1), -5 * 3600},
      {"Australia/Sydney", utc(2024, 1, 15), 11 * 3600},
      {"Australia/Sydney", utc(2024, 4, 6, 15, 59, 59), 11 * 3600},
      {"Australia/Sydney", utc(2024, 4, 6, 16), 10 * 3600},
      {"Australia/Sydney", utc(2090, 7, 1), 10 * 3600},
      {"Australia/Sydney", utc(2090, 12, 24), 11 * 3600},
      {"Europe/London", utc(2024, 7, 1), 3600},
      {"Europe/London", utc(2024, 12, 1), 0},
  };
  for (const auto& c : cases) {
    auto zone = tz::get_zone(c.zone);
    EXPECT_EQ(zone->offset_at(c.at), c.offset) << c.zone << " at " << c.at;
  }
}

TEST(TimeZone, AgreesWithTheCLibraryFrom1902To2100) {
  const char* zones[] = {"America/New_York", "Europe/London",   "Europe/Dublin",     "Australia/Sydney",
                         "Australia/Lord_Howe", "Asia/Shanghai", "Asia/Kathmandu",   "America/Nuuk",
                         "Africa/Casablanca", "America/Sao_Paulo", "Pacific/Apia",   "Asia/Tehran",
                         "America/Santiago"};
  for (const char* name : zones) {
    auto zone = tz::get_zone(name);
    ScopedEnv env("TZ", name);
    tzset();
    // Ends the loop for a zone after five failures; it makes nearly 24,000 probes, and a wrong
    // rule could fail at a large part of them.
    int mismatches = 0;
    // Every 3 days and a bit, so that every hour of the day is visited over the years.
    for (int64_t t = utc(1902, 1, 1); t < utc(2100, 1, 1) && mismatches < 5; t += 3 * 86400 + 3607) {
      if (zone->offset_at(t) != libc_offset(t)) {
        ++mismatches;
        ADD_FAILURE() << name << " at " << t << ": " << zone->offset_at(t) << " vs " << libc_offset(t);
      }
    }
  }
}

TEST(TimeZone, NextChangeFindsEachChangeToTheSecond) {
  auto ny = tz::get_zone("America/New_York");
  EXPECT_EQ(ny->next_change(utc(2024, 1, 1), utc(2025, 1, 1)), utc(2024, 3, 10, 7));
  // The search begins after its first argument, so a start on a change finds the following one.
  // The result is the first second with the new offset.
  EXPECT_EQ(ny->next_change(utc(2024, 3, 10, 7), utc(2025, 1, 1)), utc(2024, 11, 3, 6));
  EXPECT_EQ(ny->next_change(utc(2024, 1, 1), utc(2024, 3, 10, 6, 59, 59)), std::nullopt);
  EXPECT_EQ(ny->next_change(utc(2050, 1, 1), utc(2051, 1, 1)), utc(2050, 3, 13, 7));  // footer rule
  EXPECT_EQ(tz::get_zone("Asia/Shanghai")->next_change(utc(2000, 1, 1), utc(2060, 1, 1)), std::nullopt);

  // Walking the changes of a zone visits exactly the instants where the C library's offset changes.
  for (const char* name : {"America/New_York", "Australia/Lord_Howe", "Europe/Dublin", "America/Nuuk"}) {
    auto zone = tz::get_zone(name);
    ScopedEnv env("TZ", name);
    tzset();
    const int64_t end = utc(2060, 1, 1);
    int64_t from = utc(1970, 1, 1);
    int changes = 0;
    while (auto c = zone->next_change(from, end)) {
      // The walk gets to its end only if each result lies past the last one; an equal result would
      // repeat forever, so it stops the test.
      ASSERT_GT(*c, from);
      EXPECT_NE(libc_offset(*c - 1), libc_offset(*c)) << name << " at " << *c;
      // No change in between, probed every 6 hours.
      for (int64_t t = from; t < *c; t += 6 * 3600) ASSERT_EQ(libc_offset(t), libc_offset(from)) << name << " at " << t;
      from = *c;
      ++changes;
    }
    // Without this, a next_change that returned nothing at once would skip the loop body and pass.
    EXPECT_GT(changes, 20) << name;
  }
}

TEST(TimeZone, PosixRulesAgreeWithTheCLibrary) {
  // POSIX offsets count westwards, so CET-1 is +3600. M3.5.0 is the last Sunday in March, and a
  // change without a time happens at 02:00. J60 leaves out February 29 and is March 1 in every
  // year, while 59 counts from 0 and is February 29 in a leap year.
  const char* rules[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",       // southern hemisphere: summer spans the new year
      "IST-1GMT0,M10.5.0,M3.5.0/1",         // "daylight" time behind standard time
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",    // negative change time
      "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
      "<+0545>-5:45",
      "XXX3YYY,J60/2,J300/2",
      "XXX3YYY,59/2,299/2",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",
      "<+0330>-3:30<+0430>,J79/24,J263/24",
  };
  for (const char* rule : rules) {
    auto zone = tz::parse_posix_rule(rule);
    ScopedEnv env("TZ", rule);
    tzset();
    int mismatches = 0;
    for (int64_t t = utc(2019, 12, 1); t < utc(2031, 1, 1) && mismatches < 5; t += 7 * 3600 + 13) {
      if (zone->offset_at(t) != libc_offset(t)) {
        ++mismatches;
        ADD_FAILURE() << rule << " at " << t << ": " << zone->offset_at(t) << " vs " << libc_offset(t);
      }
    }
    // Every change reported is one the C library makes too.
    int64_t from = utc(2020, 1, 1);
    // A rule without a daylight part, such as <+0545>-5:45, has no changes, so the body should not
    // run for it.
    while (auto c = zone->next_change(from, utc(2030, 1, 1))) {
      EXPECT_NE(libc_offset(*c - 1), libc_offset(*c)) << rule << " at " << *c;
      from = *c;
    }
  }
}

// Daylight time from January 1st 00:00 to December 31st 25:00 is daylight time all year, also
// in the hours around the new year (where the C library falls back to standard time).
TEST(TimeZone, PermanentDaylightTimeRule) {
  // Day J365 at 25:00 daylight time is January 1 at 01:00, or 05:00 UTC, and the next period's
  // start, 00:00 standard time, is 05:00 UTC as well. The periods join without a gap; the samples
  // at 04:59:59 and 05:00 stand on both sides of a joint.
  auto zone = tz::parse_posix_rule("EST5EDT,0/0,J365/25");
  for (int64_t t : {utc(2024, 1, 1, 0, 0), utc(2024, 1, 1, 4, 59, 59), utc(2024, 1, 1, 5), utc(2024, 7, 1),
                    utc(2024, 12, 31, 23, 59), utc(2025, 1, 1, 3, 54)}) {
    EXPECT_EQ(zone->offset_at(t), -4 * 3600) << t;
  }
  // The offset is equal on both sides of each joint, so none of them counts as a change.
  EXPECT_EQ(zone->next_change(utc(2020, 1, 1), utc(2030, 1, 1)), std::nullopt);
}

TEST(TimeZone, ReadsVersionOneDataAndSlimFilesWithOnlyAFooter) {
  // Version 1: 32-bit transitions, no footer.
  auto v1 = tz::parse_tzif(tzif('\0', {1000}, {1}, {{3600, false}, {7200, true}}, ""));
  EXPECT_EQ(v1->offset_at(999), 3600);
  EXPECT_EQ(v1->offset_at(1000), 7200);
  // With no footer, the last listed type holds for all later times.
  EXPECT_EQ(v1->offset_at(utc(2100, 1, 1)), 7200);

  // A slim file lists no changes at all: everything comes from the footer.
  auto slim = tz::parse_tzif(tzif('2', {}, {}, {{3600, false}}, "CET-1CEST,M3.5.0,M10.5.0/3"));
  EXPECT_EQ(slim->offset_at(utc(2024, 1, 15)), 3600);
  EXPECT_EQ(slim->offset_at(utc(2024, 7, 15)), 7200);
  EXPECT_EQ(slim->next_change(utc(2024, 1, 1), utc(2025, 1, 1)), utc(2024, 3, 31, 1));

  // Listed changes up to 2000, the footer after the last one.
  auto mixed = tz::parse_tzif(tzif('3', {utc(1990, 1, 1), utc(2000, 1, 1)}, {1, 0}, {{3600, false}, {5400, false}},
                                   "CET-1CEST,M3.5.0,M10.5.0/3"));
  // Before the first listed change type 0 applies, not the footer, which would give 7200 in June.
  EXPECT_EQ(mixed->offset_at(utc(1980, 6, 1)), 3600);
  EXPECT_EQ(mixed->offset_at(utc(1995, 6, 1)), 5400);
  EXPECT_EQ(mixed->offset_at(utc(2010, 7, 1)), 7200);
  EXPECT_EQ(mixed->next_change(utc(1995, 6, 1), utc(2001, 1, 1)), utc(2000, 1, 1));
  // The handover: 2000-01-01 is the last listed change, so the next one comes from the footer, 26
  // March at 02:00 local time or 01:00 UTC.
  EXPECT_EQ(mixed->next_change(utc(2000, 1, 1), utc(2001, 1, 1)), utc(2000, 3, 26, 1));
}

TEST(TimeZone, MalformedDataAndUnknownNamesAreErrors) {
  const std::string good = tzif('2', {utc(2000, 1, 1)}, {0}, {{3600, false}}, "CET-1");
  std::string bad_index = tzif('2', {utc(2000, 1, 1)}, {5}, {{3600, false}}, "CET-1");
  const std::string out_of_order =
      tzif('2', {utc(2000, 1, 1), utc(1999, 1, 1)}, {0, 0}, {{3600, false}}, "CET-1");
  std::string no_footer_newline = good.substr(0, good.size() - 1);
  std::string ny = *fs::read_file("/usr/share/zoneinfo/America/New_York");
  // Among the rows are an index of 5 with a single type, times that go backwards, a footer without
  // its closing newline, month 13, an abbreviation of one letter, no types at all, and a real file
  // cut in half.
  const std::string bad_data[] = {
      "",
      "TZif2",
      "NotAZoneFileAtAll-NotAZoneFileAtAll-NotAZoneFileAtAll",
      bad_index,
      out_of_order,
      no_footer_newline,
      tzif('2', {}, {}, {{3600, false}}, "CET-1CEST,M13.1.0,M10.5.0"),
      tzif('2', {}, {}, {{3600, false}}, "C-1"),
      tzif('2', {}, {}, {}, "CET-1"),
      ny.substr(0, ny.size() / 2),
  };
  // The unbroken data has to parse; otherwise the rows made by the same builder could be refused
  // for a reason they all share.
  EXPECT_NO_THROW(tz::parse_tzif(good));
  for (const auto& data : bad_data) EXPECT_THROW(tz::parse_tzif(data), tz::TimeZoneError) << data.size();

  // EST has no offset, EST5EDT,M3.2.0 has no second change, and week 6, day J0 and hour 200 are
  // out of range.
  for (const char* rule : {"", "X", "EST", "EST5EDT,M3.2.0", "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,J0,J100", "EST5 EDT",
                           "<+05", "EST5EDT,M3.2.0/200,M11.1.0"}) {
    EXPECT_THROW(tz::parse_posix_rule(rule), tz::TimeZoneError) << rule;
  }
  // A name has to lead to a zone file by a plain relative path. America is a directory and
  // zone.tab holds no zone data; the absolute path is refused even though UTC is accepted as a
  // name.
  for (const char* name : {"Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "America", "America/",
                           "zone.tab", "Europe//Paris", ".", "Asia/Shanghai\n"}) {
    EXPECT_THROW(tz::get_zone(name), tz::TimeZoneError) << name;
  }
}

TEST(TimeZone, EmptyNameIsTheProcessLocalZone) {
  {
    // Held in an inner scope so that the second lookup runs under another TZ; it fails if the
    // empty name keeps the zone found first.
    ScopedEnv env("TZ", "Asia/Shanghai");
    tzset();
    EXPECT_EQ(tz::get_zone("")->offset_at(utc(2024, 6, 1)), 8 * 3600);
  }
  ScopedEnv env("TZ", "America/New_York");
  tzset();
  auto local = tz::get_zone("");
  EXPECT_EQ(local->offset_at(utc(2024, 6, 1)), -4 * 3600);
  EXPECT_EQ(local->next_change(utc(2024, 1, 1), utc(2025, 1, 1)), utc(2024, 3, 10, 7));
  EXPECT_EQ(local->next_change(utc(2024, 3, 10, 7), utc(2025, 1, 1)), utc(2024, 11, 3, 6));
  EXPECT_EQ(local->next_change(utc(2024, 4, 1), utc(2024, 10, 1)), std::nullopt);
}
