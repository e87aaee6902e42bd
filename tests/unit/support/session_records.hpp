#pragma once

// Records as the session store keeps them, for tests: a message with its time stamp, and a day
// counted from today.

#include <chrono>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/day.hpp"

namespace tavrel::testing {

// {role, content, timestamp}; an empty `timestamp` leaves the member out.
inline json::Json msg(const std::string& role, const std::string& content,
                      const std::string& timestamp = time::now_iso()) {
  json::Json m = json::Json::object();
  m["role"] = role;
  m["content"] = content;
  if (!timestamp.empty()) m["timestamp"] = timestamp;
  return m;
}

// "YYYY-MM-DD" of the day `days` from today (negative: before).
inline std::string day_offset(int days) {
  return session::format_day(session::Day(std::chrono::sys_days(session::local_today()) + std::chrono::days(days)));
}

}  // namespace tavrel::testing
