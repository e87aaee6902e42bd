#pragma once

// Threads for blocking work (embedded Python runs, archive extraction, model loads, file reads of
// unknown size, mail exchanges). `run` hands a job to a worker and resumes the calling coroutine
// on its own loop with the result; results travel back through a LoopLink, so a loop that has
// shut down receives nothing.
//
// Two kinds of job:
// - `run(fn)`: cancelling the caller stops the wait only; the job runs to its end on its own.
// - `run_stoppable(fn)` with `fn(std::stop_token)`: cancelling the caller requests a stop and waits
//   for the job to end (it must look at the token at least every few hundred milliseconds), then
//   throws `Cancelled`. Long jobs (downloads, model loads) are of this kind.
//
// Ownership: the program's pool is created by the command that runs (the gateway, the terminal
// chat) and installed with `WorkerPool::Install`; its `shutdown(deadline)` requests a stop of every
// stoppable job and joins the threads within the deadline. Code that runs without an installed
// pool (tests, one-shot commands) gets a small fallback pool that lives to the end of the process.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/notifier.hpp"

namespace tavrel {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Stops and joins (waiting for running jobs; prefer `shutdown` with a deadline first).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  auto run(F fn) -> awaitable<std::invoke_result_t<F>> {
    // The job goes to the heap here and only a shared pointer crosses into the coroutine. (Callers:
    // never write the lambda as a temporary inside the co_await statement; see core/loop.hpp.)
    return run_shared(std::make_shared<F>(std::move(fn)));
  }

  template <class F>
  auto run_stoppable(F fn) -> awaitable<std::invoke_result_t<F, std::stop_token>> {
    return run_stoppable_shared(std::make_shared<F>(std::move(fn)));
  }

  // Fire-and-forget job on a worker thread (it is given the pool's stop token).
  void post(std::function<void(std::stop_token)> fn);

  // Requests a stop of every job, refuses new ones, and joins the threads until `deadline`. A thread
  // still busy then is left to end with the process. True when every thread was joined.
  bool shutdown(std::chrono::steady_clock::time_point deadline);

  size_t busy() const;

  // Installs `pool` as the program's pool for the lifetime of this object.
  class Install {
   public:
    explicit Install(WorkerPool& pool);
    ~Install();
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

   private:
    WorkerPool* previous_;
  };

 private:
  struct State;
  void enqueue(std::function<void(std::stop_token)> fn);
  static void worker_main(const std::shared_ptr<State>& state);

  template <class R>
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  template <class R>
  struct Result {
    std::optional<Value<R>> value;
    std::exception_ptr error;
    bool done = false;
    Notifier finished;  // touched on the caller's loop only
  };

  template <class R, class Call>
  static void complete(const LoopLink& link, const std::shared_ptr<Result<R>>& st, Call&& call) {
    std::optional<Value<R>> value;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        call();
        value.emplace();
      } else {
        value.emplace(call());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Results are handed over on the loop: the state is only touched there.
    auto deliver = [st, value = std::move(value), error]() mutable {
      st->value = std::move(value);
      st->error = error;
      st->done = true;
      st->finished.notify_all();
    };
    link.post(std::move(deliver));
  }

  template <class F>
  auto run_shared(std::shared_ptr<F> job) -> awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto st = std::make_shared<Result<R>>();
    LoopLink link(co_await asio::this_coro::executor);
    auto work = [st, link, job](std::stop_token) mutable {
      complete<R>(link, st, [&] { return (*job)(); });
      job.reset();
    };
    enqueue(std::move(work));
    while (!st->done) co_await st->finished.wait();
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
  }

  template <class F>
  auto run_stoppable_shared(std::shared_ptr<F> job) -> awaitable<std::invoke_result_t<F, std::stop_token>> {
    using R = std::invoke_result_t<F, std::stop_token>;
    auto st = std::make_shared<Result<R>>();
    auto stop = std::make_shared<std::stop_source>();
    LoopLink link(co_await asio::this_coro::executor);
    auto work = [st, link, job, stop](std::stop_token pool_token) mutable {
      // Either the caller's cancellation or the pool's shutdown stops the job.
      std::stop_callback forward(pool_token, [stop] { stop->request_stop(); });
      complete<R>(link, st, [&] { return (*job)(stop->get_token()); });
      job.reset();
    };
    enqueue(std::move(work));
    bool cancelled = false;
    while (!st->done) {
      try {
        co_await st->finished.wait();
      } catch (const Cancelled&) {
        cancelled = true;
      }
      if (cancelled) break;
    }
    if (cancelled) {
      stop->request_stop();
      co_await reset_cancellation();
      // The job ends soon after its stop: wait for it so that nothing it refers to goes first.
      while (!st->done) co_await st->finished.wait();
      throw Cancelled();
    }
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
  }

  // Shared with the threads, so that one left running past a shutdown deadline never refers to a
  // destroyed pool.
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// The installed pool, or the process's fallback pool.
WorkerPool& worker_pool();

// Destroys `value` on a worker thread: freeing a large structure (the request of a long
// conversation) would cost the loop milliseconds. A pool that takes no more jobs leaves it to the
// caller's thread.
template <class T>
void release_on_worker(T value) {
  auto box = std::make_shared<T>(std::move(value));
  try {
    worker_pool().post([box = std::move(box)](std::stop_token) mutable { box.reset(); });
  } catch (...) {
  }
}

}  // namespace tavrel
