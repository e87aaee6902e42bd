// The reconnecting loop's reports of a connection that keeps failing: the first failure at once,
// then at most one line every 10 minutes with the count, on an injected clock.

#include "tavrel/channels/long_connection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_loop.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::channels {
namespace {

using namespace std::chrono_literals;

TEST(FailureLog, ReportsTheFirstFailureThenOneLineEveryIntervalUntilConnected) {
  Clock::time_point now{};
  FailureLog failures(10min, [&] { return now; });
  struct Step {
    std::chrono::milliseconds advance;  // before this failure
    bool connect_first = false;         // the connection was made before this failure
    std::optional<std::string> expected;
  };
  const std::vector<Step> steps = {
      {0ms, false, ""},                                 // the first failure: logged as it is
      {1s, false, std::nullopt},                        // held back
      {9min, false, std::nullopt},                      // still within 10 minutes of the last line
      {58s, false, std::nullopt},                       // 9:59
      {1s, false, " (5 failures in a row)"},            // 10 minutes on: logged with the count
      {5min, false, std::nullopt},                      //
      {5min, false, " (7 failures in a row)"},          // counted from the last line, not the first
      {1s, true, ""},                                   // connected in between: a new run of failures
      {1s, false, std::nullopt},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].advance;
    if (steps[i].connect_first) EXPECT_EQ(failures.connected(), 7u);
    EXPECT_EQ(failures.failed(), steps[i].expected) << "step " << i;
  }
  EXPECT_EQ(failures.in_row(), 2u);
}

// A platform that is never reachable, tried every millisecond while its clock runs a minute per
// attempt: 25 attempts span 24 minutes.
class Unreachable : public ReconnectingConnection {
 public:
  Unreachable(Clock::time_point& now, LongConnectionTimings timings) : ReconnectingConnection("[test]", timings), now_(now) {}
  int attempts = 0;

 protected:
  awaitable<std::string> open_address() override {
    if (attempts > 0) now_ += 1min;
    if (++attempts > 25) throw Cancelled();
    throw std::runtime_error("platform offline");
    co_return std::string();
  }
  awaitable<FrameOutcome> on_message(net::WebSocketMessage) override { co_return FrameOutcome::keep; }

 private:
  Clock::time_point& now_;
};

TEST(ReconnectingConnection, AConnectionThatKeepsFailingLogsOnceThenEveryTenMinutesWithACount) {
  Clock::time_point now{};
  LongConnectionTimings timings;
  timings.fixed_wait = 1ms;
  timings.clock = [&] { return now; };
  Unreachable connection(now, timings);
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    try {
      co_await connection.run_connection();
    } catch (const Cancelled&) {
    }
  });
  EXPECT_EQ(connection.attempts, 26);
  std::vector<std::string> failures;
  for (const auto& line : logs.lines())
    if (line.find("platform offline") != std::string::npos) failures.push_back(line);
  const std::vector<std::string> expected = {
      "warning|[test] Connection failed: platform offline",
      "warning|[test] Connection failed: platform offline (11 failures in a row)",
      "warning|[test] Connection failed: platform offline (21 failures in a row)",
  };
  EXPECT_EQ(failures, expected);
  // The wait is reported with the lines that are logged, not after every attempt.
  size_t waits = 0;
  for (const auto& line : logs.lines()) waits += line.find("Reconnecting in") != std::string::npos;
  EXPECT_EQ(waits, 3u);
}

}  // namespace
}  // namespace tavrel::channels
