#pragma once

// How a connection that keeps failing reports it: the first failure at once, then at most one line
// every `interval` (10 minutes) with the count of failures in a row, until the connection is made
// again. A relay that is offline for a day writes a few hundred lines, not seventeen thousand.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tavrel/core/loop.hpp"

namespace tavrel::channels {

class FailureLog {
 public:
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::minutes DEFAULT_INTERVAL{10};

  explicit FailureLog(std::chrono::milliseconds interval = DEFAULT_INTERVAL, Now now = [] { return Clock::now(); })
      : interval_(interval), now_(std::move(now)) {}

  // One more failure in a row. nullopt: leave it out. Otherwise log it, followed by the returned
  // note ("" for the first; " (37 failures in a row)" for later ones).
  std::optional<std::string> failed() {
    ++in_row_;
    const Clock::time_point now = now_();
    if (in_row_ > 1 && now - last_logged_ < interval_) return std::nullopt;
    last_logged_ = now;
    if (in_row_ == 1) return std::string();
    return " (" + std::to_string(in_row_) + " failures in a row)";
  }

  // The connection was made: the next failure is reported at once. Returns the failures there had
  // been in a row.
  std::size_t connected() { return std::exchange(in_row_, 0); }

  // Failures in a row so far (0 while connected).
  std::size_t in_row() const { return in_row_; }

 private:
  std::chrono::milliseconds interval_;
  Now now_;
  std::size_t in_row_ = 0;
  Clock::time_point last_logged_{};
};

}  // namespace tavrel::channels
