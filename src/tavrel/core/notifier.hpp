#pragma once

#include <list>

#include "tavrel/core/loop.hpp"

namespace tavrel {

// A condition for coroutines on one loop: waiters park until notified, until a deadline, or until
// their task is cancelled. Not thread-safe: use it on its loop only.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // True when notified, false when the deadline passed. Throws `Cancelled` when the waiting task is
  // cancelled; a notification that raced with the cancellation is handed to the next waiter.
  awaitable<bool> wait_until(Clock::time_point deadline);
  awaitable<void> wait();

  void notify_one();
  void notify_all();
  size_t waiters() const { return waiters_.size(); }

 private:
  struct Waiter;
  std::list<Waiter*> waiters_;
};

}  // namespace tavrel
