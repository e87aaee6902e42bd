#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "tavrel/core/notifier.hpp"

namespace tavrel {

// FIFO queue for coroutines of one loop. `push` never waits; `pop` waits for an element.
// Unbounded by default (for queues whose producers are ours, such as the bus); a queue a peer or a
// program feeds is given a capacity and filled with `try_push`, which refuses when it is full.
template <class T>
class AsyncQueue {
 public:
  AsyncQueue() = default;
  explicit AsyncQueue(size_t capacity) : capacity_(capacity) {}

  // False, and `item` is dropped, when the queue holds `capacity` elements.
  bool try_push(T item) {
    if (items_.size() >= capacity_) return false;
    push(std::move(item));
    return true;
  }

  void clear() { items_.clear(); }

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
  size_t capacity_ = SIZE_MAX;
  Notifier notifier_;
};

}  // namespace tavrel
