/*
 * Builds the `cron` command group and runs each of its sub-commands against the job store at the
 * default path. add_cron_commands only declares options and callbacks; when CLI11 parses the
 * command line, the callback of the chosen sub-command calls the matching cron_* function, whose
 * result goes through `status` to the caller. Each of those functions opens its own CronService,
 * so the sub-commands share nothing in memory.
 */
#include "tavrel/cli/cron_commands.hpp"

#include <cstdio>

#include <CLI/CLI.hpp>

#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/cron/service.hpp"

namespace tavrel::cli {
namespace {

void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Local "YYYY-MM-DD HH:MM".
std::string minute_of(int64_t ms) { return time::to_iso(time::from_ms(ms)).substr(0, 16).replace(10, 1, " "); }

// Raw option values of `cron add`. An empty string or a zero `every` stands for an option that was
// not given, so cron_add treats `--every 0` as absent.
struct AddOptions {
  std::string name, message, cron_expr, at, to, channel;
  int64_t every = 0;
  bool delete_after_run = false, deliver = false;
};

// An empty list is not an error: it prints a line instead of an empty table and returns 0.
int cron_list(bool all) {
  cron::CronService service(cron::default_store_path());
  const auto jobs = service.list_jobs(all);
  if (jobs.empty()) {
    println("No scheduled jobs.");
    return 0;
  }
  Table table("Scheduled Jobs");
  table.add_column("ID", Style::cyan);
  table.add_column("Name");
  table.add_column("Schedule");
  table.add_column("Status");
  table.add_column("Next Run");
  for (const auto& job : jobs) {
    std::string schedule;
    if (job.schedule.kind == "every") {
      // Whole seconds, rounded down: 90500 ms shows as "every 90s", and a missing interval shows
      // as "every 0s".
      schedule = "every " + std::to_string(job.schedule.every_ms.value_or(0) / 1000) + "s";
    } else if (job.schedule.kind == "cron") {
      schedule = job.schedule.expr.value_or("");
    } else {
      // Any kind other than "every" and "cron" ends up here, not just "at".
      schedule = "one-time";
    }
    // The next-run cell stays empty for a job that has no next run time.
    table.add_row({job.id, job.name, schedule, job.enabled ? green("enabled") : dim("disabled"),
                   job.state.next_run_at_ms ? minute_of(*job.state.next_run_at_ms) : ""});
  }
  std::fputs(table.render().c_str(), stdout);
  return 0;
}

// The first option given wins in the order --at, --every, --cron, and the others are then ignored
// without a message. Both error paths return before the store is opened, so a rejected command
// adds nothing.
int cron_add(const AddOptions& o) {
  cron::CronSchedule schedule;
  if (!o.at.empty()) {
    auto when = time::parse_iso(o.at);
    if (!when) {
      println(red("Error: Invalid ISO date-time: " + o.at));
      return 1;
    }
    schedule.kind = "at";
    schedule.at_ms = time::epoch_ms(*when);
  } else if (o.every != 0) {
    schedule.kind = "every";
    // The option is in seconds and the schedule in milliseconds: `--every 3600` becomes 3600000.
    schedule.every_ms = o.every * 1000;
  } else if (!o.cron_expr.empty()) {
    schedule.kind = "cron";
    schedule.expr = o.cron_expr;
  } else {
    println(red("Error: Must specify --at, --every, or --cron"));
    return 1;
  }
  // --delete-after-run has an effect only with --at; for a repeating schedule it is dropped here.
  const bool delete_after = schedule.kind == "at" && o.delete_after_run;
  cron::CronService service(cron::default_store_path());
  // Empty text is turned into "no value", so the service can tell a recipient or channel that was
  // left out.
  std::optional<std::string> to = o.to.empty() ? std::nullopt : std::optional(o.to);
  std::optional<std::string> channel = o.channel.empty() ? std::nullopt : std::optional(o.channel);
  const auto job = service.add_job(o.name, schedule, o.message, o.deliver, channel, to, delete_after);
  // at_ms is dereferenced without a test below because the --at branch sets it together with the
  // kind.
  if (schedule.kind == "at") {
    println(check_mark() + " Added one-time job '" + job.name + "' (" + job.id + ")");
    println(dim("  Will execute at " + minute_of(*schedule.at_ms) +
                (delete_after ? " and auto-delete" : " and keep disabled")));
  } else {
    println(check_mark() + " Added recurring job '" + job.name + "' (" + job.id + ")");
  }
  return 0;
}

int cron_remove(const std::string& id) {
  cron::CronService service(cron::default_store_path());
  if (service.remove_job(id)) {
    println(check_mark() + " Removed job " + id);
    return 0;
  }
  println(red("Job " + id + " not found"));
  return 1;
}

// enable_job takes the wanted state, hence the negated flag. The job it returns supplies the name
// for the message; an empty result is reported as an unknown id.
int cron_enable(const std::string& id, bool disable) {
  cron::CronService service(cron::default_store_path());
  if (auto job = service.enable_job(id, !disable)) {
    println(check_mark() + " Job '" + job->name + "' " + (disable ? "disabled" : "enabled"));
    return 0;
  }
  println(red("Job " + id + " not found"));
  return 1;
}

// run_job is a coroutine, so run_sync drives it to its result before anything is printed. A false
// result gives the same message whatever the cause.
int cron_run(const std::string& id, bool force) {
  cron::CronService service(cron::default_store_path());
  const bool ran = run_sync(service.run_job(id, force));
  println(ran ? check_mark() + " Job executed" : red("Failed to run job " + id));
  return ran ? 0 : 1;
}

}  // namespace

// The callbacks keep a reference to `status`, so the caller's variable must outlive the parsing of
// the command line.
void add_cron_commands(CLI::App& app, int& status) {
  auto* group = app.add_subcommand("cron", "Manage scheduled tasks");
  // Exactly one sub-command is needed: a bare `cron` is a parse error and runs no callback.
  group->require_subcommand(1);

  auto* list = group->add_subcommand("list", "List scheduled jobs.");
  // CLI11 writes through a reference to this value during parsing, after this function has
  // returned. The callback's copy of the pointer keeps it alive until then; a plain local would
  // dangle. The other sub-commands use the same pattern.
  auto all = std::make_shared<bool>(false);
  list->add_flag("-a,--all", *all, "Include disabled jobs");
  list->callback([&status, all] { status = cron_list(*all); });

  auto add_opts = std::make_shared<AddOptions>();
  auto* add = group->add_subcommand("add", "Add a scheduled job.");
  add->footer(
      "Examples:\n"
      "  tavrel cron add -n reminder -m \"Stand up and stretch\" --at 2025-01-31T15:00:00 --delete-after-run\n"
      "  tavrel cron add -n daily -m \"Summarise my inbox\" --cron \"0 9 * * *\"\n"
      "  tavrel cron add -n hourly -m \"Check the build\" --every 3600");
  add->add_option("-n,--name", add_opts->name, "Job name")->required();
  add->add_option("-m,--message", add_opts->message, "Message for agent")->required();
  // None of --every, --cron and --at is marked as required, because any one of them is enough;
  // cron_add reports the case where all are absent.
  add->add_option("-e,--every", add_opts->every, "Run every N seconds (repeating)");
  add->add_option("-c,--cron", add_opts->cron_expr, "Cron expression (e.g. '0 9 * * *')");
  add->add_option("-a,--at", add_opts->at, "Run once at specific time (ISO format, e.g. '2025-01-31T15:00:00')");
  add->add_flag("-d,--delete-after-run", add_opts->delete_after_run, "Delete job after execution (only for 'at' jobs)");
  add->add_flag("--deliver", add_opts->deliver, "Deliver response to channel");
  add->add_option("--to", add_opts->to, "Recipient for delivery");
  add->add_option("--channel", add_opts->channel, "Channel for delivery (e.g. 'weixin', 'feishu', 'email')");
  add->callback([&status, add_opts] { status = cron_add(*add_opts); });

  auto remove_id = std::make_shared<std::string>();
  auto* remove = group->add_subcommand("remove", "Remove a scheduled job.");
  remove->add_option("job_id", *remove_id, "Job ID to remove")->required();
  remove->callback([&status, remove_id] { status = cron_remove(*remove_id); });

  auto enable_id = std::make_shared<std::string>();
  auto disable = std::make_shared<bool>(false);
  auto* enable = group->add_subcommand("enable", "Enable or disable a job.");
  enable->add_option("job_id", *enable_id, "Job ID")->required();
  enable->add_flag("--disable", *disable, "Disable instead of enable");
  enable->callback([&status, enable_id, disable] { status = cron_enable(*enable_id, *disable); });

  auto run_id = std::make_shared<std::string>();
  auto force = std::make_shared<bool>(false);
  auto* run = group->add_subcommand("run", "Manually run a job.");
  run->add_option("job_id", *run_id, "Job ID to run")->required();
  run->add_flag("-f,--force", *force, "Run even if disabled");
  run->callback([&status, run_id, force] { status = cron_run(*run_id, *force); });
}

}  // namespace tavrel::cli
