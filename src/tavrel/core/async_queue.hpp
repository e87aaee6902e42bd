#pragma once

#include <deque>
#include <optional>

#include "tavrel/core/notifier.hpp"

namespace tavrel {

// Unbounded FIFO queue for coroutines of one loop. `push` never waits; `pop` waits for an element.
template <class T>
class AsyncQueue {
 public:
  void push(T item) {
    items_.push_back(std::move(item));
    notifier_.notify_one();
  }

  awaitable<T> pop() {
    while (items_.empty()) co_await notifier_.wait();
    co_return take();
  }

  // Waits at most `timeout`; nullopt when nothing arrived in time.
  awaitable<std::optional<T>> pop_for(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (items_.empty()) {
      if (!co_await notifier_.wait_until(deadline) && items_.empty()) co_return std::nullopt;
    }
    co_return std::optional<T>(take());
  }

  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    return take();
  }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  T take() {
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  std::deque<T> items_;
  Notifier notifier_;
};

}  // namespace tavrel
