// The activity counter and its reports to the cloud service.

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/activity_reporter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

using namespace tavrel;
using namespace tavrel::providers;
using json::Json;

// Runs the activity counter against a local fake of the cloud service and checks what is counted,
// what is sent and what stays pending. SetUp points the cloud base address at the fake, and a test
// then records requests, queues replies with script(), triggers a report or a flush, and reads
// back what arrived with reports(). The counter is process-wide state behind free functions, so it
// is reset on both sides of a test. Its date comes from today_, which a test can change to move to
// another day.
class ActivityReporter : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<tavrel::testing::FakeService>("fake_cloud.py");
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_CLOUD_API_BASE", fake_->url());
    // The settings are read again after the variable changes; without this the reports would go to
    // the base address loaded earlier.
    config::reload_settings();
    // The clock reads today_ at call time, so assigning to it moves the date. It captures this,
    // which is why TearDown resets the counter while the fixture still exists.
    activity::_reset([this] { return today_; });
  }
  void TearDown() override {
    // The variable goes back first, then the reload, so the settings do not keep the address of a
    // fake that is about to stop.
    env_.reset();
    config::reload_settings();
    activity::_reset();
  }

  void script(const Json& replies) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = fake_->url() + "/_control/script";
    req.body = json::dumps(Json{{"path", "/api/activity/report"}, {"replies", replies}});
    net::HttpClient::instance().request_blocking(req);
  }
  // The list grows over the whole test and reading it does not empty it; the scripting calls are
  // not part of it.
  Json reports() {
    net::HttpRequest req;
    req.url = fake_->url() + "/_control/requests";
    return net::HttpClient::instance().request_blocking(req).json();
  }
  static activity::TokenGetter token(std::optional<std::string> t) {
    return [t] { return t; };
  }

  std::string today_ = "2026-12-15";
  std::unique_ptr<tavrel::testing::FakeService> fake_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
};

TEST_F(ActivityReporter, CountsOnlyWithATokenAndRestartsEachDay) {
  activity::record_request(std::nullopt);
  activity::record_request("");
  EXPECT_EQ(activity::pending_count(), 0);
  activity::record_request("t");
  activity::record_request("t");
  EXPECT_EQ(activity::pending_count(), 2);
  today_ = "2026-12-16";  // just after midnight: yesterday's unreported count is dropped
  activity::record_request("t");
  // Two were pending for the 15th; the first request on the 16th starts from zero, giving 1 and
  // not 3.
  EXPECT_EQ(activity::pending_count(), 1);
  EXPECT_EQ(activity::pending_date(), "2026-12-16");
}

TEST_F(ActivityReporter, AcceptedReportSubtractsWhatWasReported) {
  for (int i = 0; i < 5; ++i) activity::record_request("t");
  // No reply is scripted, so this relies on the fake's default answer counting as accepted.
  activity::_report_once(token("login-token"));
  EXPECT_EQ(activity::pending_count(), 0);
  Json sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/activity/report");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer login-token");
  EXPECT_EQ(sent[0]["headers"]["user-agent"], "tavrel-activity/1.0");
  EXPECT_EQ(sent[0]["body"], (Json{{"date", "2026-12-15"}, {"mode", "local"}, {"count", 5}}));

  // Requests counted while a report is under way stay for the next one.
  for (int i = 0; i < 5; ++i) activity::record_request("t");
  script(Json::array({Json{{"delay", 0.3}}}));
  std::thread reporter([] { activity::_report_once([] { return std::optional<std::string>("tok"); }); });
  // The pause has to end inside the 0.3 s reply delay, after the report has taken its count of 5.
  // The two requests added then make 7, and subtracting 5 leaves 2; setting the counter to zero
  // would lose them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  activity::record_request("t");
  activity::record_request("t");
  reporter.join();
  EXPECT_EQ(activity::pending_count(), 2);
}

TEST_F(ActivityReporter, RejectedOrFailedReportsKeepTheCount) {
  for (int i = 0; i < 3; ++i) activity::record_request("t");
  // Three ways to be refused: success false, a body that is not JSON, and a 500 whose body claims
  // success. The last shows that the body alone does not decide.
  script(json::parse(R"([{"body": {"success": false}}, {"raw_body": "<html>oops</html>"},
                         {"status": 500, "body": {"success": true}}])"));
  for (int i = 0; i < 3; ++i) activity::_report_once(token("tok"));
  EXPECT_EQ(activity::pending_count(), 3);
  EXPECT_EQ(reports().size(), 3u);

  activity::_report_once(token(std::nullopt));  // no login: nothing is sent, the count waits
  EXPECT_EQ(reports().size(), 3u);
  EXPECT_EQ(activity::pending_count(), 3);
}

TEST_F(ActivityReporter, FlushSendsOnceAndClearsEvenWhenRejected) {
  activity::flush_on_exit(token("tok"));  // nothing counted: nothing sent
  EXPECT_EQ(reports().size(), 0u);
  activity::record_request("t");
  script(json::parse(R"([{"body": {"success": false}}])"));
  activity::flush_on_exit(token("tok"));
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(activity::pending_count(), 0);
}

TEST_F(ActivityReporter, UnreachableServiceCountsAsNotAccepted) {
  tavrel::testing::ScopedEnv nowhere("TAVREL_CLOUD_API_BASE", "http://127.0.0.1:9");
  config::reload_settings();
  EXPECT_FALSE(activity::_do_report("tok", "2026-12-15", 4));
}

// A service that does not answer holds the shutdown up for at most the exit bound, on a thread or
// on the loop.
TEST_F(ActivityReporter, ExitFlushGivesUpAfterItsShortBound) {
  for (const bool on_loop : {false, true}) {
    SCOPED_TRACE(on_loop ? "awaited" : "blocking");
    activity::record_request("t");
    script(json::parse(R"([{"delay": 6, "body": {"success": true}}])"));
    const auto started = std::chrono::steady_clock::now();
    if (on_loop) {
      run_sync(activity::flush_on_exit_async(token("tok")));
    } else {
      activity::flush_on_exit(token("tok"));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower limit shows that the flush really waited for its bound and did not fail early; the
    // upper one lies well below the 6 s reply delay.
    EXPECT_GE(took, activity::EXIT_FLUSH_TIMEOUT - std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(activity::pending_count(), 0);
  }
}

// cloud.activityReport false: nothing is counted, the loop does not run, the exit sends nothing.
TEST_F(ActivityReporter, TurnedOffNothingIsCountedOrSent) {
  activity::record_request("t");
  activity::set_enabled(false);
  EXPECT_EQ(activity::pending_count(), 0);  // what was counted is dropped too
  activity::record_request("t");
  EXPECT_EQ(activity::pending_count(), 0);
  activity::_report_once(token("tok"));
  activity::flush_on_exit(token("tok"));
  run_sync(activity::flush_on_exit_async(token("tok")));
  // The loop ends at once instead of waiting for its first interval.
  run_sync(activity::run_background_reporter(token("tok")));
  EXPECT_EQ(reports().size(), 0u);
}

// The loop's report is awaited on the event loop like any request, and cancelling the loop ends it
// within its sleep.
TEST_F(ActivityReporter, LoopReportsAsTheThreadDidAndStopsWhenCancelled) {
  for (int i = 0; i < 4; ++i) activity::record_request("t");
  run_sync(activity::_report_once_async(token("tok")));
  EXPECT_EQ(activity::pending_count(), 0);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0]["body"]["count"], 4);

  asio::io_context ctx;
  asio::cancellation_signal stop;
  bool ended = false;
  // Binding the slot to the completion handler is what lets stop.emit reach the coroutine. The
  // handler sets ended however the loop finishes, with or without an exception.
  asio::co_spawn(ctx, detail::cancellable(activity::run_background_reporter(token("tok"))),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
  ctx.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended);
  stop.emit(asio::cancellation_type::terminal);
  // run_for returns as soon as no work is left, so 2 s is a ceiling and not a fixed wait.
  ctx.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(ended);
}
