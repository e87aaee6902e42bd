#pragma once

// Calendar days as the session files use them: "YYYY-MM-DD" in local time.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/core/time.hpp"

namespace tavrel::session {

using Day = std::chrono::year_month_day;

// Exactly "YYYY-MM-DD" naming a real calendar day; nullopt otherwise (2026-02-30, 2026-3-5, "03-20").
std::optional<Day> parse_day(std::string_view text);
std::string format_day(Day day);
Day local_day(time::SysClock::time_point tp);
Day local_today();
// Whole calendar days from `day` to `today` (today is 0, the future is negative).
long age_in_days(Day day, Day today);

// The day ("YYYY-MM-DD") of a message's `timestamp`, or nullopt when it is missing or not a date-time.
std::optional<std::string> message_day(const json::Json& message);

// A message member as text; "" when the member is absent or not a string (records come from files and
// must be read leniently).
std::string_view str_member(const json::Json& message, const char* name);

}  // namespace tavrel::session
