#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::time {

using SysClock = std::chrono::system_clock;

// Local ISO 8601 date-time without zone, "YYYY-MM-DDTHH:MM:SS" plus ".ffffff" when the microseconds
// are not zero (the form Python's datetime.isoformat() writes).
std::string to_iso(SysClock::time_point tp);
std::string now_iso();

// Local date "YYYY-MM-DD".
std::string to_date(SysClock::time_point tp);
std::string today_date();

// Milliseconds since the Unix epoch.
int64_t epoch_ms(SysClock::time_point tp);
int64_t now_ms();
SysClock::time_point from_ms(int64_t ms);

// `n` decimal digits at `pos` as a number; false when any is not a digit or they run past the end.
bool read_digits(std::string_view s, size_t pos, size_t n, int& out);

// Date and time fields as an instant: local time, or with `offset_minutes` (east of UTC) absolute.
SysClock::time_point from_fields(int year, int month, int day, int hour, int minute, int second, int micros,
                                 std::optional<int> offset_minutes);

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.f{1,6}]]" (T or space) as local time, with an optional
// "Z" or "+HH:MM" offset, which makes it an absolute instant. nullopt when it is not such a text.
std::optional<SysClock::time_point> parse_iso(std::string_view text);

}  // namespace tavrel::time
