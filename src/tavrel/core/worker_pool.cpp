#include "tavrel/core/worker_pool.hpp"

#include <atomic>

#include "tavrel/core/log.hpp"

namespace tavrel {
namespace {
std::atomic<WorkerPool*> g_installed{nullptr};
}

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void(std::stop_token)>> jobs;
  std::stop_source stop;
  bool stopping = false;
  size_t busy = 0;
  size_t exited = 0;
};

WorkerPool::WorkerPool(size_t threads) : state_(std::make_shared<State>()) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([st = state_] { worker_main(st); });
}

WorkerPool::~WorkerPool() {
  bool already = false;
  {
    std::lock_guard lock(state_->mutex);
    already = state_->stopping;
  }
  if (!already) shutdown(std::chrono::steady_clock::time_point::max());
  // A thread not joined by the shutdown deadline cannot be waited for any longer: it holds the
  // shared state and ends with the process.
  for (auto& t : threads_)
    if (t.joinable()) t.detach();
}

void WorkerPool::enqueue(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) throw std::runtime_error("the worker pool has shut down");
    state_->jobs.push_back(std::move(fn));
  }
  state_->wake.notify_one();
}

void WorkerPool::post(std::function<void(std::stop_token)> fn) { enqueue(std::move(fn)); }

void WorkerPool::worker_main(const std::shared_ptr<State>& st) {
  const std::stop_token token = st->stop.get_token();
  for (;;) {
    std::function<void(std::stop_token)> job;
    {
      std::unique_lock lock(st->mutex);
      st->wake.wait(lock, [&] { return st->stopping || !st->jobs.empty(); });
      if (st->jobs.empty()) {
        ++st->exited;
        st->idle.notify_all();
        return;
      }
      job = std::move(st->jobs.front());
      st->jobs.pop_front();
      ++st->busy;
    }
    try {
      job(token);
    } catch (const std::exception& e) {
      log::error("Worker job failed: {}", e.what());
    } catch (...) {
      log::error("Worker job failed");
    }
    job = nullptr;
    std::lock_guard lock(st->mutex);
    --st->busy;
  }
}

bool WorkerPool::shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    // Jobs still queued run with the stop already requested: stoppable ones return at once.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stop.request_stop();
  state_->wake.notify_all();
  bool all = false;
  {
    std::unique_lock lock(state_->mutex);
    all = state_->idle.wait_until(lock, deadline, [&] { return state_->exited == threads_.size(); });
  }
  if (all) {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  } else {
    log::warning("Worker pool: {} job(s) still running at shutdown", busy());
  }
  return all;
}

size_t WorkerPool::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->busy;
}

WorkerPool::Install::Install(WorkerPool& pool) : previous_(g_installed.exchange(&pool)) {}
WorkerPool::Install::~Install() { g_installed.store(previous_); }

WorkerPool& worker_pool() {
  if (WorkerPool* p = g_installed.load()) return *p;
  // Never destroyed: no static destructor joins threads at exit. Programs that run long install
  // their own pool and shut it down in order.
  static WorkerPool* fallback = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
  return *fallback;
}

}  // namespace tavrel
