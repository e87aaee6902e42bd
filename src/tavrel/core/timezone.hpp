#pragma once

// UTC offsets of named (IANA) time zones, read from the system's compiled zone files, and of the
// process's local zone. Scheduled jobs are evaluated on a zone's wall clock, so the scheduler needs
// more than "the offset now": it walks from one offset change to the next.
//
// Instants are whole seconds since the Unix epoch; offsets are seconds east of UTC.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel::tz {

// An unknown zone name or a zone file that cannot be read or understood.
class TimeZoneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TimeZone {
 public:
  virtual ~TimeZone() = default;

  // Offset of local time from UTC at the instant.
  virtual int32_t offset_at(int64_t utc) const = 0;

  // The first instant in (after, limit] at which the offset differs from offset_at(after), or nullopt
  // when the offset stays the same up to `limit`. Changes of abbreviation or daylight-saving flag
  // alone do not count: only the wall clock matters here.
  virtual std::optional<int64_t> next_change(int64_t after, int64_t limit) const = 0;
};

// The zone called `name` ("Asia/Shanghai", "UTC") from the zone directory ($TZDIR, else
// /usr/share/zoneinfo). The empty name is the process's local zone as the C library sees it (TZ,
// /etc/localtime; call tzset() after changing TZ). Throws TimeZoneError for a name that is not a
// zone or a file that is not valid zone data. Named zones are loaded once per thread and kept.
std::shared_ptr<const TimeZone> get_zone(std::string_view name);

// A zone from the bytes of a compiled zone file (TZif versions 1 to 4). Versions 2 and later are
// read from their 64-bit block, and their footer rule covers instants after the last listed change,
// which is all that "slim" files list for current and future years. Leap-second records are ignored.
// Throws TimeZoneError when the data is malformed.
std::shared_ptr<const TimeZone> parse_tzif(std::string_view data);

// A zone from a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3" or "<+0545>-5:45", with the
// extensions zone files use (hours of change times from -167 to 167). Throws TimeZoneError.
std::shared_ptr<const TimeZone> parse_posix_rule(std::string_view rule);

}  // namespace tavrel::tz
