/*
 * Reduces Asio's ways of reporting cancellation to one exception, Cancelled. Errors that aren't
 * cancellations pass through rethrow_translated() unchanged.
 */
#include "tavrel/core/loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace tavrel {

bool is_cancellation(std::exception_ptr e) noexcept {
  // Rethrowing a null exception_ptr is undefined, so it is answered first.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    return true;
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void rethrow_translated(std::exception_ptr e) {
  if (is_cancellation(e)) throw Cancelled();
  std::rethrow_exception(e);
}

awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw Cancelled();
}

awaitable<void> reset_cancellation() {
  co_await asio::this_coro::reset_cancellation_state();
}

awaitable<void> sleep_for(Clock::duration d) {
  // A request made before the timer starts wouldn't abort its wait, so it is checked here.
  co_await throw_if_cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple returns the error as a value instead of throwing system_error.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) throw Cancelled();
}

}  // namespace tavrel
