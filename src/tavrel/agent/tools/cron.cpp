/*
 * Turns a model's scheduling request into a call on the cron service and words the outcome as a
 * text. execute reads the action and hands over to add, list or remove; add uses parse_iso_instant
 * to turn a timestamp into milliseconds and takes the target channel and chat from the turn. Jobs
 * are held by the service, to which the tool keeps only a reference, so the service must outlive
 * the tool. Bad input comes back as an "Error: ..." text, either returned directly or made from an
 * exception caught in execute.
 */
#include "tavrel/agent/tools/cron.hpp"

#include "tavrel/agent/tools/catalog.hpp"

#include <cstdio>

#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/cron/service.hpp"

namespace tavrel::agent::tools {
namespace {

// The month must already be known to lie in 1 to 12, since it indexes the table without a check.
// Century years are leap only when divisible by 400: February has 29 days in 2000 but 28 in 1900.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

// Reads from left to right at fixed positions and gives nullopt as soon as something does not fit.
// Parts of the time that are left out stay 0, so a bare date means midnight.
std::optional<IsoInstant> parse_iso_instant(std::string_view s) {
  int year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  // The length test must come first: it makes the direct reads of s[4] and s[7] valid.
  if (s.size() < 10 || !time::read_digits(s, 0, 4, year) || s[4] != '-' || !time::read_digits(s, 5, 2, month) ||
      s[7] != '-' || !time::read_digits(s, 8, 2, day))
    return std::nullopt;
  // The month is tested before days_in_month is called, which would otherwise index outside its
  // table. 2026-02-29 is refused here, 2028-02-29 is accepted.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  std::optional<int> offset_minutes;
  if (s.size() > 10) {
    // One separator character of any kind, then the time.
    std::string_view t = s.substr(11);
    // A separator with nothing behind it, as in "2026-02-21T", is refused rather than read as
    // midnight.
    if (t.empty() || !time::read_digits(t, 0, 2, hour)) return std::nullopt;
    size_t pos = 2;
    if (pos < t.size() && t[pos] == ':') {
      if (!time::read_digits(t, pos + 1, 2, minute)) return std::nullopt;
      // Steps over the colon and two digits, so pos goes from 2 to 5 after the minutes and to 8
      // after the seconds.
      pos += 3;
      if (pos < t.size() && t[pos] == ':') {
        if (!time::read_digits(t, pos + 1, 2, second)) return std::nullopt;
        pos += 3;
        if (pos < t.size() && t[pos] == '.') {
          size_t start = ++pos;
          while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
          const size_t n = pos - start;
          // Only 3 or 6 digits are accepted, so the division below can tell milliseconds from
          // microseconds by the count alone: ".250" gives 250 and ".123456" gives 123.
          if (n != 3 && n != 6) return std::nullopt;
          int frac = 0;
          time::read_digits(t, start, n, frac);
          millis = n == 3 ? frac : frac / 1000;  // finer than a millisecond is cut off
        }
      }
    }
    if (pos < t.size()) {
      int oh, om;
      // Whatever is left must be exactly a sign, two digits, a colon and two digits. The size is
      // compared before t[pos + 3] is read, so a short tail cannot be read past its end. A
      // trailing "Z" is refused because it is no sign.
      if ((t[pos] != '+' && t[pos] != '-') || t.size() != pos + 6 || t[pos + 3] != ':' ||
          !time::read_digits(t, pos + 1, 2, oh) || !time::read_digits(t, pos + 4, 2, om) || oh > 23 || om > 59)
        return std::nullopt;
      // The sign applies to hours and minutes together: "-05:30" gives (5 * 60 + 30) * -1 = -330.
      offset_minutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    }
    // One range check serves every form of the time; 24:00 and a second of 60 are both refused.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  }
  // Goes in with a zero in the place before the offset; the milliseconds are added to the epoch
  // value below. An empty offset_minutes selects local time.
  const auto instant = time::from_fields(year, month, day, hour, minute, second, 0, offset_minutes);
  char shown[32];
  std::snprintf(shown, sizeof shown, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return IsoInstant{time::epoch_ms(instant) + millis, shown};
}

CronTool::CronTool(cron::CronService& service) : service_(service) {}

std::string CronTool::description() const {
  return "Schedule tasks: at (one-time ISO timestamp), every (interval seconds), or cron expression. "
         "Actions: add/list/remove.";
}

Json CronTool::parameters() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", Json::array({"add", "list", "remove"})}, {"description", "Action to perform"}}},
        {"message", {{"type", "string"}, {"description", "Reminder message (for add)"}}},
        {"at",
         {{"type", "string"},
          {"description",
           "One-time execution at ISO timestamp (e.g. '2026-02-21T15:30:00'). Use for one-time reminders."}}},
        {"every_seconds",
         {{"type", "integer"},
          {"description", "Recurring interval in seconds (e.g. 3600 = every hour). Use for repeating tasks."}}},
        {"cron_expr",
         {{"type", "string"},
          {"description", "Cron expression like '0 9 * * *' for complex schedules. Use for recurring tasks."}}},
        {"delete_after_run",
         {{"type", "boolean"}, {"description", "Auto-delete after execution (only for 'at' jobs, default true)"}}},
        {"job_id", {{"type", "string"}, {"description", "Job ID (for remove)"}}}}},
      {"required", Json::array({"action"})}};
}

// Exceptions end here as result texts, so a bad argument or a failure in the service reaches the
// model as something it can read.
awaitable<std::string> CronTool::execute(Json args, const TurnContext& turn) {
  std::string result;
  try {
    const std::string action = arg_string(args, "action");
    if (action == "add") {
      result = add(args, turn);
    } else if (action == "list") {
      result = list();
    } else if (action == "remove") {
      result = remove(args);
    } else {
      result = "Unknown action: " + action;
    }
  } catch (const std::exception& e) {
    result = std::string("Error: ") + e.what();
  }
  co_return result;
}

// When several schedules are given, the first in the order at, every_seconds, cron_expr wins and
// the others are ignored. Nothing is added to the service until all checks have passed.
std::string CronTool::add(const Json& args, const TurnContext& turn) {
  const std::string message = arg_string(args, "message", "");
  if (message.empty()) return "Error: message is required for add";
  if (turn.channel.empty() || turn.chat_id.empty()) return "Error: no session context (channel/chat_id)";
  const auto at = opt_string(args, "at");
  const int64_t every_seconds = arg_int(args, "every_seconds", 0);
  // Guards the multiplication by 1000 further down: the largest value let through is
  // 9223372036854775.
  if (every_seconds > INT64_MAX / 1000 || every_seconds < INT64_MIN / 1000)  // in milliseconds it must fit
    throw ArgumentError("every_seconds must be <= " + std::to_string(INT64_MAX / 1000));
  const std::string cron_expr = arg_string(args, "cron_expr", "");

  cron::CronSchedule schedule;
  bool delete_after_run = false;
  std::string report;
  if (at) {
    auto instant = parse_iso_instant(*at);
    if (!instant)
      return "Error: invalid timestamp format '" + *at + "', expected ISO format like '2026-02-21T15:30:00'";
    schedule.kind = "at";
    schedule.at_ms = instant->ms;
    // Read only for one-time jobs; the other two kinds keep false whatever the model passed.
    delete_after_run = arg_bool(args, "delete_after_run", true);
    report = " at " + instant->shown + (delete_after_run ? " (will auto-delete)" : "");
  } else if (every_seconds != 0) {
    schedule.kind = "every";
    schedule.every_ms = every_seconds * 1000;
    report = " every " + std::to_string(every_seconds) + "s";
  } else if (!cron_expr.empty()) {
    schedule.kind = "cron";
    schedule.expr = cron_expr;
    report = " with cron '" + cron_expr + "'";
  } else {
    return "Error: must specify one of: at, every_seconds, or cron_expr";
  }
  // The job's name is the message cut to 30 by text::prefix, while the full message is passed on
  // separately.
  const auto job = service_.add_job(text::prefix(message, 30), schedule, message, true, turn.channel, turn.chat_id,
                                    delete_after_run);
  const char* created = schedule.kind == "at" ? "Created one-time job '" : schedule.kind == "every"
                                                                             ? "Created recurring job '"
                                                                             : "Created scheduled job '";
  return created + job.name + "' (id: " + job.id + ")" + report;
}

std::string CronTool::list() {
  const auto jobs = service_.list_jobs(false);
  if (jobs.empty()) return "No scheduled jobs.";
  std::string out = "Scheduled jobs:";
  for (const auto& job : jobs) out += "\n- " + job.name + " (id: " + job.id + ", " + job.schedule.kind + ")";
  return out;
}

// An unknown id is an ordinary answer, told apart by the service's bool, not an exception.
std::string CronTool::remove(const Json& args) {
  const std::string id = arg_string(args, "job_id", "");
  if (id.empty()) return "Error: job_id is required for remove";
  return service_.remove_job(id) ? "Removed job " + id : "Job " + id + " not found";
}

void install_cron_tool(ToolRegistry& registry, const ToolSetup& setup) {
  // Without a cron service the tool is not registered at all, so its methods need no null check.
  if (setup.cron_service) registry.register_tool(std::make_shared<CronTool>(*setup.cron_service));
}

}  // namespace tavrel::agent::tools
