#include "tavrel/core/task_group.hpp"

#include <atomic>
#include <list>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"

namespace tavrel {

namespace {
#ifdef NDEBUG
std::atomic<bool> g_abort_on_leftovers{false};
#else
std::atomic<bool> g_abort_on_leftovers{true};
#endif

}  // namespace

struct Child {
  std::string name;
  asio::cancellation_signal signal;
  bool cancel_requested = false;
};

// Outlives the group object while children are running: their completion handlers refer to it.
struct TaskGroup::Shared {
  Shared(Executor e, std::string n) : ex(std::move(e)), link(ex), name(std::move(n)) {}
  Executor ex;
  LoopLink link;  // tells whether the loop still exists
  std::string name;
  std::map<uint64_t, std::shared_ptr<Child>> children;
  uint64_t next_id = 0;
  bool closed = false;
  Notifier ended;
  std::list<asio::steady_timer*> joiners;  // cancel_and_join waits, woken when the last child ends

  void report_end() {
    if (!children.empty()) return;
    ended.notify_all();
    for (auto* timer : joiners) timer->cancel();
  }

  void cancel(const std::shared_ptr<Child>& child) {
    // A loop that has been destroyed took its coroutines with it: there is nothing left to cancel.
    if (child->cancel_requested || !link.alive()) return;
    child->cancel_requested = true;
    // Emitted from the loop with the child held: the signal must exist when Asio hands it on.
    asio::dispatch(ex, [child] { child->signal.emit(asio::cancellation_type::terminal); });
  }
};

TaskGroup::TaskGroup(Executor ex, std::string name) : shared_(std::make_shared<Shared>(std::move(ex), std::move(name))) {}

TaskGroup::~TaskGroup() {
  shared_->closed = true;
  // Children of a loop that is gone were destroyed with it: their ends are never reported.
  if (shared_->children.empty() || !shared_->link.alive()) return;
  std::string names;
  for (auto& [id, child] : shared_->children) names += (names.empty() ? "" : ", ") + child->name;
  log::error("Task group {} destroyed with {} running task(s); cancelling them: {}", shared_->name,
             shared_->children.size(), names);
  if (abort_on_leftovers()) {
    // Each of them would resume into the owner's freed memory: stop here, where the owner is known.
    std::fprintf(stderr, "Task group %s destroyed with running tasks: %s\n", shared_->name.c_str(), names.c_str());
    std::abort();
  }
  cancel_all();
}

void TaskGroup::set_abort_on_leftovers(bool on) { g_abort_on_leftovers = on; }
bool TaskGroup::abort_on_leftovers() { return g_abort_on_leftovers; }

bool TaskGroup::spawn(awaitable<void> aw, std::string name) { return start(std::move(aw), std::move(name)) != 0; }

void TaskGroup::cancel(uint64_t id) {
  if (auto it = shared_->children.find(id); it != shared_->children.end()) {
    auto child = it->second;  // a dispatch that runs inline may end the child and erase it
    shared_->cancel(child);
  }
}

uint64_t TaskGroup::start(awaitable<void> aw, std::string name) {
  auto& s = *shared_;
  if (s.closed) {
    log::debug("Task group {} is closed; {} not started", s.name, name);
    return 0;
  }
  const uint64_t id = ++s.next_id;
  auto child = std::make_shared<Child>();
  child->name = std::move(name);
  s.children.emplace(id, child);
  auto on_done = [shared = shared_, child, id](std::exception_ptr e) {
    if (e && !is_cancellation(e)) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log::error("{} failed: {}", child->name, err.what());
      } catch (...) {
        log::error("{} failed", child->name);
      }
    }
    shared->children.erase(id);
    shared->report_end();
  };
  asio::co_spawn(s.ex, detail::cancellable(std::move(aw)),
                 asio::bind_cancellation_slot(child->signal.slot(), std::move(on_done)));
  return id;
}

void TaskGroup::cancel_all() {
  // Copied: a dispatch that runs inline may end a child and erase it from the map.
  std::vector<std::shared_ptr<Child>> children;
  for (auto& [id, child] : shared_->children) children.push_back(child);
  for (auto& child : children) shared_->cancel(child);
}

awaitable<bool> TaskGroup::join(Clock::time_point deadline) {
  auto shared = shared_;
  while (!shared->children.empty()) {
    if (!co_await shared->ended.wait_until(deadline)) break;
  }
  co_return shared->children.empty();
}

awaitable<bool> TaskGroup::cancel_and_join(Clock::time_point deadline) {
  auto shared = shared_;
  shared->closed = true;
  cancel_all();
  // An owner that is being cancelled itself still waits for its children before it goes.
  const bool all = co_await join_regardless(shared, deadline);
  if (!all) {
    std::string names;
    for (auto& [id, child] : shared->children) names += (names.empty() ? "" : ", ") + child->name;
    log::warning("Task group {}: {} task(s) still running after cancellation: {}", shared->name,
                 shared->children.size(), names);
  }
  co_return all;
}

// Waits until the last child ended or the deadline, whatever the caller's cancellation: a plain
// timer wait looks at no cancellation state, and one that a cancellation of the caller cuts short
// is simply started again.
awaitable<bool> TaskGroup::join_regardless(std::shared_ptr<Shared> s, Clock::time_point deadline) {
  while (!s->children.empty() && Clock::now() < deadline) {
    asio::steady_timer timer(s->ex, deadline);
    s->joiners.push_back(&timer);
    struct Leave {
      std::list<asio::steady_timer*>& list;
      std::list<asio::steady_timer*>::iterator it;
      ~Leave() { list.erase(it); }
    } leave{s->joiners, std::prev(s->joiners.end())};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return s->children.empty();
}

size_t TaskGroup::size() const { return shared_->children.size(); }
bool TaskGroup::idle() const { return shared_->children.empty() || !shared_->link.alive(); }
bool TaskGroup::closed() const { return shared_->closed; }
const Executor& TaskGroup::executor() const { return shared_->ex; }

}  // namespace tavrel
