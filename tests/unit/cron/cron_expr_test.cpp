// Cron expressions: syntax, calendar rules, time zones and their clock changes.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "support/temp_home.hpp"
#include "tavrel/core/timezone.hpp"
#include "tavrel/cron/cron_expr.hpp"

using namespace tavrel;
using tavrel::testing::ScopedEnv;

namespace {

constexpr int64_t kNone = INT64_MIN;

// "YYYY-MM-DDTHH:MM[:SS]" read as UTC, in epoch milliseconds.
int64_t utc_ms(const std::string& iso) {
  // The struct starts zeroed and the seconds are read into their own variable, so text without
  // seconds such as "2024-05-01T00:00" fills five fields and leaves sec at 0.
  std::tm tm{};
  int sec = 0;
  std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &sec);
  // struct tm counts years from 1900 and months from 0, so 2024-05 becomes 124 and 4. timegm then
  // reads the fields as UTC whatever TZ is set to, which matters because several tests change TZ.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// Comparing text instead of raw milliseconds makes a failed check print two readable dates. An
// absent result becomes "none", and a part below one second is appended, so 09:00:00.001 gives
// "...T09:00:00+1ms" and cannot pass for the full minute.
std::string show(std::optional<int64_t> ms) {
  if (!ms) return "none";
  const std::time_t t = static_cast<std::time_t>(*ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (*ms % 1000 != 0) out += "+" + std::to_string(*ms % 1000) + "ms";
  return out;
}

}  // namespace

TEST(CronExpr, RejectsInvalidExpressions) {
  // The rows cover wrong field counts, values out of range, zero or doubled steps, backward
  // ranges, empty list items, names in the wrong field and extensions such as @daily, L and #.
  // SAT-SUN is refused although 5-7 is accepted further down: as a name, Sunday counts as 0, which
  // makes the range 6-0 run backwards.
  const char* invalid[] = {
      "",           "* * * *",        "* * * * * *",   "60 * * * *",     "* 24 * * *",      "* * 0 * *",
      "* * 32 * *", "* * * 13 *",     "* * * 0 *",     "* * * * 8",      "*/0 * * * *",     "5-1 * * * *",
      "1,,2 * * * *", ",1 * * * *",   "1, * * * *",    "a * * * *",      "* * * FOO *",     "* * * * MONDAY",
      "@daily",     "? * * * *",      "1- * * * *",    "-1 * * * *",     "1/ * * * *",      "* * * JAN-MON *",
      "* * * * SAT-SUN", "*/5/2 * * * *", "** * * * *", "1-2-3 * * * *", "0 9 * * 1\n2", "+1 * * * *",
      "0 9 L * *",  "0 9 * * 1#2",    "99999 * * * *", "* * * * JAN",    "* * * 1 SUN-",
  };
  for (const char* expr : invalid) {
    // Both entry points must agree: parse gives no value, and the text overload of next_after
    // gives nullopt instead of throwing. Only an unknown zone is reported by an exception, see
    // UnknownZoneIsAnError.
    EXPECT_FALSE(cron::CronExpr::parse(expr).has_value()) << "'" << expr << "'";
    EXPECT_EQ(cron::next_after(expr, utc_ms("2024-05-01T00:00"), "UTC"), std::nullopt) << "'" << expr << "'";
  }
}

TEST(CronExpr, NextMatchInUtc) {
  struct Case {
    const char* expr;
    const char* after;
    const char* expected;  // nullptr: nothing matches
  };
  // A step counts from the start of its range: 5-10/2 is 5, 7, 9, so after 10:09 the next run is
  // 11:05, and 10/20 is open-ended, giving 10, 30, 50. For weekdays the open end is 6, not 7: 1/2
  // from a Saturday skips Sunday 2 June and lands on Monday the 3rd. The last row again shows the
  // either-day rule, as Friday 6 September comes before the 13th.
  const Case cases[] = {
      {"0 9 * * *", "2024-05-01T08:59:59", "2024-05-01T09:00:00"},
      {"0 9 * * *", "2024-05-01T09:00:00", "2024-05-02T09:00:00"},  // strictly after
      {"0 9 * * *", "2024-12-31T10:00:00", "2025-01-01T09:00:00"},
      {"  0\t9  * *   * ", "2024-05-01T08:00:00", "2024-05-01T09:00:00"},
      {"* * * * *", "2024-05-01T10:00:30", "2024-05-01T10:01:00"},
      {"*/15 * * * *", "2024-05-01T10:07:00", "2024-05-01T10:15:00"},
      {"*/15 * * * *", "2024-05-01T23:45:00", "2024-05-02T00:00:00"},
      {"5-10/2 * * * *", "2024-05-01T10:06:00", "2024-05-01T10:07:00"},
      {"5-10/2 * * * *", "2024-05-01T10:09:00", "2024-05-01T11:05:00"},
      {"10/20 * * * *", "2024-05-01T10:31:00", "2024-05-01T10:50:00"},
      {"10/20 * * * *", "2024-05-01T10:51:00", "2024-05-01T11:10:00"},
      {"0,30 8-9 * * *", "2024-05-01T09:30:00", "2024-05-02T08:00:00"},
      {"0 0 1 1 *", "2024-06-01T00:00:00", "2025-01-01T00:00:00"},
      {"59 23 31 12 *", "2024-12-31T23:59:00", "2025-12-31T23:59:00"},
      {"0 0 29 2 *", "2024-03-01T00:00:00", "2028-02-29T00:00:00"},
      {"0 0 29 2 *", "2096-03-01T00:00:00", "2104-02-29T00:00:00"},  // 2100 is not a leap year
      {"0 0 31 2 *", "2024-01-01T00:00:00", nullptr},
      {"0 0 30 2 *", "2024-01-01T00:00:00", nullptr},
      {"0 0 31 4,6,9,11 *", "2024-01-01T00:00:00", nullptr},
      {"0 0 31 * *", "2024-04-01T00:00:00", "2024-05-31T00:00:00"},
      // Weekdays: 2024-06-01 is a Saturday.
      {"0 12 * * MON-FRI", "2024-06-01T00:00:00", "2024-06-03T12:00:00"},
      {"0 12 * * 0", "2024-06-01T00:00:00", "2024-06-02T12:00:00"},
      {"0 12 * * 7", "2024-06-01T00:00:00", "2024-06-02T12:00:00"},
      {"0 12 * * sun", "2024-06-01T00:00:00", "2024-06-02T12:00:00"},
      {"0 12 * * 5-7", "2024-06-01T13:00:00", "2024-06-02T12:00:00"},
      {"0 12 * * */2", "2024-06-01T00:00:00", "2024-06-01T12:00:00"},  // 0,2,4,6: Saturday is 6
      {"0 12 * * */2", "2024-06-01T13:00:00", "2024-06-02T12:00:00"},
      {"0 12 * * 1/2", "2024-06-01T00:00:00", "2024-06-03T12:00:00"},  // 1,3,5
      // Both day fields restricted: either matches (the 1st, or any Friday).
      {"0 12 1 * FRI", "2024-06-01T13:00:00", "2024-06-07T12:00:00"},
      {"0 12 1 * FRI", "2024-06-28T13:00:00", "2024-07-01T12:00:00"},
      // A day field beginning with "*" is not a restriction: both must match (a Friday on the 1st,
      // 11th, 21st or 31st).
      {"0 12 */10 * FRI", "2024-06-01T13:00:00", "2024-06-21T12:00:00"},
      {"0 12 1 * *", "2024-06-01T13:00:00", "2024-07-01T12:00:00"},
      {"0 0 * JAN,jul *", "2024-02-01T00:00:00", "2024-07-01T00:00:00"},
      {"0 0 1 jan-MAR/2 *", "2024-01-02T00:00:00", "2024-03-01T00:00:00"},
      {"0 0 1 Feb-Feb *", "2024-01-02T00:00:00", "2024-02-01T00:00:00"},
      {"0 0 13 * FRI", "2024-09-01T00:00:00", "2024-09-06T00:00:00"},
  };
  for (const auto& c : cases) {
    auto next = cron::next_after(c.expr, utc_ms(c.after), "UTC");
    // A null expected pointer is turned into "none", the text show gives for an empty result, so
    // both kinds of row go through one comparison.
    EXPECT_EQ(show(next), c.expected ? c.expected : "none") << "'" << c.expr << "' after " << c.after;
  }
}

TEST(CronExpr, StrictlyAfterAnInstantWithMilliseconds) {
  // One millisecond on either side of a match decides the day: 08:59:59.999 still gets 09:00
  // today, while 09:00:00.001 has to wait until tomorrow.
  const int64_t nine = utc_ms("2024-05-01T09:00:00");
  EXPECT_EQ(show(cron::next_after("0 9 * * *", nine - 1, "UTC")), "2024-05-01T09:00:00");
  EXPECT_EQ(show(cron::next_after("0 9 * * *", nine + 1, "UTC")), "2024-05-02T09:00:00");
  EXPECT_EQ(show(cron::next_after("* * * * *", nine + 59'999, "UTC")), "2024-05-01T09:01:00");
  // Before the epoch the current minute must be found by rounding down. Division that truncates
  // toward zero would put -1 into minute 0 and answer 00:01, skipping the match at 00:00.
  EXPECT_EQ(show(cron::next_after("* * * * *", -1, "UTC")), "1970-01-01T00:00:00");
}

TEST(CronExpr, EvaluatedOnTheWallClockOfTheZone) {
  struct Case {
    const char* expr;
    const char* tz;
    const char* after;     // UTC
    const char* expected;  // UTC
  };
  // Expected times are UTC, so the offset is subtracted: 09:00 in Kathmandu at +05:45 is 03:15.
  // For "15 2,3" on the spring day, 02:15 does not exist and moves to the change at 07:00, while
  // 03:15 is real and follows at 07:15. In autumn a fixed 01:30 takes the first pass at 05:30 UTC;
  // even when asked at 06:10, inside the second pass, it waits for the next day. The 2090 row
  // expects the instant of that year's change, so the yearly rule must still apply there.
  const Case cases[] = {
      {"0 9 * * *", "Asia/Shanghai", "2024-05-01T00:00:00", "2024-05-01T01:00:00"},
      {"0 9 * * *", "Asia/Shanghai", "2024-05-01T01:00:00", "2024-05-02T01:00:00"},
      {"0 9 * * *", "Asia/Kathmandu", "2024-05-01T00:00:00", "2024-05-01T03:15:00"},
      {"0 0 * * MON", "Asia/Shanghai", "2024-06-02T15:59:00", "2024-06-02T16:00:00"},  // Monday there
      {"0 9 * * *", "America/New_York", "2024-01-10T00:00:00", "2024-01-10T14:00:00"},
      {"0 9 * * *", "America/New_York", "2024-07-10T00:00:00", "2024-07-10T13:00:00"},
      {"0 9 * * *", "America/New_York", "2024-03-09T14:00:00", "2024-03-10T13:00:00"},  // across the change

      // New York springs forward on 2024-03-10 at 02:00 EST (07:00 UTC) to 03:00 EDT.
      // A fixed-time job in the skipped hour runs at the moment of the change, once.
      {"30 2 * * *", "America/New_York", "2024-03-09T08:00:00", "2024-03-10T07:00:00"},
      {"30 2 * * *", "America/New_York", "2024-03-10T07:00:00", "2024-03-11T06:30:00"},
      {"15 2,3 * * *", "America/New_York", "2024-03-10T06:15:00", "2024-03-10T07:00:00"},
      {"15 2,3 * * *", "America/New_York", "2024-03-10T07:00:00", "2024-03-10T07:15:00"},
      {"30 2 * * *", "America/New_York", "2024-03-10T06:59:59", "2024-03-10T07:00:00"},
      // Jobs with "*" in minute or hour run at the minutes that occur.
      {"*/30 * * * *", "America/New_York", "2024-03-10T06:30:00", "2024-03-10T07:00:00"},
      {"15 * * * *", "America/New_York", "2024-03-10T06:15:00", "2024-03-10T07:15:00"},

      // It falls back on 2024-11-03 at 02:00 EDT (06:00 UTC) to 01:00 EST: 01:xx happens twice.
      {"30 1 * * *", "America/New_York", "2024-11-03T04:00:00", "2024-11-03T05:30:00"},
      {"30 1 * * *", "America/New_York", "2024-11-03T05:30:00", "2024-11-04T06:30:00"},  // not again
      {"30 1 * * *", "America/New_York", "2024-11-03T06:10:00", "2024-11-04T06:30:00"},
      {"*/30 * * * *", "America/New_York", "2024-11-03T05:30:00", "2024-11-03T06:00:00"},
      {"*/30 * * * *", "America/New_York", "2024-11-03T06:00:00", "2024-11-03T06:30:00"},
      {"*/30 * * * *", "America/New_York", "2024-11-03T06:30:00", "2024-11-03T07:00:00"},
      {"0 * * * *", "America/New_York", "2024-11-03T05:00:00", "2024-11-03T06:00:00"},

      // Sydney springs forward on 2024-10-06 at 02:00 AEST (16:00 UTC the day before).
      {"30 2 * * *", "Australia/Sydney", "2024-10-05T12:00:00", "2024-10-05T16:00:00"},
      {"30 2 * * *", "Australia/Sydney", "2024-10-05T16:00:00", "2024-10-06T15:30:00"},
      // Lord Howe moves by half an hour (02:00 -> 02:30 on 2024-10-06, 15:30 UTC the day before).
      {"15 2 * * *", "Australia/Lord_Howe", "2024-10-05T12:00:00", "2024-10-05T15:30:00"},
      {"45 2 * * *", "Australia/Lord_Howe", "2024-10-05T12:00:00", "2024-10-05T15:45:00"},
      // Far beyond the listed changes of the zone file.
      {"30 2 * * *", "America/New_York", "2090-03-11T12:00:00", "2090-03-12T07:00:00"},
  };
  for (const auto& c : cases) {
    auto next = cron::next_after(c.expr, utc_ms(c.after), c.tz);
    EXPECT_EQ(show(next), c.expected) << "'" << c.expr << "' in " << c.tz << " after " << c.after;
  }
}

TEST(CronExpr, NoZoneMeansTheLocalZone) {
  {
    // The first variable lives in its own block so that its lifetime ends before the second zone
    // is set.
    ScopedEnv env("TZ", "Asia/Shanghai");
    // The C library keeps the zone it last loaded, and localtime_r need not look at TZ again, so
    // tzset has to follow each change of the variable.
    tzset();
    EXPECT_EQ(show(cron::next_after("0 9 * * *", utc_ms("2024-05-01T00:00:00"), "")), "2024-05-01T01:00:00");
  }
  ScopedEnv env("TZ", "America/New_York");
  tzset();
  // The local zone must follow the same clock-change rules as a named one: the skipped 02:30 runs
  // at 07:00 UTC, and the repeated 01:30 is not run a second time.
  EXPECT_EQ(show(cron::next_after("30 2 * * *", utc_ms("2024-03-09T08:00:00"), "")), "2024-03-10T07:00:00");
  EXPECT_EQ(show(cron::next_after("30 1 * * *", utc_ms("2024-11-03T05:30:00"), "")), "2024-11-04T06:30:00");
}

TEST(CronExpr, UnknownZoneIsAnError) {
  // The expression is valid here, so the failure can only come from the zone name. Callers that
  // want no exception must catch it, as compute_next_run has to do to give its empty result.
  EXPECT_THROW(cron::next_after("0 9 * * *", utc_ms("2024-05-01T00:00:00"), "Mars/Olympus"), tz::TimeZoneError);
}

// Against a plain minute-by-minute scan with the rule written out by hand, for expressions with a
// "*" in minute or hour (their matches are exactly the wall-clock minutes that occur).
TEST(CronExpr, AgreesWithAMinuteByMinuteScan) {
  struct Case {
    const char* expr;
    std::function<bool(const std::tm&)> matches;
  };
  // The predicates work on struct tm, where months start at 0 and Sunday is 0, so MAR,NOV is 2 and
  // 10 and SAT,SUN is 6 and 0. The row with both 13 and FRI joins them with "or", because neither
  // day field begins with "*".
  const Case cases[] = {
      {"*/7 3-5 * * 1-5",
       [](const std::tm& t) { return t.tm_min % 7 == 0 && t.tm_hour >= 3 && t.tm_hour <= 5 && t.tm_wday >= 1 && t.tm_wday <= 5; }},
      {"0 * 1,15 * *", [](const std::tm& t) { return t.tm_min == 0 && (t.tm_mday == 1 || t.tm_mday == 15); }},
      {"30 */6 * * SAT,SUN", [](const std::tm& t) { return t.tm_min == 30 && t.tm_hour % 6 == 0 && (t.tm_wday == 6 || t.tm_wday == 0); }},
      {"* 2 * * *", [](const std::tm& t) { return t.tm_hour == 2; }},
      {"*/20 * 13 * FRI", [](const std::tm& t) { return t.tm_min % 20 == 0 && (t.tm_mday == 13 || t.tm_wday == 5); }},
      {"45 * * MAR,NOV *", [](const std::tm& t) { return t.tm_min == 45 && (t.tm_mon == 2 || t.tm_mon == 10); }},
  };
  // The zones cover no change at all, a one-hour change, a half-hour change and an offset that is
  // not a whole hour. The starts lie shortly before the changes of 10 March, 6 October and 3
  // November, and before 29 February.
  const char* zones[] = {"UTC", "America/New_York", "Australia/Lord_Howe", "Asia/Kathmandu"};
  const char* starts[] = {"2024-03-08T00:00:00", "2024-10-04T11:11:11", "2024-11-01T23:59:00", "2024-02-28T05:00:00"};
  for (const char* zone_name : zones) {
    ScopedEnv env("TZ", zone_name);
    // The scan asks the C library through localtime_r, while the code under test uses the zone
    // object from get_zone. Both must mean the same zone, or the comparison says nothing.
    tzset();
    auto zone = tz::get_zone(zone_name);
    for (const auto& c : cases) {
      auto expr = cron::CronExpr::parse(c.expr);
      ASSERT_TRUE(expr.has_value()) << c.expr;
      for (const char* start : starts) {
        int64_t after = utc_ms(start);
        // Follow the chain of next runs for a while and compare each step.
        for (int step = 0; step < 12; ++step) {
          std::optional<int64_t> expected;
          // Local minute starts: offsets here are whole minutes, so they are UTC minute starts.
          for (int64_t t = (after / 60000 + 1) * 60; t < after / 1000 + 40 * 86400; t += 60) {
            const std::time_t tt = static_cast<std::time_t>(t);
            std::tm local{};
            localtime_r(&tt, &local);
            if (c.matches(local)) {
              expected = t * 1000;
              break;
            }
          }
          const auto got = expr->next_after(after, *zone);
          ASSERT_EQ(show(got), show(expected)) << c.expr << " in " << zone_name << " after " << show(after);
          if (!got) break;
          // Each result becomes the next starting point. This moves forward only because the
          // search is strictly after its argument; otherwise the same match would come back at
          // every step.
          after = *got;
        }
      }
    }
  }
}

TEST(CronExpr, FarOrImpossibleMatchesAreFoundQuickly) {
  auto ny = tz::get_zone("America/New_York");
  auto leap = cron::CronExpr::parse("0 0 29 2 *");
  auto never = cron::CronExpr::parse("0 0 30 2 *");
  ASSERT_TRUE(leap && never);
  const auto started = std::chrono::steady_clock::now();
  // The 200 starts are one hour apart and end before the change of 10 March. The leap-day search
  // has to cross four years to midnight EST, which is 05:00 UTC, and 30 February has to be given
  // up on rather than searched for without end.
  for (int i = 0; i < 200; ++i) {
    const int64_t after = utc_ms("2024-03-01T00:00:00") + i * 3'600'000LL;
    ASSERT_EQ(show(leap->next_after(after, *ny)), "2028-02-29T05:00:00");
    ASSERT_EQ(never->next_after(after, *ny), std::nullopt);
  }
  // The steady clock is not moved by changes of the system time. Two seconds for 400 calls leaves
  // about 5 ms per call.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A minute-by-minute scan over decades would take seconds per call.
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}
