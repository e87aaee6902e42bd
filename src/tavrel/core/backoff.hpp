#pragma once

// Waits between reconnect attempts of a long-lived connection: 1 s, doubling up to 60 s, each wait
// spread by up to a quarter either way so that many clients dropped together do not return together.
// `reset()` after a connection has proved itself (it was accepted and stayed up).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace tavrel {

class Backoff {
 public:
  using Millis = std::chrono::milliseconds;

  explicit Backoff(Millis first = std::chrono::seconds(1), Millis ceiling = std::chrono::seconds(60))
      : first_(first), ceiling_(ceiling), next_(first), rng_(std::random_device{}()) {}

  // The wait before the next attempt; each call doubles the one after it, up to the ceiling.
  Millis next() {
    const Millis base = next_;
    next_ = std::min(ceiling_, next_ * 2);
    const std::int64_t spread = base.count() / 4;
    std::uniform_int_distribution<std::int64_t> jitter(-spread, spread);
    return Millis(std::max<std::int64_t>(0, base.count() + jitter(rng_)));
  }

  void reset() { next_ = first_; }

  // The undisturbed wait the next call is centred on.
  Millis peek() const { return next_; }

 private:
  Millis first_;
  Millis ceiling_;
  Millis next_;
  std::mt19937_64 rng_;
};

}  // namespace tavrel
