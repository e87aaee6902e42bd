#pragma once

// The ids seen most recently, for dropping a message a platform delivers more than once. Bounded:
// beyond `capacity` the oldest id is forgotten first (insertion order; seeing an id again does not
// make it younger), so a repeat that comes after `capacity` newer ids is taken as new.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace tavrel {

class RecentIds {
 public:
  // What the channels remember of their inbound messages.
  static constexpr std::size_t DEFAULT_CAPACITY = 1000;

  explicit RecentIds(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when `id` is new; it is then remembered.
  bool insert(const std::string& id) {
    if (!ids_.insert(id).second) return false;
    order_.push_back(id);
    while (order_.size() > capacity_) {
      ids_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

  bool contains(const std::string& id) const { return ids_.count(id) != 0; }
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

}  // namespace tavrel
