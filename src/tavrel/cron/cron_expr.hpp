#pragma once

// Five-field cron expressions: minute hour day-of-month month day-of-week.
//
// Each field is "*" or a comma-separated list of items; an item is a value, a range "a-b", or either
// of "*" and "a-b" followed by a step "/n"; "a/n" means from a to the end of the field by n. Months
// may be named JAN-DEC and weekdays SUN-SAT (any case); weekday 0 and 7 are both Sunday. When both
// day fields are restricted (neither begins with "*") a day matching either of them matches;
// otherwise a day must match both.
//
// Expressions are matched against the wall clock of a time zone. Where that clock skips an hour a
// job at a fixed time (minute and hour both given without "*") runs at the moment of the change,
// and where it repeats an hour such a job runs once; jobs with "*" in the minute or hour run at
// the wall-clock minutes that actually occur, in both passes of a repeated hour.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/timezone.hpp"

namespace tavrel::cron {

class CronExpr {
 public:
  // nullopt when `text` is not a valid expression.
  static std::optional<CronExpr> parse(std::string_view text);

  // The start (epoch milliseconds) of the first matching minute strictly after `after_ms` on the
  // wall clock of `zone`; nullopt when none comes within the search horizon (a few decades).
  std::optional<int64_t> next_after(int64_t after_ms, const tz::TimeZone& zone) const;

 private:
  CronExpr() = default;

  bool day_matches(int64_t day_number) const;
  // First matching wall-clock minute (local seconds, as if UTC) in [from, to].
  std::optional<int64_t> first_match(int64_t from, int64_t to) const;
  bool is_repeat(int64_t wall, int64_t utc, int32_t offset, const tz::TimeZone& zone) const;

  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;      // 1..31
  std::bitset<13> months_;    // 1..12
  std::bitset<7> weekdays_;   // 0 = Sunday
  bool dom_star_ = false;
  bool dow_star_ = false;
  bool fixed_time_ = false;
};

// The first matching minute of `expr` strictly after `after_ms`, evaluated in the time zone `tz`
// (an IANA name; empty for the local zone). nullopt for an invalid expression or when nothing
// matches within the horizon. Throws tz::TimeZoneError for a zone that cannot be loaded.
std::optional<int64_t> next_after(std::string_view expr, int64_t after_ms, std::string_view tz);

}  // namespace tavrel::cron
