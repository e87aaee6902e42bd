#pragma once

#include <memory>
#include <type_traits>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>

#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/notifier.hpp"

namespace tavrel {

// Handle of a coroutine spawned on a loop. Dropping the handle cancels the task (cancellation
// flows from the owner to the task, never back); there is no way to let a task run on unowned. `wait` resumes the waiter with
// the task's result, its exception, or `Cancelled` when the task was cancelled. Use on the task's
// loop only.
template <class T = void>
class Task {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct State {
    explicit State(Executor ex) : executor(std::move(ex)), link(executor) {}
    Executor executor;
    LoopLink link;  // tells whether the loop still exists
    asio::cancellation_signal signal;
    bool done = false;
    bool cancel_requested = false;
    std::optional<Value> value;
    std::exception_ptr error;
    Notifier finished;
  };

 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { release(); }

  static Task spawn(const Executor& ex, awaitable<T> aw) {
    Task task;
    task.state_ = std::make_shared<State>(ex);
    auto st = task.state_;
    auto on_done = [st](std::exception_ptr e, auto... v) {
      st->done = true;
      if (e) {
        st->error = e;
      } else if constexpr (std::is_void_v<T>) {
        st->value.emplace();
      } else {
        st->value.emplace(std::move(v)...);
      }
      st->finished.notify_all();
    };
    asio::co_spawn(ex, detail::cancellable(std::move(aw)), asio::bind_cancellation_slot(st->signal.slot(), std::move(on_done)));
    return task;
  }

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_ && state_->done; }
  bool cancelled() const { return state_ && state_->done && is_cancellation(state_->error); }

  // Asks the task to stop: its current (or next) wait throws `Cancelled`.
  void cancel() {
    // A loop that has been destroyed took the task's coroutine with it: nothing is left to cancel.
    if (!state_ || state_->done || state_->cancel_requested || !state_->link.alive()) return;
    state_->cancel_requested = true;
    // Emitted on the task's loop while the state is held: outside that loop Asio hands the
    // cancellation on through a posted call that refers to the signal, which must still exist then.
    asio::dispatch(state_->executor, [st = state_] {
      if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // Waits until the task ended or the deadline passed; true when it ended.
  awaitable<bool> wait_until(Clock::time_point deadline) {
    auto st = state_;
    while (!st->done) {
      if (!co_await st->finished.wait_until(deadline)) break;
    }
    co_return st->done;
  }

  // Waits for the end of the task. A cancelled waiter throws `Cancelled`; the task goes on.
  awaitable<T> wait() {
    auto st = state_;
    while (!st->done) co_await st->finished.wait();
    if (st->error) rethrow_translated(st->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*st->value);
  }

 private:
  void release() {
    if (state_) cancel();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

// Spawns a task on the calling coroutine's loop.
template <class T>
awaitable<Task<T>> spawn(awaitable<T> aw) {
  co_return Task<T>::spawn(co_await asio::this_coro::executor, std::move(aw));
}

// Awaits `aw` for at most `timeout`; on expiry the operation is cancelled, awaited, and
// `TimeoutError` is thrown. Cancelling the caller cancels the operation too.
template <class T>
awaitable<T> with_timeout(awaitable<T> aw, Clock::duration timeout) {
  auto task = Task<T>::spawn(co_await asio::this_coro::executor, std::move(aw));
  if (!co_await task.wait_until(Clock::now() + timeout)) {
    task.cancel();
    try {
      co_await task.wait();
    } catch (...) {
    }
    throw TimeoutError();
  }
  co_return co_await task.wait();
}

}  // namespace tavrel
