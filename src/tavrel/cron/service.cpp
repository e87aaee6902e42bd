#include "tavrel/cron/service.hpp"

#include <algorithm>
#include <limits>

#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/timezone.hpp"
#include "tavrel/cron/cron_expr.hpp"
#include "tavrel/config/paths.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::cron {
namespace {

class SystemCronClock final : public CronClock {
 public:
  int64_t now_ms() override { return time::now_ms(); }

  // Sleeps in slices of at most a minute: the loop's timers run on the monotonic clock, which
  // neither follows changes of the wall clock nor counts time the machine spent suspended.
  awaitable<void> sleep_until(int64_t deadline_ms) override {
    for (;;) {
      const int64_t left = deadline_ms - now_ms();
      if (left <= 0) co_return;
      co_await sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 60'000)));
    }
  }
};

// The live session file of the job's session "cron:{id}".
std::filesystem::path session_file(const std::string& job_id) {
  return config::get_sessions_path() / (config::safe_filename("cron:" + job_id) + ".jsonl");
}

// Failures are logged and swallowed: the job is already gone from the list, and a leftover session
// file must not turn its removal into an error.
void delete_session_file(const std::string& job_id) {
  try {
    const auto path = session_file(job_id);
    if (fs::entry_exists(path)) {
      std::filesystem::remove(path);
      log::info("Cron: cleaned up session for job {}", job_id);
    }
  } catch (const std::exception& e) {
    log::warning("Cron: failed to cleanup session for job {}: {}", job_id, e.what());
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::shared_ptr<CronClock> system_cron_clock() {
  static const std::shared_ptr<CronClock> clock = std::make_shared<SystemCronClock>();
  return clock;
}

std::filesystem::path default_store_path() { return config::get_data_dir() / "cron" / "jobs.json"; }

// An "at" time equal to now gives nullopt, since a next run must be strictly later. "every" counts
// from now_ms, not from a planned time: execute() passes the time a run ended, so a 60000 ms job
// that started at 100000 and ended at 130000 is next due at 190000.
std::optional<int64_t> compute_next_run(const CronSchedule& schedule, int64_t now_ms) {
  if (schedule.kind == "at") {
    if (schedule.at_ms && *schedule.at_ms > now_ms) return schedule.at_ms;
    return std::nullopt;
  }
  if (schedule.kind == "every") {
    if (!schedule.every_ms || *schedule.every_ms <= 0) return std::nullopt;
    int64_t next;
    if (__builtin_add_overflow(now_ms, *schedule.every_ms, &next)) return std::nullopt;
    return next;
  }
  if (schedule.kind == "cron") {
    if (!schedule.expr) return std::nullopt;
    try {
      return next_after(*schedule.expr, now_ms, schedule.tz.value_or(""));
    } catch (const tz::TimeZoneError& e) {
      log::warning("Cron: cannot evaluate '{}': {}", *schedule.expr, e.what());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The wake-up and the tick are children of the service's task group, made on the loop it was
// started on; they refer to the state directly, and the service joins them before it goes.
struct CronService::Impl {
  std::filesystem::path path;
  JobCallback on_job;
  std::shared_ptr<CronClock> clock;

  std::optional<CronStore> store;
  bool unreadable = false;  // the file could not be loaded: it is moved aside before the first save
  bool running = false;
  bool ticking = false;     // a tick is executing jobs; it arms the timer itself when it ends
  uint64_t arm_generation = 0;
  std::optional<Executor> executor;
  std::optional<TaskGroup> tasks;
  uint64_t wake_id = 0;  // the pending wake-up, cancelled when the timer is armed again

  // Reads the file on first use; from then on the list in memory is what counts and what save()
  // writes. If read_file returns no text, the list simply starts empty. If reading or parsing
  // throws, it is empty too, but `unreadable` makes save() keep the old file.
  CronStore& load() {
    if (store) return *store;
    store.emplace();
    try {
      // Ours alone: a FIFO or a symbolic link in its place is refused like an unparsable file.
      if (auto text = fs::read_file(path, fs::Follow::no_links)) *store = parse_store(*text);
    } catch (const std::exception& e) {
      log::warning("Failed to load cron store: {}", e.what());
      store.emplace();
      unreadable = true;
    }
    return *store;
  }

  void save() {
    CronStore& s = load();
    fs::ensure_dir(path.parent_path());
    if (unreadable) {
      if (fs::entry_exists(path)) {
        // Throws when it cannot be moved: the unreadable file is never written over.
        const auto aside = fs::move_aside_corrupt(path);
        log::warning("Cron: unreadable store kept as {}", aside.string());
      }
      // Cleared only once the old file is out of the way; if the move throws, the next save tries
      // it again.
      unreadable = false;
    }
    fs::write_file_atomic(path, dump_store(s));
  }

  // Saves where a failure must not stop the scheduler.
  void save_logged() {
    try {
      save();
    } catch (const std::exception& e) {
      log::error("Cron: failed to save {}: {}", path.string(), e.what());
    }
  }

  CronJob* find(const std::string& id) {
    for (auto& job : load().jobs)
      if (job.id == id) return &job;
    return nullptr;
  }

  bool erase(const std::string& id) {
    auto& jobs = load().jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const CronJob& j) { return j.id == id; });
    if (it == jobs.end()) return false;
    jobs.erase(it);
    return true;
  }

  std::optional<int64_t> next_wake() {
    std::optional<int64_t> next;
    for (const auto& job : load().jobs) {
      if (!job.enabled || !job.state.next_run_at_ms) continue;
      if (!next || *job.state.next_run_at_ms < *next) next = job.state.next_run_at_ms;
    }
    return next;
  }

  void arm() {
    if (ticking) return;
    ++arm_generation;
    cancel_wake();
    if (!running || !tasks) return;
    const auto next = next_wake();
    if (!next) return;
    wake_id = tasks->start(wake(arm_generation, *next), "cron wake-up");
  }

  void cancel_wake() {
    if (wake_id && tasks) tasks->cancel(wake_id);
    wake_id = 0;
  }

  // Arms and saves after a change; save failures reach the caller.
  void commit() {
    // Arming comes first, so the timer follows the changed list even when save() throws.
    arm();
    save();
  }

  awaitable<void> wake(uint64_t generation, int64_t at_ms) {
    Impl* self = this;
    co_await self->clock->sleep_until(at_ms);
    // A wake-up that completed while it was being replaced must not tick as well.
    if (generation != self->arm_generation || !self->running || self->ticking) co_return;
    self->wake_id = 0;
    self->ticking = true;
    if (!self->tasks->spawn(tick(), "cron tick")) self->ticking = false;
  }

  awaitable<void> tick() {
    Impl* self = this;
    const int64_t now = self->clock->now_ms();
    std::vector<std::string> due;
    for (const auto& job : self->load().jobs)
      if (job.enabled && job.state.next_run_at_ms && *job.state.next_run_at_ms <= now) due.push_back(job.id);

    std::exception_ptr failure;
    try {
      for (const auto& id : due) {
        // An earlier job of this tick may have removed, disabled or rescheduled this one.
        const CronJob* job = self->find(id);
        if (!job || !job->enabled || !job->state.next_run_at_ms || *job->state.next_run_at_ms > now) continue;
        co_await self->execute(id);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    self->save_logged();
    self->ticking = false;
    if (failure && is_cancellation(failure)) rethrow_translated(failure);
    if (failure) log::error("Cron: tick failed: {}", describe(failure));
    self->arm();
  }

  awaitable<void> execute(std::string id) {
    Impl* self = this;
    const CronJob* job = self->find(id);
    if (!job) co_return;
    const int64_t started = self->clock->now_ms();
    log::info("Cron: executing job '{}' ({})", job->name, job->id);
    // The callback gets a copy that lives as long as it runs: the job list may change meanwhile.
    const CronJob snapshot = *job;
    const JobCallback callback = self->on_job;
    std::exception_ptr failure;
    if (callback) {
      try {
        (void)co_await callback(snapshot);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure && is_cancellation(failure)) rethrow_translated(failure);

    std::optional<std::string> error;
    if (failure) {
      error = describe(failure);
      log::error("Cron: job '{}' failed: {}", snapshot.name, *error);
    } else {
      log::info("Cron: job '{}' completed", snapshot.name);
    }

    CronJob* current = self->find(id);
    if (!current) {
      // Removed while it ran (by its own turn, say): the turn may have written its session again.
      delete_session_file(id);
      co_return;
    }
    const int64_t now = self->clock->now_ms();
    current->state.last_status = failure ? "error" : "ok";
    current->state.last_error = error;
    current->state.last_run_at_ms = started;
    current->updated_at_ms = now;
    if (current->schedule.kind == "at") {
      if (current->delete_after_run) {
        self->erase(id);
        delete_session_file(id);
      } else {
        current->enabled = false;
        current->state.next_run_at_ms.reset();
      }
    } else {
      current->state.next_run_at_ms = compute_next_run(current->schedule, now);
    }
  }

  awaitable<bool> run(std::string id, bool force) {
    Impl* self = this;
    const CronJob* job = self->find(id);
    if (!job) co_return false;
    if (!force && !job->enabled) co_return false;
    co_await self->execute(id);
    self->commit();
    co_return true;
  }

  void start(const Executor& ex) {
    running = true;
    executor = ex;
    // A group that was joined is closed (and empty); one only stopped may still be ending its tick.
    if (!tasks || tasks->closed()) tasks.emplace(ex, "cron");
    CronStore& s = load();
    const int64_t now = clock->now_ms();
    for (auto& job : s.jobs)
      if (job.enabled) job.state.next_run_at_ms = compute_next_run(job.schedule, now);
    save_logged();
    arm();
    log::info("Cron service started with {} jobs", s.jobs.size());
  }

  void stop() {
    running = false;
    ++arm_generation;
    wake_id = 0;
    if (tasks) tasks->cancel_all();
  }

  // Cancelled, the tick ends at its next wait (saving what it recorded).
  awaitable<bool> stop_and_join(Clock::time_point deadline) {
    stop();
    if (!tasks) co_return true;
    co_return co_await tasks->cancel_and_join(deadline);
  }

  bool idle() const { return !tasks || tasks->idle(); }
};

CronService::CronService(std::filesystem::path store_path)
    : CronService(std::move(store_path), nullptr, nullptr) {}

CronService::CronService(std::filesystem::path store_path, JobCallback on_job)
    : CronService(std::move(store_path), std::move(on_job), nullptr) {}

CronService::CronService(std::filesystem::path store_path, JobCallback on_job, std::shared_ptr<CronClock> clock)
    : impl_(std::make_unique<Impl>()) {
  impl_->path = fs::absolute(store_path);
  impl_->on_job = std::move(on_job);
  impl_->clock = clock ? std::move(clock) : system_cron_clock();
}

CronService::~CronService() {
  if (impl_->running) impl_->stop();
  if (impl_->idle() || TaskGroup::abort_on_leftovers()) return;  // the group reports and aborts
  // Stopped without being joined, and a task still ends: it would resume into freed memory, so
  // the state is left to it (a small leak, in an owner that has a bug to fix).
  log::error("Cron service destroyed before its tasks ended (stop_and_join() not awaited)");
  (void)impl_.release();
}

void CronService::set_on_job(JobCallback on_job) { impl_->on_job = std::move(on_job); }

const std::filesystem::path& CronService::store_path() const { return impl_->path; }

awaitable<void> CronService::start() {
  const Executor ex = co_await asio::this_coro::executor;
  impl_->start(ex);
}

void CronService::start(const Executor& ex) { impl_->start(ex); }

void CronService::stop() { impl_->stop(); }

awaitable<bool> CronService::stop_and_join(Clock::time_point deadline) { return impl_->stop_and_join(deadline); }

std::vector<CronJob> CronService::list_jobs(bool include_disabled) {
  std::vector<CronJob> out;
  for (const auto& job : impl_->load().jobs)
    if (include_disabled || job.enabled) out.push_back(job);
  // Two jobs without a next run compare as equal, which keeps the ordering valid and leaves them
  // in store order: none, 500, 200 becomes 200, 500, none.
  std::stable_sort(out.begin(), out.end(), [](const CronJob& a, const CronJob& b) {
    const auto& x = a.state.next_run_at_ms;
    const auto& y = b.state.next_run_at_ms;
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x < *y;
  });
  return out;
}

CronJob CronService::add_job(const std::string& name, const CronSchedule& schedule, const std::string& message,
                             bool deliver, const std::optional<std::string>& channel,
                             const std::optional<std::string>& to, bool delete_after_run) {
  const int64_t now = impl_->clock->now_ms();
  CronJob job;
  do {
    job.id = short_id();
  } while (impl_->find(job.id));
  job.name = name;
  job.enabled = true;
  job.schedule = schedule;
  job.payload.kind = "agent_turn";
  job.payload.message = message;
  job.payload.deliver = deliver;
  job.payload.channel = channel;
  job.payload.to = to;
  job.state.next_run_at_ms = compute_next_run(schedule, now);
  job.created_at_ms = now;
  job.updated_at_ms = now;
  job.delete_after_run = delete_after_run;
  impl_->load().jobs.push_back(job);
  impl_->commit();
  log::info("Cron: added job '{}' ({})", job.name, job.id);
  return job;
}

bool CronService::remove_job(const std::string& job_id) {
  if (!impl_->erase(job_id)) return false;
  impl_->commit();
  delete_session_file(job_id);
  log::info("Cron: removed job {}", job_id);
  return true;
}

std::optional<CronJob> CronService::enable_job(const std::string& job_id, bool enabled) {
  CronJob* job = impl_->find(job_id);
  if (!job) return std::nullopt;
  const int64_t now = impl_->clock->now_ms();
  job->enabled = enabled;
  job->updated_at_ms = now;
  // Counted from now, so runs missed while disabled are not made up, and enabling an "every" job
  // that is already enabled restarts its interval.
  if (enabled) job->state.next_run_at_ms = compute_next_run(job->schedule, now);
  else job->state.next_run_at_ms.reset();
  CronJob copy = *job;
  impl_->commit();
  return copy;
}

awaitable<bool> CronService::run_job(std::string job_id) { return impl_->run(std::move(job_id), false); }

awaitable<bool> CronService::run_job(std::string job_id, bool force) {
  return impl_->run(std::move(job_id), force);
}

CronStatus CronService::status() {
  CronStatus s;
  s.enabled = impl_->running;
  s.jobs = impl_->load().jobs.size();
  // Taken from the job list alone, so it can hold a time even while the service is not running.
  s.next_wake_at_ms = impl_->next_wake();
  return s;
}

}  // namespace tavrel::cron
