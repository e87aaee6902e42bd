/*
 * Converts between calendar days and their text form, and reads fields from message records
 * without throwing on a wrong shape. Archive grouping and the keyword index rest on parse_day,
 * which decides whether a text is a real date.
 */
#include "tavrel/session/day.hpp"

#include <cstdio>

namespace tavrel::session {

std::optional<Day> parse_day(std::string_view s) {
  int y, m, d;
  // The length is tested first, so the fixed positions after it are in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !time::read_digits(s, 0, 4, y) || !time::read_digits(s, 5, 2, m) ||
      !time::read_digits(s, 8, 2, d))
    return std::nullopt;
  Day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
          std::chrono::day(static_cast<unsigned>(d))};
  // The calendar type accepts year 0, hence the separate test.
  if (!day.ok() || y < 1) return std::nullopt;
  return day;
}

// Zero padding gives the ten characters parse_day expects, such as 2026-03-05.
std::string format_day(Day day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return buf;
}

Day local_day(time::SysClock::time_point tp) { return *parse_day(time::to_date(tp)); }

Day local_today() { return local_day(time::SysClock::now()); }

// Counts calendar dates, not hours, so clock changes have no effect: 2026-02-28 to 2026-03-20 is
// 20.
long age_in_days(Day day, Day today) {
  return static_cast<long>((std::chrono::sys_days(today) - std::chrono::sys_days(day)).count());
}

std::optional<std::string> message_day(const json::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("timestamp");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const std::string& ts = it->get_ref<const std::string&>();
  // parse_iso checks the shape and the clock part; the day must also exist (no 31 February).
  if (!time::parse_iso(ts) || !parse_day(std::string_view(ts).substr(0, 10))) return std::nullopt;
  // The day as written in the timestamp, with no time zone conversion.
  return ts.substr(0, 10);
}

// The view points into the message and must not outlive it or a change to that member.
std::string_view str_member(const json::Json& message, const char* name) {
  if (!message.is_object()) return {};
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace tavrel::session
