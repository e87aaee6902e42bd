#include "tavrel/core/notifier.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrel {

struct Notifier::Waiter {
  asio::steady_timer timer;
  bool notified = false;
};

Notifier::~Notifier() {
  // Waiters still parked here resume as if notified and no longer touch the list.
  for (Waiter* w : waiters_) {
    w->notified = true;
    w->timer.cancel();
  }
}

awaitable<bool> Notifier::wait_until(Clock::time_point deadline) {
  co_await throw_if_cancelled();
  Waiter w{asio::steady_timer(co_await asio::this_coro::executor, deadline)};
  waiters_.push_back(&w);
  // Leaves the list however the wait ends, including when the coroutine frame is destroyed mid-wait
  // (its loop torn down), so the list never holds a dangling waiter.
  struct Registration {
    std::list<Waiter*>& list;
    std::list<Waiter*>::iterator it;
    Waiter& w;
    ~Registration() {
      if (!w.notified) list.erase(it);
    }
  } registration{waiters_, std::prev(waiters_.end()), w};
  co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    if (w.notified) notify_one();
    throw Cancelled();
  }
  co_return w.notified;
}

awaitable<void> Notifier::wait() { co_await wait_until(Clock::time_point::max()); }

void Notifier::notify_one() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->notified = true;
  w->timer.cancel();
}

void Notifier::notify_all() {
  while (!waiters_.empty()) notify_one();
}

}  // namespace tavrel
