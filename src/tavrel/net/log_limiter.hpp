#pragma once

// Keeps a peer from flooding the log: a local client that sends bad frames in a loop would otherwise
// write a warning per frame. Lines beyond `burst` within one `interval` are held back and counted; the
// next line that goes out reports how many were held back. Not thread-safe (one loop).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavrel::net {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(Clock::duration interval = std::chrono::seconds(1), std::size_t burst = 1)
      : interval_(interval), burst_(burst) {}

  // nullopt: leave this line out. Otherwise log it; the value is the number of lines left out
  // since the last one logged.
  std::optional<std::size_t> admit(Clock::time_point now = Clock::now()) {
    if (used_ == 0 || now - window_start_ >= interval_) {
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= burst_) {
      ++suppressed_;
      return std::nullopt;
    }
    ++used_;
    const std::size_t held = suppressed_;
    suppressed_ = 0;
    return held;
  }

  // Lines left out and not yet reported (for a last line when the peer goes away).
  std::size_t pending() const { return suppressed_; }

  // " (N similar lines suppressed)" for a count above zero, else "".
  static std::string note(std::size_t suppressed) {
    if (suppressed == 0) return {};
    return " (" + std::to_string(suppressed) + " similar lines suppressed)";
  }

 private:
  Clock::duration interval_;
  std::size_t burst_;
  Clock::time_point window_start_{};
  std::size_t used_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace tavrel::net
