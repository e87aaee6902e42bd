#pragma once

// The scheduler: keeps the jobs of one store file, computes their next runs, sleeps until the
// earliest, and runs due jobs through the job callback one after another.
//
// Operations that change jobs are plain functions, so the command line can use a service that was
// never started; a started service arms its timer on the loop it was started on, and all calls must
// then come from that loop. The wake-up and the tick are tasks of the service's own group: its
// owner ends them with stop_and_join() (or stop() and a turn of the loop) before destroying it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/loop.hpp"
#include "tavrel/cron/types.hpp"

namespace tavrel::cron {

// Runs a job and returns the answer text (or nullopt); a failure is an exception.
using JobCallback = std::function<awaitable<std::optional<std::string>>(const CronJob&)>;

// The scheduler's notion of time: wall-clock epoch milliseconds, and a wait for such an instant.
// Tests substitute a clock they move by hand.
class CronClock {
 public:
  virtual ~CronClock() = default;
  virtual int64_t now_ms() = 0;
  // Returns once now_ms() >= deadline_ms; cancellable (throws Cancelled).
  virtual awaitable<void> sleep_until(int64_t deadline_ms) = 0;
};

// The system clock. Its waits re-read the wall clock at least once a minute, so a changed clock or
// a suspended machine delays a job by a minute at most.
std::shared_ptr<CronClock> system_cron_clock();

struct CronStatus {
  bool enabled = false;  // whether the service is running
  std::size_t jobs = 0;
  std::optional<int64_t> next_wake_at_ms;
};

// ~/.tavrel/cron/jobs.json
std::filesystem::path default_store_path();

// The next run of a schedule after `now_ms`; nullopt when it has none. Cron expressions are
// evaluated in the schedule's zone, else in the local zone; a zone that cannot be loaded is logged
// and gives no next run.
std::optional<int64_t> compute_next_run(const CronSchedule& schedule, int64_t now_ms);

class CronService {
 public:
  explicit CronService(std::filesystem::path store_path);
  CronService(std::filesystem::path store_path, JobCallback on_job);
  CronService(std::filesystem::path store_path, JobCallback on_job, std::shared_ptr<CronClock> clock);
  ~CronService();
  CronService(const CronService&) = delete;
  CronService& operator=(const CronService&) = delete;

  void set_on_job(JobCallback on_job);
  const std::filesystem::path& store_path() const;

  // Loads the store, recomputes every enabled job's next run from now (missed runs are not caught
  // up), saves, and arms the timer on the calling coroutine's loop (or on `ex`).
  awaitable<void> start();
  void start(const Executor& ex);
  // Stops the timer; a tick that is running jobs is cancelled (what it recorded is saved).
  void stop();
  // stop(), then waits until the cancelled tick has ended or `deadline` passed; true when it ended.
  // The wait happens also when the caller is being cancelled.
  awaitable<bool> stop_and_join(Clock::time_point deadline);

  // Enabled jobs (all with `include_disabled`), by next run; jobs without one last.
  std::vector<CronJob> list_jobs(bool include_disabled = false);
  // Save failures throw (after the change was made in memory).
  CronJob add_job(const std::string& name, const CronSchedule& schedule, const std::string& message,
                  bool deliver = false, const std::optional<std::string>& channel = std::nullopt,
                  const std::optional<std::string>& to = std::nullopt, bool delete_after_run = false);
  bool remove_job(const std::string& job_id);
  std::optional<CronJob> enable_job(const std::string& job_id, bool enabled = true);
  // True when the job ran; a disabled job runs only when forced.
  awaitable<bool> run_job(std::string job_id);
  awaitable<bool> run_job(std::string job_id, bool force);
  CronStatus status();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::cron
