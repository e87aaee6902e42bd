/*
 * Converts between system-clock instants, calendar fields and ISO 8601 text. Formatting runs an
 * instant through split and local_tm before printing; parse_iso goes the other way, collecting
 * fields with read_digits and handing them to from_fields. Nothing is stored between calls, but
 * both directions depend on the process's local time zone as the C library sees it, except where a
 * text carries its own offset.
 */
#include "tavrel/core/time.hpp"

#include <cstdio>
#include <ctime>

namespace tavrel::time {
namespace {

// localtime_r fills the caller's struct rather than a static one, so concurrent calls do not
// overwrite each other's result.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Splits a time point into whole seconds and microseconds, rounding toward the past.
std::pair<std::time_t, int> split(SysClock::time_point tp) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  auto secs = us / 1000000;
  auto frac = us % 1000000;
  // Division truncates toward zero, so an instant before the epoch leaves a negative remainder: -1
  // µs gives 0 and -1, corrected here to second -1 and 999999 µs.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(frac)};
}

}  // namespace

bool read_digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only on success, so a failed read leaves the caller's value as it was.
  out = v;
  return true;
}

SysClock::time_point from_fields(int year, int month, int day, int hour, int minute, int second, int micros,
                                 std::optional<int> offset_minutes) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  std::time_t t;
  if (offset_minutes) {
    // The fields are first taken as UTC, then moved back by the offset: 08:00 with 480 minutes
    // becomes 00:00 UTC.
    t = timegm(&tm) - static_cast<std::time_t>(*offset_minutes) * 60;
  } else {
    // A negative flag makes mktime work out itself whether daylight time is in force on that date.
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  return SysClock::from_time_t(t) + std::chrono::microseconds(micros);
}

std::string to_iso(SysClock::time_point tp) {
  auto [secs, micros] = split(tp);
  std::tm tm = local_tm(secs);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06d", micros);
  return buf;
}

std::string now_iso() { return to_iso(SysClock::now()); }

std::string to_date(SysClock::time_point tp) {
  std::tm tm = local_tm(split(tp).first);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string today_date() { return to_date(SysClock::now()); }

int64_t epoch_ms(SysClock::time_point tp) {
  // The cast truncates toward zero, unlike split: -1500 µs gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

int64_t now_ms() { return epoch_ms(SysClock::now()); }

SysClock::time_point from_ms(int64_t ms) { return SysClock::time_point(std::chrono::milliseconds(ms)); }

std::optional<SysClock::time_point> parse_iso(std::string_view s) {
  int year, month, day;
  // The size test must come before s[4] and s[7] are read; the first read_digits only proves four
  // characters.
  if (!read_digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !read_digits(s, 5, 2, month) || s[7] != '-' ||
      !read_digits(s, 8, 2, day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  int hour = 0, minute = 0, second = 0, micros = 0;
  size_t pos = 10;
  std::optional<int> offset_minutes;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != ' ') return std::nullopt;
    if (!read_digits(s, pos + 1, 2, hour) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!read_digits(s, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        size_t start = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        size_t n = pos - start;
        if (n == 0 || n > 6) return std::nullopt;
        read_digits(s, start, n, micros);
        // Scales the fraction to microseconds by its digit count: ".5" reads as 5 and becomes
        // 500000, ".000500" stays 500.
        for (size_t i = n; i < 6; ++i) micros *= 10;
      }
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        offset_minutes = 0;
      } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
        int oh, om;
        if (!read_digits(s, pos + 1, 2, oh) || !read_digits(s, pos + 4, 2, om)) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" is -330.
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
      } else {
        return std::nullopt;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  return from_fields(year, month, day, hour, minute, second, micros, offset_minutes);
}

}  // namespace tavrel::time
