// The cron tool: adding, listing and removing jobs from a conversation.

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "tavrel/agent/tools/cron.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/cron/service.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using json::Json;

namespace {

// Hands JSON arguments to a CronTool and compares both the text it returns and the jobs the
// CronService then holds. The tool acts for the conversation in turn_, which starts out empty;
// in_chat fills it, and until then adding a job is refused. Jobs build up in the service within
// one test, so only_job is for the moments when exactly one exists. The parser for instants is
// tested apart from the fixture, under a fixed time zone.
class CronToolTest : public ::testing::Test {
 protected:
  CronToolTest() : service_(home_.data_dir() / "cron" / "jobs.json"), tool_(service_) {}

  // Calls the tool directly rather than through a registry, so what is tested is the tool's own
  // handling of its arguments.
  std::string run(const std::string& args) { return run_sync(tool_.execute(json::parse(args), turn_)); }
  // The calls that follow are made by a turn of that conversation.
  void in_chat(const std::string& channel, const std::string& chat_id) {
    turn_.channel = channel;
    turn_.chat_id = chat_id;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. An empty job is
  // returned when there is none, so the test goes on to report instead of indexing an empty list.
  cron::CronJob only_job() {
    auto jobs = service_.list_jobs(true);
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? cron::CronJob{} : jobs[0];
  }

  // The order matters: members are built from top to bottom, the service needs the home's path and
  // the tool needs the service.
  tavrel::testing::TempHome home_;
  cron::CronService service_;
  CronTool tool_;
  TurnContext turn_;
};

}  // namespace

TEST(CronToolIso, AcceptedFormsAndInstants) {
  // Text without an offset is read as local time, so the expected numbers hold only in a known
  // zone. tzset makes the C library take up the change.
  tavrel::testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
    const char* shown;
  } cases[] = {
      {"2026-02-21T15:30:00", 1771687800000, "2026-02-21 15:30:00"},
      {"2026-02-21 15:30", 1771687800000, "2026-02-21 15:30:00"},
      {"2026-02-21x15", 1771686000000, "2026-02-21 15:00:00"},
      {"2026-02-21", 1771632000000, "2026-02-21 00:00:00"},
      {"2026-02-21T15:30:00.123456", 1771687800123, "2026-02-21 15:30:00"},
      {"2026-02-21T23:30:00+08:00", 1771687800000, "2026-02-21 23:30:00"},
      {"2026-02-21T15:30:00Z", std::nullopt, ""},
      {"2026-02-30T10:00:00", std::nullopt, ""},
      {"2026-02-21T15:30:00.1", std::nullopt, ""},
      {"tomorrow at noon", std::nullopt, ""},
  };
  // 15:30 in UTC is 1771687800000; "x15" is half an hour, 1800000 ms, less, with an odd separator
  // accepted. 23:30+08:00 is the same instant as 15:30, yet shown keeps the clock time as written.
  // A fraction of .123456 is cut to 123 ms, while .1, a final Z and 30 February are refused.
  for (const auto& c : cases) {
    auto parsed = parse_iso_instant(c.text);
    // Stops the test on a mismatch, so that c.ms surely holds a value where it is read below.
    ASSERT_EQ(parsed.has_value(), c.ms.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->ms, *c.ms) << c.text;
      EXPECT_EQ(parsed->shown, c.shown) << c.text;
    }
  }
}

TEST_F(CronToolTest, AddNeedsAMessageAContextAndASchedule) {
  // Lacks both message and conversation, and the message is what gets reported: the checks run in
  // the order message, conversation, schedule.
  EXPECT_EQ(run(R"({"action": "add", "every_seconds": 60})"), "Error: message is required for add");
  EXPECT_EQ(run(R"({"action": "add", "message": "m", "every_seconds": 60})"),
            "Error: no session context (channel/chat_id)");
  in_chat("main", "desktop");
  // Zero seconds counts as no interval given, not as a schedule.
  EXPECT_EQ(run(R"({"action": "add", "message": "m", "every_seconds": 0})"),
            "Error: must specify one of: at, every_seconds, or cron_expr");
  EXPECT_EQ(run(R"({"action": "add", "message": "m", "at": "next friday"})"),
            "Error: invalid timestamp format 'next friday', expected ISO format like '2026-02-21T15:30:00'");
  EXPECT_EQ(run(R"({"action": "pause"})"), "Unknown action: pause");
  EXPECT_TRUE(service_.list_jobs(true).empty());
}

TEST_F(CronToolTest, OneTimeJobDeliversToTheConversationAndDeletesItself) {
  in_chat("main", "desktop");
  const std::string result = run(R"({"action": "add", "message": "Water the plants", "at": "2099-02-21T15:30:00",
                                      "cron_expr": "0 9 * * *"})");
  const auto job = only_job();
  EXPECT_EQ(result, "Created one-time job 'Water the plants' (id: " + job.id +
                        ") at 2099-02-21 15:30:00 (will auto-delete)");
  EXPECT_EQ(job.schedule.kind, "at");  // `at` wins over the expression
  // Not asked for in the call: a job with `at` is deleted after its run unless told otherwise.
  EXPECT_TRUE(job.delete_after_run);
  EXPECT_TRUE(job.payload.deliver);
  // The destination comes from the turn; the arguments do not name one.
  EXPECT_EQ(job.payload.channel, "main");
  EXPECT_EQ(job.payload.to, "desktop");
  EXPECT_EQ(job.payload.message, "Water the plants");
}

TEST_F(CronToolTest, RecurringJobsListAndRemove) {
  in_chat("weixin", "wx-user");
  const std::string long_message = "Summarise the unread mail and the calendar of today";  // 51 characters
  std::string r = run(R"({"action": "add", "message": ")" + long_message + R"(", "every_seconds": 3600,
                           "delete_after_run": true})");
  auto job = only_job();
  // The name is the message cut at 30 characters, here "Summarise the unread mail and " with its
  // trailing space.
  EXPECT_EQ(job.name, long_message.substr(0, 30));
  EXPECT_EQ(r, "Created recurring job '" + job.name + "' (id: " + job.id + ") every 3600s");
  // The call asked for deletion after the run, but a recurring job does not take it over.
  EXPECT_FALSE(job.delete_after_run);

  r = run(R"({"action": "add", "message": "早上好", "cron_expr": "0 9 * * *"})");
  EXPECT_TRUE(r.starts_with("Created scheduled job '早上好' (id: ")) << r;
  EXPECT_TRUE(r.ends_with(") with cron '0 9 * * *'")) << r;

  // A finished one-time job kept disabled does not show.
  run(R"({"action": "add", "message": "old", "at": "2000-01-01T00:00:00", "delete_after_run": false})");
  // Disabled by hand to stand for a job that has run. The listing is searched for "old" as plain
  // text below, so no other job name here may contain it.
  for (const auto& j : service_.list_jobs(true))
    if (j.name == "old") service_.enable_job(j.id, false);

  const std::string listing = run(R"({"action": "list"})");
  EXPECT_TRUE(listing.starts_with("Scheduled jobs:\n- ")) << listing;
  EXPECT_NE(listing.find("(id: " + job.id + ", every)"), std::string::npos) << listing;
  EXPECT_NE(listing.find("- 早上好 (id: "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("old"), std::string::npos) << listing;

  EXPECT_EQ(run(R"({"action": "remove"})"), "Error: job_id is required for remove");
  EXPECT_EQ(run(R"({"action": "remove", "job_id": ")" + job.id + R"("})"), "Removed job " + job.id);
  // Removing the same id twice is answered with a text, not an exception.
  EXPECT_EQ(run(R"({"action": "remove", "job_id": ")" + job.id + R"("})"), "Job " + job.id + " not found");
}
