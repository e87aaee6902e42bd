#pragma once

#include <memory>
#include <type_traits>
#include <variant>

#include <boost/asio/thread_pool.hpp>

#include "tavrel/core/notifier.hpp"

namespace tavrel {

// Threads for blocking work. `run` hands a job to a worker and resumes the calling coroutine on its
// own loop with the result. Cancelling the caller stops the wait only: the job runs to its end.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // waits for running jobs
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  template <class F>
  auto run(F fn) -> awaitable<std::invoke_result_t<F>> {
    // The job goes to the heap here and only a shared pointer crosses into the coroutine. (Callers:
    // never write the lambda as a temporary inside the co_await statement; see core/loop.hpp.)
    return run_shared(std::make_shared<F>(std::move(fn)));
  }

  // Fire-and-forget job on a worker thread.
  void post(std::function<void()> fn);

  void join();

 private:
  template <class F>
  auto run_shared(std::shared_ptr<F> job) -> awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    struct State {
      std::optional<Value> value;
      std::exception_ptr error;
      bool done = false;
      Notifier finished;
    };
    auto st = std::make_shared<State>();
    Executor loop = co_await asio::this_coro::executor;
    asio::post(pool_, [st, loop, job]() mutable {
      std::optional<Value> value;
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          value.emplace();
        } else {
          value.emplace((*job)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      job.reset();
      // Results are handed over on the loop: the state is only touched there.
      asio::post(loop, [st, value = std::move(value), error]() mutable {
        st->value = std::move(value);
        st->error = error;
        st->done = true;
        st->finished.notify_all();
      });
    });
    while (!st->done) co_await st->finished.wait();
    if (st->error) std::rethrow_exception(st->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*st->value);
  }

  asio::thread_pool pool_;
};

// Process-wide pool for blocking work, created on first use.
WorkerPool& worker_pool();

}  // namespace tavrel
