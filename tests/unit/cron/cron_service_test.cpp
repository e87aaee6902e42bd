// The scheduler under a hand-moved clock: store file, next runs, the timer, job runs and restarts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/cron/service.hpp"
#include "tavrel/cron/types.hpp"

using namespace tavrel;
using cron::CronJob;
using cron::CronSchedule;
using cron::CronService;

namespace {

// 2024-05-01T00:00:00Z
constexpr int64_t T0 = 1714521600000;
// Schedules and clock readings here are all in milliseconds, so nine hours is 9 * 60 * kMinute =
// 32,400,000.
constexpr int64_t kMinute = 60'000;

// Time stands still until set() moves it, so a test decides exactly when a deadline passes. There
// is no locking: the test and the coroutines share one thread and take turns through drain().
class ManualClock final : public cron::CronClock {
 public:
  explicit ManualClock(int64_t now) : now_(now) {}
  int64_t now_ms() override { return now_; }
  // The deadline is recorded before it is compared with the clock, so one that has already passed
  // is listed too, although the coroutine then goes on without waiting. The comparison sits in a
  // loop because set() wakes all waiters, also those whose time has not come: with a deadline of
  // T0 + 60000, set(T0 + 59999) wakes the waiter and it waits again.
  awaitable<void> sleep_until(int64_t deadline_ms) override {
    deadlines.push_back(deadline_ms);
    while (now_ < deadline_ms) co_await changed_.wait();
  }
  // The new time must be in place before the waiters are notified, since a woken waiter compares
  // its deadline with now_ and would otherwise go back to sleep with nobody left to wake it.
  void set(int64_t now) {
    now_ = now;
    changed_.notify_all();
  }
  std::vector<int64_t> deadlines;  // every wait the scheduler started

 private:
  int64_t now_;
  Notifier changed_;
};

// A gate a job callback can wait at until the test opens it.
struct Gate {
  bool open = false;
  Notifier opened;
  // The flag stays set after release(), so a callback that arrives late passes straight through
  // instead of waiting for a notification that has already been sent.
  awaitable<void> pass() {
    while (!open) co_await opened.wait();
  }
  void release() {
    open = true;
    opened.notify_all();
  }
};

// Runs whatever is ready, without waiting for real time, until a poll finds nothing more to do.
// The bound of 1000 rounds keeps coroutines that go on waking each other from hanging the test.
void drain(asio::io_context& ctx) {
  for (int i = 0; i < 1000; ++i) {
    // An io_context that ran out of work counts as stopped, and poll() would then return 0 at once
    // even with new handlers queued.
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

// The interval is passed on unchecked, so tests can also build zero, negative and huge ones. The
// members of the other kinds stay unset and are written as null.
CronSchedule every(int64_t ms) {
  CronSchedule s;
  s.kind = "every";
  s.every_ms = ms;
  return s;
}

// The argument is a point in time on the clock, not a delay: one minute from the start is at(T0 +
// kMinute).
CronSchedule at(int64_t ms) {
  CronSchedule s;
  s.kind = "at";
  s.at_ms = ms;
  return s;
}

// Without a zone the expression is read in the process's local zone, which the tests fix through
// TZ.
CronSchedule cron_expr(const std::string& expr, std::optional<std::string> zone = std::nullopt) {
  CronSchedule s;
  s.kind = "cron";
  s.expr = expr;
  s.tz = std::move(zone);
  return s;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa" and ends.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Tells whether the store was saved between two moments. A save puts a new file in the old one's
// place, and both exist until the swap, so a single save cannot yield the same number again. For a
// missing file stat() fails and the zeroed struct gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// One scheduler on a temporary home, a manual clock and a loop that runs only when a test drains
// it. The order of the members matters: store_path is computed from home, and the service,
// declared last, is destroyed before the loop, the clock and the directory it works with.
class CronServiceTest : public ::testing::Test {
 protected:
  tavrel::testing::TempHome home;
  tavrel::testing::ScopedEnv utc_zone{"TZ", "UTC"};
  // Shared with each service a test creates, so time carries on when one service is dropped and
  // another takes over its store.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
  asio::io_context ctx;
  std::filesystem::path store_path = home.data_dir() / "cron" / "jobs.json";
  std::vector<std::string> ran;  // ids, in the order the callback saw them
  std::unique_ptr<CronService> service;

  void SetUp() override {
    // The C library keeps the zone it read earlier, so the TZ value set by utc_zone takes effect
    // with this call. It has to come before any cron expression is evaluated.
    tzset();
    service = make_service();
  }

  // The first drain lets the cancelled timer and any running job unwind while the service they use
  // still exists; freeing it earlier would be reported as a service destroyed before its tasks
  // ended. The null check is for tests that have already given the service up.
  void TearDown() override {
    if (service) service->stop();
    drain(ctx);
    service.reset();
    drain(ctx);
  }

  // Also used by tests to play a restart: the new service has the same store file and clock but
  // none of the old one's memory. Its callback notes the job's id at the start of the run and
  // succeeds; tests that need another outcome replace it with set_on_job().
  std::unique_ptr<CronService> make_service() {
    return std::make_unique<CronService>(
        store_path,
        [this](const CronJob& job) -> awaitable<std::optional<std::string>> {
          ran.push_back(job.id);
          co_return "answer";
        },
        clock);
  }

  // The drain takes the timer coroutine as far as its wait on the clock, so the tests begin with
  // the scheduler at rest.
  void start() {
    service->start(ctx.get_executor());
    drain(ctx);
  }

  // Time jumps in one step, and a job that became due on the way runs at the new time, not at its
  // own. A one-minute job taken from T0 to T0 + 10 min therefore runs once, not ten times, and its
  // next run counts from there.
  void advance_to(int64_t ms) {
    clock->set(ms);
    drain(ctx);
  }

  // Looks at the file rather than the service's memory, so it proves what was saved. A missing
  // file and an unknown id both give nullopt, while a file that does not parse throws and fails
  // the test.
  std::optional<CronJob> stored(const std::string& id) {
    auto text = fs::read_file(store_path);
    if (!text) return std::nullopt;
    for (auto& job : cron::parse_store(*text).jobs)
      if (job.id == id) return job;
    return std::nullopt;
  }

  // The name has to match the one the service builds when it removes a job's session, or the
  // checks that the file is gone would look at the wrong path.
  std::filesystem::path session_file(const std::string& id) {
    return home.data_dir() / "sessions" / ("cron_" + id + ".jsonl");
  }

  void write_session_file(const std::string& id) {
    std::filesystem::create_directories(session_file(id).parent_path());
    fs::write_file_atomic(session_file(id), "{\"_type\": \"metadata\"}\n");
  }
};

}  // namespace

TEST(CronStoreFile, WritesEveryMemberInOrderWithNullsAndAsciiEscapes) {
  cron::CronStore store;
  CronJob full;
  full.id = "a1b2c3d4";
  full.name = "提醒 café 🎉";
  full.enabled = false;
  full.schedule = cron_expr("0 9 * * *", "Asia/Shanghai");
  // These two do not belong to a cron schedule, yet they are written all the same: the output
  // holds every schedule member whatever the kind.
  full.schedule.at_ms = 1700000000000;
  full.schedule.every_ms = 60000;
  full.payload.kind = "system_event";
  full.payload.message = "line\n\"quoted\"\tand \\ back";
  full.payload.deliver = true;
  full.payload.channel = "weixin";
  full.payload.to = "wxid_42";
  full.state.next_run_at_ms = 1714554000000;
  full.state.last_run_at_ms = 1714467600000;
  full.state.last_status = "error";
  full.state.last_error = "boom";
  full.created_at_ms = 1714000000000;
  full.updated_at_ms = 1714467600123;
  full.delete_after_run = true;
  // With just an id and a name, this record pins the defaults: enabled, kind "every", payload
  // "agent_turn", times of creation and update 0, and null for each optional member.
  CronJob bare;
  bare.id = "0000ffff";
  bare.name = "bare";
  store.jobs = {full, bare};

  const std::string expected = R"({
  "version": 1,
  "jobs": [
    {
      "id": "a1b2c3d4",
      "name": "\u63d0\u9192 caf\u00e9 \ud83c\udf89",
      "enabled": false,
      "schedule": {
        "kind": "cron",
        "atMs": 1700000000000,
        "everyMs": 60000,
        "expr": "0 9 * * *",
        "tz": "Asia/Shanghai"
      },
      "payload": {
        "kind": "system_event",
        "message": "line\n\"quoted\"\tand \\ back",
        "deliver": true,
        "channel": "weixin",
        "to": "wxid_42"
      },
      "state": {
        "nextRunAtMs": 1714554000000,
        "lastRunAtMs": 1714467600000,
        "lastStatus": "error",
        "lastError": "boom"
      },
      "createdAtMs": 1714000000000,
      "updatedAtMs": 1714467600123,
      "deleteAfterRun": true
    },
    {
      "id": "0000ffff",
      "name": "bare",
      "enabled": true,
      "schedule": {
        "kind": "every",
        "atMs": null,
        "everyMs": null,
        "expr": null,
        "tz": null
      },
      "payload": {
        "kind": "agent_turn",
        "message": "",
        "deliver": false,
        "channel": null,
        "to": null
      },
      "state": {
        "nextRunAtMs": null,
        "lastRunAtMs": null,
        "lastStatus": null,
        "lastError": null
      },
      "createdAtMs": 0,
      "updatedAtMs": 0,
      "deleteAfterRun": false
    }
  ]
})";
  EXPECT_EQ(cron::dump_store(store), expected);
  // Reading it back gives the same records, so writing again gives the same bytes.
  EXPECT_EQ(cron::dump_store(cron::parse_store(expected)), expected);
  EXPECT_EQ(cron::dump_store(cron::CronStore{}), "{\n  \"version\": 1,\n  \"jobs\": []\n}");
}

TEST(CronStoreFile, MissingMembersTakeDefaultsAndWrongOnesAreErrors) {
  auto store = cron::parse_store(
      R"({"version": 7, "jobs": [{"id": "j1", "name": "n", "schedule": {"kind": "at", "atMs": 1.7e12},
          "payload": {"message": "hi", "to": null}, "state": null, "enabled": null}]})");
  // The 7 in the input is not carried over, so a store that is read and saved again says version
  // 1.
  ASSERT_EQ(store.version, 1);
  ASSERT_EQ(store.jobs.size(), 1u);
  const CronJob& j = store.jobs[0];
  EXPECT_TRUE(j.enabled);
  EXPECT_EQ(j.schedule.kind, "at");
  // A number written with an exponent is accepted when its value is whole: 1.7e12 becomes
  // 1700000000000. The 1.5 in the list of bad texts below has a fraction and is an error.
  EXPECT_EQ(j.schedule.at_ms, 1700000000000);
  EXPECT_EQ(j.payload.kind, "agent_turn");
  EXPECT_EQ(j.payload.message, "hi");
  EXPECT_FALSE(j.payload.deliver);
  EXPECT_FALSE(j.payload.to.has_value());
  EXPECT_FALSE(j.state.next_run_at_ms.has_value());
  EXPECT_EQ(j.created_at_ms, 0);
  EXPECT_FALSE(j.delete_after_run);
  // An object without "jobs" is a valid empty store, unlike an empty text or a top-level array.
  EXPECT_TRUE(cron::parse_store("{}").jobs.empty());

  // The id, the name, the schedule and its kind have no default, so leaving one out is an error.
  // For the other members null or absence is fine but a wrong type is not: a string is converted
  // neither to a bool nor to a number.
  const char* bad[] = {
      "",
      "[]",
      "{\"jobs\": {}}",
      R"({"jobs": [{"name": "n", "schedule": {"kind": "every"}}]})",
      R"({"jobs": [{"id": "x", "schedule": {"kind": "every"}}]})",
      R"({"jobs": [{"id": "x", "name": "n"}]})",
      R"({"jobs": [{"id": "x", "name": "n", "schedule": {}}]})",
      R"({"jobs": [{"id": 5, "name": "n", "schedule": {"kind": "every"}}]})",
      R"({"jobs": [{"id": "x", "name": "n", "schedule": {"kind": "every"}, "enabled": "yes"}]})",
      R"({"jobs": [{"id": "x", "name": "n", "schedule": {"kind": "every", "everyMs": "60"}}]})",
      R"({"jobs": [{"id": "x", "name": "n", "schedule": {"kind": "every", "everyMs": 1.5}}]})",
      R"({"jobs": [{"id": "x", "name": "n", "schedule": {"kind": "every"}, "payload": []}]})",
  };
  for (const char* text : bad) EXPECT_ANY_THROW(cron::parse_store(text)) << text;
}

TEST(CronNextRun, OfEachKindOfSchedule) {
  tavrel::testing::ScopedEnv utc_zone("TZ", "UTC");
  tzset();
  // A kind the scheduler does not know gives no next run instead of an exception, as do a cron
  // schedule without an expression and a one-time schedule without a time.
  CronSchedule none_kind;
  none_kind.kind = "weekly";
  CronSchedule no_expr;
  no_expr.kind = "cron";
  CronSchedule no_at;
  no_at.kind = "at";
  struct Case {
    CronSchedule schedule;
    std::optional<int64_t> expected;
  };
  // A one-time run must lie strictly after now, so T0 itself is already too late. T0 + INT64_MAX
  // does not fit into 64 bits and yields no run rather than a wrapped time in the past. T0 is
  // midnight UTC, which is 08:00 in Shanghai, so nine o'clock is one hour away there and nine
  // hours away in UTC.
  const Case cases[] = {
      {at(T0 + 1), T0 + 1},
      {at(T0), std::nullopt},
      {at(T0 - 1), std::nullopt},
      {no_at, std::nullopt},
      {every(kMinute), T0 + kMinute},
      {every(0), std::nullopt},
      {every(-5), std::nullopt},
      {every(INT64_MAX), std::nullopt},
      {cron_expr("0 9 * * *"), T0 + 9 * 60 * kMinute},
      {cron_expr("0 9 * * *", "Asia/Shanghai"), T0 + 1 * 60 * kMinute},
      {cron_expr("0 9 * * *", ""), T0 + 9 * 60 * kMinute},
      {cron_expr("not a cron"), std::nullopt},
      {no_expr, std::nullopt},
      {none_kind, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cron::compute_next_run(c.schedule, T0), c.expected) << c.schedule.kind;

  log::Capture capture;
  // An unknown zone leaves the job without a next run; falling back to the local zone would run it
  // at the wrong hour.
  EXPECT_EQ(cron::compute_next_run(cron_expr("0 9 * * *", "Mars/Olympus"), T0), std::nullopt);
  EXPECT_TRUE(capture.contains("Mars/Olympus")) << "an unknown zone is logged";
}

TEST_F(CronServiceTest, IntervalJobRunsOneIntervalAfterItWasAddedAndIsSavedExactly) {
  start();
  // Drops the waits that starting the service recorded, so that what is found below comes from
  // adding the job.
  clock->deadlines.clear();
  const CronJob job = service->add_job("ping", every(kMinute), "say hi");
  drain(ctx);
  EXPECT_EQ(job.state.next_run_at_ms, T0 + kMinute);
  EXPECT_EQ(service->status().next_wake_at_ms, T0 + kMinute);
  ASSERT_FALSE(clock->deadlines.empty());
  EXPECT_EQ(clock->deadlines.back(), T0 + kMinute) << "the timer waits for exactly one interval";

  advance_to(T0 + kMinute - 1);
  EXPECT_TRUE(ran.empty());
  // The clock arrives 5 ms late. The run is therefore stamped T0 + 60005 = 1714521660005 and the
  // next one is due 60000 later, at 1714521720005, not at the round T0 + 120000. The delay is
  // kept, not made up for.
  advance_to(T0 + kMinute + 5);
  EXPECT_EQ(ran, std::vector<std::string>{job.id});

  // Rescheduled one interval after the run's end, counted from the clock at that moment.
  const std::string expected = replace(R"({
  "version": 1,
  "jobs": [
    {
      "id": "@ID@",
      "name": "ping",
      "enabled": true,
      "schedule": {
        "kind": "every",
        "atMs": null,
        "everyMs": 60000,
        "expr": null,
        "tz": null
      },
      "payload": {
        "kind": "agent_turn",
        "message": "say hi",
        "deliver": false,
        "channel": null,
        "to": null
      },
      "state": {
        "nextRunAtMs": 1714521720005,
        "lastRunAtMs": 1714521660005,
        "lastStatus": "ok",
        "lastError": null
      },
      "createdAtMs": 1714521600000,
      "updatedAtMs": 1714521660005,
      "deleteAfterRun": false
    }
  ]
})",
                                       "@ID@", job.id);
  EXPECT_EQ(*fs::read_file(store_path), expected);
  // The timer is armed for the same moment that was saved as the next run, T0 + 120005.
  EXPECT_EQ(clock->deadlines.back(), T0 + 2 * kMinute + 5);
}

TEST_F(CronServiceTest, AddedJobsCarryTheirPayloadAndAreCreatedNow) {
  const CronJob job = service->add_job("remind", at(T0 + 5 * kMinute), "drink water", true, "weixin", "wxid_1", true);
  // Ids are eight lower-case hexadecimal digits. They end up in session file names, where these
  // characters need no escaping.
  EXPECT_EQ(job.id.size(), 8u);
  EXPECT_EQ(job.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto saved = stored(job.id);
  ASSERT_TRUE(saved.has_value()) << "add_job saves at once, also when the service is not started";
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->payload.kind, "agent_turn");
  EXPECT_EQ(saved->payload.message, "drink water");
  EXPECT_TRUE(saved->payload.deliver);
  EXPECT_EQ(saved->payload.channel, "weixin");
  EXPECT_EQ(saved->payload.to, "wxid_1");
  EXPECT_TRUE(saved->delete_after_run);
  EXPECT_EQ(saved->state.next_run_at_ms, T0 + 5 * kMinute);
  EXPECT_EQ(saved->created_at_ms, T0);
  EXPECT_EQ(saved->updated_at_ms, T0);
  EXPECT_NE(service->add_job("other", every(kMinute), "x").id, job.id);
}

TEST_F(CronServiceTest, ListingOrdersByNextRunWithJobsWithoutOneLast) {
  const auto past = service->add_job("past", at(T0 - 1), "m");
  const auto two = service->add_job("two", every(2 * kMinute), "m");
  // Minute 61 does not exist, but add_job() does not refuse the expression. The job is stored and
  // simply never becomes due.
  const auto bad = service->add_job("bad", cron_expr("61 * * * *"), "m");
  const auto one = service->add_job("one", every(kMinute), "m");
  const auto two_again = service->add_job("two again", every(2 * kMinute), "m");
  const auto off = service->add_job("off", every(30'000), "m");
  // With its 30 seconds this job would be the first one due. Disabling it clears its next run,
  // which is why it is listed last and the next wake below is T0 + 60000, not T0 + 30000.
  service->enable_job(off.id, false);

  auto names = [](const std::vector<CronJob>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.name);
    return out;
  };
  // "two" and "two again" are due at the same millisecond and keep the order in which they were
  // added, and so do the two jobs without a next run. Disabled jobs are listed only when asked
  // for.
  EXPECT_EQ(names(service->list_jobs()), (std::vector<std::string>{"one", "two", "two again", "past", "bad"}));
  EXPECT_EQ(names(service->list_jobs(true)), (std::vector<std::string>{"one", "two", "two again", "past", "bad", "off"}));
  // A past one-time job and an invalid expression stay stored and enabled, without a next run.
  for (const auto& id : {past.id, bad.id}) {
    auto saved = stored(id);
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->enabled);
    EXPECT_FALSE(saved->state.next_run_at_ms.has_value());
  }
  EXPECT_EQ(service->status().next_wake_at_ms, T0 + kMinute);
  EXPECT_EQ(service->status().jobs, 6u);
  // This flag tells whether the service is running, not whether a job is enabled. It has not been
  // started here, and the next wake is still computed.
  EXPECT_FALSE(service->status().enabled);
}

TEST_F(CronServiceTest, OneTimeJobIsDisabledAfterItsRunOrDeletedWithItsSession) {
  start();
  const auto keep = service->add_job("keep", at(T0 + kMinute), "m");
  // The last argument asks for deletion after the run. It is the only difference from "keep", so
  // what happens to the two records and session files below follows from it.
  const auto gone = service->add_job("gone", at(T0 + kMinute), "m", false, std::nullopt, std::nullopt, true);
  write_session_file(keep.id);
  write_session_file(gone.id);
  log::Capture capture;

  advance_to(T0 + kMinute);
  EXPECT_EQ(ran, (std::vector<std::string>{keep.id, gone.id}));

  auto saved = stored(keep.id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(saved->state.last_status, "ok");
  EXPECT_EQ(saved->state.last_run_at_ms, T0 + kMinute);
  EXPECT_FALSE(saved->state.next_run_at_ms.has_value());
  EXPECT_TRUE(std::filesystem::exists(session_file(keep.id)));

  EXPECT_FALSE(stored(gone.id).has_value());
  EXPECT_FALSE(std::filesystem::exists(session_file(gone.id)));
  EXPECT_TRUE(capture.contains("Cron: cleaned up session for job " + gone.id));
  EXPECT_TRUE(capture.contains("Cron: executing job 'keep' (" + keep.id + ")"));
  EXPECT_TRUE(capture.contains("Cron: job 'keep' completed"));

  // Nothing is armed any more.
  EXPECT_FALSE(service->status().next_wake_at_ms.has_value());
  advance_to(T0 + 10 * kMinute);
  EXPECT_EQ(ran.size(), 2u);
  // "keep" is still stored, but it is disabled now and the plain listing leaves such jobs out.
  EXPECT_TRUE(service->list_jobs().empty());
}

TEST_F(CronServiceTest, FailingJobIsRecordedAndRescheduled) {
  service->set_on_job([this](const CronJob& job) -> awaitable<std::optional<std::string>> {
    ran.push_back(job.id);
    throw std::runtime_error("model unreachable");
    // Never reached, but needed: co_return is what makes this lambda a coroutine. Without it the
    // exception would be thrown by the call itself and not while the service awaits the result.
    co_return std::nullopt;
  });
  start();
  const auto job = service->add_job("flaky", every(kMinute), "m");
  log::Capture capture;
  advance_to(T0 + kMinute);
  auto saved = stored(job.id);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->state.last_status, "error");
  EXPECT_EQ(saved->state.last_error, "model unreachable");
  // A failed run is rescheduled like a good one, a full interval later, with no quick retry and no
  // back-off.
  EXPECT_EQ(saved->state.next_run_at_ms, T0 + 2 * kMinute);
  EXPECT_TRUE(capture.contains("Cron: job 'flaky' failed: model unreachable"));

  // The next run succeeds and clears the error.
  service->set_on_job([this](const CronJob& job) -> awaitable<std::optional<std::string>> {
    ran.push_back(job.id);
    co_return std::nullopt;
  });
  advance_to(T0 + 2 * kMinute);
  saved = stored(job.id);
  EXPECT_EQ(saved->state.last_status, "ok");
  EXPECT_FALSE(saved->state.last_error.has_value());
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(CronServiceTest, DueJobsRunOneAfterAnotherInStoreOrderAndAreSavedOnceAfterAll) {
  std::vector<std::string> events;
  Gate gate;
  start();
  const auto a = service->add_job("a", every(kMinute), "m");
  const auto b = service->add_job("b", every(kMinute), "m");
  service->set_on_job([&](const CronJob& job) -> awaitable<std::optional<std::string>> {
    events.push_back(job.name + " start");
    // Holds the tick open in its second job, so the test can look at the store after "a" has ended
    // and before the tick has.
    if (job.name == "b") co_await gate.pass();
    events.push_back(job.name + " end");
    co_return std::nullopt;
  });
  // Taken after both add_job() calls, since each of them saves the store and changes the inode.
  const ino_t before = inode_of(store_path);

  advance_to(T0 + kMinute);
  EXPECT_EQ(events, (std::vector<std::string>{"a start", "a end", "b start"}));
  EXPECT_EQ(inode_of(store_path), before) << "nothing is saved between the jobs of a tick";

  gate.release();
  drain(ctx);
  EXPECT_EQ(events, (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
  // The results of both jobs reach the file with the save at the end of the tick.
  EXPECT_NE(inode_of(store_path), before);
  EXPECT_EQ(stored(a.id)->state.last_status, "ok");
  EXPECT_EQ(stored(b.id)->state.last_status, "ok");
}

TEST_F(CronServiceTest, ChangesDuringATickDoNotInterruptItAndAreArmedWhenItEnds) {
  Gate gate;
  bool finished = false;
  std::string added;
  start();
  const auto job = service->add_job("long turn", every(10 * kMinute), "m");
  service->set_on_job([&](const CronJob&) -> awaitable<std::optional<std::string>> {
    // The turn schedules a reminder (as the cron tool would) and goes on working.
    added = service->add_job("reminder", every(kMinute), "m").id;
    co_await gate.pass();
    finished = true;
    co_return std::nullopt;
  });

  advance_to(T0 + 10 * kMinute);
  // A filled id shows that the callback has run up to the gate. The reminder was added at T0 + 10
  // min and is due at T0 + 11 min.
  ASSERT_FALSE(added.empty());
  // More changes from outside while the job still runs.
  service->enable_job(job.id, true);
  service->remove_job("nonexistent");
  advance_to(T0 + 11 * kMinute);  // the reminder's time comes while the tick is still busy
  EXPECT_FALSE(finished);
  EXPECT_TRUE(ran.empty());

  // The running turn keeps the callback it started with.
  service->set_on_job([this](const CronJob& j) -> awaitable<std::optional<std::string>> {
    ran.push_back(j.name);
    co_return std::nullopt;
  });
  // Opening the gate does not finish the turn by itself; the callback continues when the loop is
  // drained.
  gate.release();
  drain(ctx);
  EXPECT_TRUE(finished) << "the running job was not cancelled";
  EXPECT_EQ(stored(job.id)->state.last_status, "ok");
  // The tick armed the timer at its end: the reminder, due meanwhile, ran right away.
  EXPECT_EQ(ran, std::vector<std::string>{"reminder"});
  EXPECT_EQ(stored(added)->state.last_status, "ok");
}

TEST_F(CronServiceTest, JobRemovedByAnEarlierJobOfTheTickDoesNotRun) {
  start();
  const auto first = service->add_job("first", every(kMinute), "m");
  const auto second = service->add_job("second", every(kMinute), "m");
  write_session_file(first.id);
  service->set_on_job([&](const CronJob& job) -> awaitable<std::optional<std::string>> {
    ran.push_back(job.name);
    // "second" is due in the same tick and has not begun. The tick has to look again whether a job
    // still exists before running it; a list of due jobs made at its start is not enough.
    service->remove_job(second.id);
    service->remove_job(job.id);  // and itself, as a turn may
    co_return std::nullopt;
  });
  advance_to(T0 + kMinute);
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  // The listing includes disabled jobs, so both are really gone and not just switched off.
  EXPECT_TRUE(service->list_jobs(true).empty());
  // The save at the end of the tick must not bring back what was removed while it ran.
  EXPECT_TRUE(cron::parse_store(*fs::read_file(store_path)).jobs.empty());
  // Whatever the turn wrote to the removed job's session afterwards is gone too.
  EXPECT_FALSE(std::filesystem::exists(session_file(first.id)));
}

TEST_F(CronServiceTest, NothingIsCaughtUpAfterARestart) {
  start();
  const auto interval = service->add_job("interval", every(5 * kMinute), "m");
  const auto missed = service->add_job("missed", at(T0 + 2 * kMinute), "m");
  const auto future = service->add_job("future", at(T0 + 60 * kMinute), "m");
  const auto daily = service->add_job("daily", cron_expr("0 9 * * *"), "m");
  // The old service is stopped and its coroutines unwound before it is freed. Nothing then waits
  // on the clock while the time is moved for the restart.
  service->stop();
  drain(ctx);
  service.reset();

  // Back 17 minutes later (and a bit): the interval job's old next run (T0 + 5 min) is not used.
  const int64_t back = T0 + 17 * kMinute + 123;
  clock->set(back);
  service = make_service();
  log::Capture capture;
  start();
  EXPECT_TRUE(capture.contains("Cron service started with 4 jobs"));
  EXPECT_TRUE(ran.empty()) << "no missed run is made up";
  // Starting computes the next runs afresh and saves them. The interval counts from the restart,
  // T0 + 17 min + 123 ms, and so ends at T0 + 22 min + 123 ms.
  EXPECT_EQ(stored(interval.id)->state.next_run_at_ms, back + 5 * kMinute);
  auto m = stored(missed.id);
  EXPECT_TRUE(m->enabled);
  // The missed one-time job stays enabled and visible, but as its time has passed it has no next
  // run and will not fire.
  EXPECT_FALSE(m->state.next_run_at_ms.has_value());
  EXPECT_EQ(stored(future.id)->state.next_run_at_ms, T0 + 60 * kMinute);
  // Nine o'clock is still ahead at the restart, so the fresh calculation arrives at the same time
  // as before.
  EXPECT_EQ(stored(daily.id)->state.next_run_at_ms, T0 + 9 * 60 * kMinute);
  EXPECT_TRUE(service->status().enabled);
  EXPECT_EQ(service->status().next_wake_at_ms, back + 5 * kMinute);

  advance_to(back + 5 * kMinute);
  EXPECT_EQ(ran, std::vector<std::string>{interval.id});
}

TEST_F(CronServiceTest, RunJobHonoursEnabledUnlessForcedAndWorksWithoutALoop) {
  // As the command line uses it: never started, one private loop per run.
  const auto job = service->add_job("manual", every(kMinute), "m");
  service->enable_job(job.id, false);
  // run_job() reports whether a run took place: it gives false for a disabled job without force,
  // and for an unknown id even with force.
  EXPECT_FALSE(run_sync(service->run_job(job.id)));
  EXPECT_FALSE(run_sync(service->run_job(job.id, false)));
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(run_sync(service->run_job(job.id, true)));
  EXPECT_EQ(ran, std::vector<std::string>{job.id});
  EXPECT_FALSE(run_sync(service->run_job("nope", true)));

  auto saved = stored(job.id);
  EXPECT_EQ(saved->state.last_status, "ok");
  EXPECT_EQ(saved->state.last_run_at_ms, T0);
  EXPECT_FALSE(saved->enabled) << "a forced run does not enable the job";

  // Without a callback the run is still recorded.
  CronService bare(store_path, nullptr, clock);
  const auto other = bare.add_job("other", every(kMinute), "m");
  EXPECT_TRUE(run_sync(bare.run_job(other.id)));
  EXPECT_EQ(stored(other.id)->state.last_status, "ok");
}

TEST_F(CronServiceTest, EnableAndDisable) {
  start();
  const auto job = service->add_job("toggle", every(kMinute), "m");
  // Moves the time without running the loop. The change made next must carry this time as its
  // update stamp.
  clock->set(T0 + 30'000);

  auto disabled = service->enable_job(job.id, false);
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled);
  EXPECT_FALSE(disabled->state.next_run_at_ms.has_value());
  EXPECT_EQ(disabled->updated_at_ms, T0 + 30'000);
  EXPECT_FALSE(service->status().next_wake_at_ms.has_value());
  advance_to(T0 + 5 * kMinute);
  EXPECT_TRUE(ran.empty());

  auto enabled = service->enable_job(job.id);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->enabled);
  // The interval starts anew when the job is enabled: at T0 + 5 min plus one minute. The runs that
  // would have fallen into the disabled time are not made up.
  EXPECT_EQ(enabled->state.next_run_at_ms, T0 + 6 * kMinute);
  EXPECT_EQ(stored(job.id)->state.next_run_at_ms, T0 + 6 * kMinute);
  advance_to(T0 + 6 * kMinute);
  EXPECT_EQ(ran.size(), 1u);

  EXPECT_FALSE(service->enable_job("missing").has_value());
}

TEST_F(CronServiceTest, RemoveDeletesTheJobAndItsSessionAndRearms) {
  start();
  const auto soon = service->add_job("soon", every(kMinute), "m");
  const auto later = service->add_job("later", every(3 * kMinute), "m");
  write_session_file(soon.id);
  log::Capture capture;

  EXPECT_TRUE(service->remove_job(soon.id));
  // Removing a job a second time is not an error; false just says that there was nothing to
  // remove.
  EXPECT_FALSE(service->remove_job(soon.id));
  EXPECT_FALSE(stored(soon.id).has_value());
  EXPECT_FALSE(std::filesystem::exists(session_file(soon.id)));
  EXPECT_TRUE(capture.contains("Cron: removed job " + soon.id));
  // The timer was set for T0 + 1 min. Removing the job it waited for moves it to the next one that
  // remains.
  EXPECT_EQ(service->status().next_wake_at_ms, T0 + 3 * kMinute);

  advance_to(T0 + kMinute);
  EXPECT_TRUE(ran.empty());
  advance_to(T0 + 3 * kMinute);
  EXPECT_EQ(ran, std::vector<std::string>{later.id});
}

TEST_F(CronServiceTest, StopLeavesJobsUnrun) {
  start();
  service->add_job("x", every(kMinute), "m");
  // The loop gets no turn between stop() and the jump of the clock, so the timer's deadline has
  // passed by the time its coroutine can wind down. The job must not run even then.
  service->stop();
  EXPECT_FALSE(service->status().enabled);
  advance_to(T0 + 10 * kMinute);
  EXPECT_TRUE(ran.empty());
}

TEST_F(CronServiceTest, StopDuringATickSavesWhatItRecorded) {
  // This gate is never opened, so cancellation is the one way out of it.
  Gate never;
  start();
  const auto a = service->add_job("a", every(kMinute), "m");
  const auto b = service->add_job("b", every(kMinute), "m");
  bool b_cancelled = false;
  service->set_on_job([&](const CronJob& job) -> awaitable<std::optional<std::string>> {
    if (job.name == "b") {
      try {
        co_await never.pass();
      } catch (const Cancelled&) {
        b_cancelled = true;
        // The cancellation has to travel on to the service. If it were swallowed here, the
        // callback would return normally and the interrupted run would look like a completed one.
        throw;
      }
    }
    co_return std::nullopt;
  });
  advance_to(T0 + kMinute);
  service->stop();
  // stop() only asks the tick to end; the callback unwinds and the results are saved while the
  // loop runs.
  drain(ctx);
  EXPECT_TRUE(b_cancelled);
  EXPECT_EQ(stored(a.id)->state.last_status, "ok");
  EXPECT_FALSE(stored(b.id)->state.last_status.has_value()) << "an interrupted run is not recorded";
}

TEST_F(CronServiceTest, UnreadableStoreIsKeptAsideBeforeItIsSavedOver) {
  std::filesystem::create_directories(store_path.parent_path());
  fs::write_file_atomic(store_path, "{\"jobs\": [ broken");
  log::Capture capture;

  // The store is read on first use. The service was created in SetUp(), before the broken file was
  // written, and it is this listing that meets it.
  EXPECT_TRUE(service->list_jobs(true).empty());
  EXPECT_TRUE(capture.contains("Failed to load cron store: "));
  EXPECT_EQ(*fs::read_file(store_path), "{\"jobs\": [ broken") << "reading alone changes nothing";

  // Saving is the point at which the old contents would be lost, so the unreadable file is renamed
  // first and the new store then written under the usual name.
  const auto job = service->add_job("fresh", every(kMinute), "m");
  std::vector<std::filesystem::path> aside;
  for (const auto& e : std::filesystem::directory_iterator(store_path.parent_path()))
    if (e.path().filename().string().starts_with("jobs.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*fs::read_file(aside[0]), "{\"jobs\": [ broken");
  EXPECT_TRUE(stored(job.id).has_value());

  // Only the unreadable original is moved aside, and only once.
  service->add_job("second", every(kMinute), "m");
  int corrupt_files = 0;
  // Each comparison adds 0 or 1, so the sum is the number of files set aside. After the first save
  // the store is readable and the second one has nothing to move.
  for (const auto& e : std::filesystem::directory_iterator(store_path.parent_path()))
    corrupt_files += e.path().filename().string().starts_with("jobs.json.corrupt-");
  EXPECT_EQ(corrupt_files, 1);
}

TEST_F(CronServiceTest, AFifoInTheStoresPlaceIsAnUnreadableStoreNotAHang) {
  fs::ensure_dir(store_path.parent_path());
  // Opening a FIFO for reading normally blocks until a writer appears, which would stall the whole
  // scheduler. The guard shows whether anything here waited on it.
  tavrel::testing::FifoGuard fifo(store_path);
  log::Capture capture;
  EXPECT_TRUE(service->list_jobs(true).empty());
  EXPECT_TRUE(capture.contains("Failed to load cron store: not a regular file"));
  const auto job = service->add_job("fresh", every(kMinute), "m");
  EXPECT_FALSE(fifo.fired()) << "waited on the FIFO";
  EXPECT_TRUE(stored(job.id).has_value());
  // symlink_status() looks at the directory entry itself, so this proves that a regular file has
  // replaced the FIFO and not a link that leads to one.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(store_path)));
  EXPECT_EQ(std::filesystem::status(store_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CronServiceTest, StartWithAnUnreadableStoreKeepsRunning) {
  std::filesystem::create_directories(store_path.parent_path());
  fs::write_file_atomic(store_path, "not json");
  start();
  EXPECT_TRUE(service->status().enabled);
  // An unreadable store counts as an empty one, and the service stays up and accepts new jobs.
  EXPECT_EQ(service->status().jobs, 0u);
  const auto job = service->add_job("after", every(kMinute), "m");
  advance_to(T0 + kMinute);
  EXPECT_EQ(ran, std::vector<std::string>{job.id});
}

TEST_F(CronServiceTest, CronJobsFollowTheirZoneOrTheLocalOne) {
  tavrel::testing::ScopedEnv local("TZ", "America/New_York");
  // The service was made under UTC, so the C library must be told to read the changed TZ before
  // the first expression is evaluated.
  tzset();
  start();
  const auto shanghai = service->add_job("sh", cron_expr("0 9 * * *", "Asia/Shanghai"), "m");
  const auto here = service->add_job("local", cron_expr("0 9 * * *"), "m");
  log::Capture capture;
  const auto nowhere = service->add_job("mars", cron_expr("0 9 * * *", "Mars/Olympus"), "m");
  EXPECT_EQ(shanghai.state.next_run_at_ms, T0 + 1 * 60 * kMinute);   // 09:00 +08
  // At T0 it is 20:00 on the evening before in New York, four hours behind UTC, so nine o'clock is
  // 13 hours away.
  EXPECT_EQ(here.state.next_run_at_ms, T0 + 13 * 60 * kMinute);      // 09:00 EDT
  EXPECT_FALSE(nowhere.state.next_run_at_ms.has_value());
  EXPECT_TRUE(capture.contains("Mars/Olympus"));

  advance_to(T0 + 60 * kMinute);
  EXPECT_EQ(ran, std::vector<std::string>{shanghai.id});
  // The next run is again nine o'clock in the job's own zone, a day after the first: 1 + 24 = 25
  // hours from T0.
  EXPECT_EQ(stored(shanghai.id)->state.next_run_at_ms, T0 + 25 * 60 * kMinute);
  EXPECT_EQ(stored(shanghai.id)->schedule.tz, "Asia/Shanghai");
}

// The owner is being stopped while a tick is in a job: stop_and_join() still waits for the tick
// (which saves what it recorded) before it returns, so the service can be freed at once; the
// sanitizer build checks that nothing touches it afterwards. A service freed while its tick still
// runs is reported.
TEST_F(CronServiceTest, StopAndJoinEndsTheTickEvenForACancelledCallerBeforeTheServiceGoes) {
  log::Capture capture;
  // The setting belongs to the process, not to this test, so the old value is kept and put back at
  // the end.
  const bool strict = TaskGroup::abort_on_leftovers();
  TaskGroup::set_abort_on_leftovers(false);  // a leftover shows in the log, not as a crash
  Gate never;
  start();
  const auto a = service->add_job("a", every(kMinute), "m");
  service->add_job("b", every(kMinute), "m");
  bool b_cancelled = false;
  // A named lambda, because both services in this test use it. Its references to the gate and the
  // flag must stay valid until the last drain below.
  auto in_job = [&](const CronJob& job) -> awaitable<std::optional<std::string>> {
    if (job.name == "b") {
      try {
        co_await never.pass();
      } catch (const Cancelled&) {
        b_cancelled = true;
        throw;
      }
    }
    co_return std::nullopt;
  };
  service->set_on_job(in_job);
  advance_to(T0 + kMinute);
  // Makes sure that "b" is waiting at the gate and has not been cancelled yet; otherwise the join
  // below would have nothing to wait for.
  ASSERT_FALSE(b_cancelled);

  bool joined = false;
  bool ended_when_joined = false;
  // The coroutine reaches its captures through the lambda object, so that object needs a name and
  // must outlive it; a temporary would be gone by the time the coroutine resumes.
  auto owner = [&]() -> awaitable<void> {
    joined = co_await service->stop_and_join(Clock::now() + std::chrono::seconds(2));
    // Read directly after the join, with no wait in between, so it tells whether the job had
    // unwound by the time stop_and_join() returned and not merely by the end of the drain.
    ended_when_joined = b_cancelled;
    service.reset();
  };
  auto stopping = Task<void>::spawn(ctx.get_executor(), owner());
  // The request comes before the loop turns again, so the owner does its joining as an already
  // cancelled task. Giving up at its first wait would free the service under a running tick.
  stopping.cancel();
  drain(ctx);
  EXPECT_TRUE(joined);
  EXPECT_TRUE(ended_when_joined);
  EXPECT_EQ(stored(a.id)->state.last_status, "ok");

  // stop() alone and no turn of the loop: the tick is still ending when the service goes.
  service = make_service();
  start();
  service->add_job("b", every(kMinute), "m");
  service->set_on_job(in_job);
  // The store still holds "a" and the first "b", rescheduled at the restart to T0 + 2 min, so this
  // jump starts a tick that stops at the gate again.
  advance_to(T0 + 2 * kMinute);
  service->stop();
  service.reset();
  // Lets the orphaned tick unwind while the gate and the flag it refers to are still in scope.
  drain(ctx);
  TaskGroup::set_abort_on_leftovers(strict);
  EXPECT_TRUE(capture.contains("Cron service destroyed before its tasks ended"));
}

TEST(CronSystemClock, ServiceRunsJobsOnTheRealClock) {
  tavrel::testing::TempHome home;
  asio::io_context ctx;
  std::vector<int64_t> runs;
  CronService service(home.data_dir() / "cron" / "jobs.json",
                      [&](const CronJob&) -> awaitable<std::optional<std::string>> {
                        runs.push_back(cron::system_cron_clock()->now_ms());
                        co_return std::nullopt;
                      });
  service.start(ctx.get_executor());
  const auto job = service.add_job("fast", every(40), "m");
  // add_job() set the next run to its own clock reading plus 40, so taking 40 off gives the exact
  // moment of adding, without a second and slightly later reading.
  const int64_t added = *job.state.next_run_at_ms - 40;
  // The steady clock bounds the wait even if the system time is changed, and the five seconds are
  // only used up when the runs fail to come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runs.size() < 2 && std::chrono::steady_clock::now() < deadline) ctx.run_for(std::chrono::milliseconds(10));
  service.stop();
  // The loop may have run out of work and stopped. It is restarted and given 50 ms so that the
  // cancelled timer can finish before the service is destroyed at the end of the scope.
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_GE(runs.size(), 2u);
  EXPECT_GE(runs[0], added + 40) << "not before its time";
  // Late runs are fine on a real clock, so only the lower bounds are checked. The second holds
  // because the interval is counted from the end of the first run, which is no earlier than the
  // time noted in it.
  EXPECT_GE(runs[1], runs[0] + 40) << "the interval restarts after each run";
}
