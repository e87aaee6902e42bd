// The actionability wait of the browser lasts its whole limit before it gives up: the back-off
// between probes must not end the wait early when the next pause would cross the deadline.

#include "agent/browser/browser_fixture.hpp"

namespace tavrel::testing {
namespace {

class ActionabilityWait : public BrowserTest {};

TEST_F(ActionabilityWait, GivesUpOnlyAtItsLimit) {
  with_loop([&]() -> awaitable<void> {
    co_await act(A("action", "open", "url", url("/form")));
    struct Case {
      json::Json args;
      int limit_ms;
      std::string expected;
    };
    const Case cases[] = {
        {A("action", "click", "selector", "#missing", "timeout", 1000), 1000,
         "Error clicking element: Timeout 1000ms exceeded waiting to click \"#missing\""},
        {A("action", "wait", "selector", "#missing", "timeout", 700), 700,
         "Error waiting: Timeout 700ms exceeded waiting for selector \"#missing\""},
        {A("action", "fill", "selector", "#fixed", "value", "x", "timeout", 450), 450,
         "Error filling element: Timeout 450ms exceeded waiting to fill \"#fixed\""},
    };
    for (const auto& c : cases) {
      const auto started = Clock::now();
      const std::string got = co_await act(c.args);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.args.dump();
      EXPECT_GE(waited.count(), c.limit_ms) << c.args.dump();
      EXPECT_LT(waited.count(), c.limit_ms + 2000) << c.args.dump();
    }
  });
}

}  // namespace
}  // namespace tavrel::testing
