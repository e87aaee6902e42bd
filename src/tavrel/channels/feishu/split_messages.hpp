#pragma once

// Reassembly of events that the platform splits over several data frames (headers "message_id",
// "sum" and "seq"). Parts are kept until every one has arrived; a message whose parts never
// complete is dropped after a time limit. Memory is bounded: at most `max_pending` incomplete
// messages and `max_bytes` buffered in all; making room drops the oldest incomplete message.

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::channels::feishu {

class SplitMessages {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_parts = 64;
    std::size_t max_pending = 32;
    std::size_t max_bytes = std::size_t{16} << 20;
    Clock::duration ttl = std::chrono::seconds(5);
  };

  enum class Outcome { complete, waiting, refused };

  struct Result {
    Outcome outcome = Outcome::waiting;
    std::string payload;  // the whole message when complete; why it was refused otherwise
  };

  SplitMessages() : SplitMessages(Limits{}) {}
  explicit SplitMessages(Limits limits) : limits_(limits) {}

  // One part. Expired messages are dropped first.
  Result add(const std::string& message_id, std::size_t sum, std::size_t seq, std::string payload,
             Clock::time_point now);

  // Drops the incomplete messages older than the time limit; returns how many.
  std::size_t expire(Clock::time_point now);

  std::size_t pending() const { return pending_.size(); }
  std::size_t buffered_bytes() const { return bytes_; }

 private:
  struct Pending {
    std::string id;
    Clock::time_point first_seen;
    std::vector<std::optional<std::string>> parts;
    std::size_t received = 0;
    std::size_t bytes = 0;
  };

  void drop(std::list<Pending>::iterator it);

  Limits limits_;
  std::list<Pending> pending_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace tavrel::channels::feishu
