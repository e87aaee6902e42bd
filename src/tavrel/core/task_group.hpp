#pragma once

// A task group (nursery): the owner of every coroutine a long-lived object starts. Rules:
//
// - Every spawned coroutine belongs to a group; its owner (gateway, channel, server, connection,
//   agent loop, sub-agent manager) holds the group as a member.
// - Before the owner is destroyed it runs `co_await group.cancel_and_join(deadline)`: every child
//   gets a terminal cancellation and the owner waits, at most until the deadline, for all of them
//   to end. Objects a child refers to outlive the join, so children capture `this` freely: no
//   `alive` flags, no defensive shared_ptr captures.
// - A child's failure is logged with its name and never reaches the owner; a cancellation is not a
//   failure. Children that must hand back a result use `Task<T>` inside the coroutine that awaits it.
// - After `cancel_and_join` the group is closed: `spawn` then refuses (the coroutine never starts).
// - The destructor only cancels what is left (it cannot wait); reaching it with children running
//   is a bug in the owner (a child would resume into freed memory): it is logged, and a debug
//   build aborts there. Children of a loop that has been destroyed went with it and do not count.
//
// Use on the group's loop only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "tavrel/core/notifier.hpp"

namespace tavrel {

class TaskGroup {
 public:
  explicit TaskGroup(Executor ex, std::string name = "tasks");
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `aw` as a child. False (and `aw` is dropped unstarted) once the group is closed.
  bool spawn(awaitable<void> aw, std::string name);
  // The same, returning the child's id for cancel(id); 0 once the group is closed.
  uint64_t start(awaitable<void> aw, std::string name);
  // Cancels one child (nothing when it has ended already); it is still joined with the others.
  void cancel(uint64_t id);

  // Cancels every child and waits for them until `deadline`; closes the group. True when all ended.
  // The wait happens even when the caller is cancelled (its next wait throws `Cancelled` then).
  awaitable<bool> cancel_and_join(Clock::time_point deadline);
  // Waits until every child has ended by itself (or `deadline`), without cancelling.
  awaitable<bool> join(Clock::time_point deadline);
  // Cancels every child without waiting (the group stays open).
  void cancel_all();

  size_t size() const;
  // True when no child can run any more: none is left, or their loop has been destroyed.
  bool idle() const;
  bool closed() const;
  const Executor& executor() const;

  // Whether destroying a group with children still running aborts the process: on in debug
  // builds, off otherwise; tests switch it on to show an owner's fault.
  static void set_abort_on_leftovers(bool on);
  static bool abort_on_leftovers();

 private:
  struct Shared;
  static awaitable<bool> join_regardless(std::shared_ptr<Shared> s, Clock::time_point deadline);
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrel
