#pragma once

// The event loop vocabulary: every asynchronous operation in tavrel is an `awaitable<T>` run on one
// io_context. Waits made through these helpers surface cancellation as `tavrel::Cancelled`.
// Coroutines started through `Task`, `TaskGroup` or `run_sync` do not throw on their own after a
// cancellation; code that starts a raw Asio operation calls `throw_if_cancelled()` first and treats
// `operation_aborted` as `Cancelled`.
//
// g++ 12 coroutine pitfalls, all seen here as memory corruption: a coroutine must not have default
// arguments (give it an overload instead); a braced initializer list or a `?:` must not appear in a
// statement that also holds a co_await (build the value first); never co_await inside a catch block
// (set a flag and act after it). And a coroutine whose body is a capturing lambda refers to that
// lambda's captures: the lambda must outlive the coroutine (name it; never call a temporary one).
// Likewise a capturing lambda must not be created as a temporary inside a co_await statement (for
// example passed to WorkerPool::run): its captures are then copied bitwise and destroyed twice.
// Name it in a statement of its own and move it in.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "tavrel/core/cancelled.hpp"

namespace tavrel {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// True when the exception is a cancellation: ours or an aborted Asio operation.
bool is_cancellation(std::exception_ptr e) noexcept;

// Rethrows `e`, turning an aborted Asio operation into `Cancelled`.
[[noreturn]] void rethrow_translated(std::exception_ptr e);

// Throws `Cancelled` when the calling coroutine has been asked to stop.
awaitable<void> throw_if_cancelled();

// Clears a cancellation request on the calling coroutine so that clean-up work after catching
// `Cancelled` can await again.
awaitable<void> reset_cancellation();

// Cancellable sleep.
awaitable<void> sleep_for(Clock::duration d);

namespace detail {
// Every coroutine we spawn runs with Asio's automatic "throw on the next co_await after a
// cancellation" switched off: cancellation then surfaces only where a wait notices it, and always
// as `Cancelled` rather than as an aborted-operation error from an arbitrary co_await.
template <class T>
awaitable<T> cancellable(awaitable<T> aw) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
  } else {
    co_return co_await std::move(aw);
  }
}
}  // namespace detail

// Runs a coroutine to completion on a private io_context and returns its result (like asyncio.run).
template <class T>
T run_sync(awaitable<T> aw) {
  asio::io_context ctx;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, detail::cancellable(std::move(aw)), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (std::is_void_v<T>) {
      result = true;
    } else if (!e) {
      result.emplace(std::move(v)...);
    }
  });
  ctx.run();
  if (error) rethrow_translated(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tavrel
