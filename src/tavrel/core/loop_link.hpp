#pragma once

// The one way back from another thread to a loop. A worker thread, the HTTP thread, the embedded
// interpreter or a speech callback holds a LoopLink and posts its result through it; once the loop's
// io_context has shut down (its destructor runs the services' shutdown), `post` refuses and the
// function is dropped on the calling thread, so nothing is ever queued into a context that is gone.
//
// Rule: code on another thread never calls asio::post on a loop executor directly.

#include <functional>
#include <memory>
#include <mutex>

#include "tavrel/core/loop.hpp"

namespace tavrel {

namespace detail {
struct LoopAnchor {
  std::mutex mutex;
  bool alive = true;
};
}  // namespace detail

class LoopLink {
 public:
  LoopLink() = default;
  // Call with the executor of a running or not yet run loop (on any thread).
  explicit LoopLink(const Executor& ex);

  // Runs `fn` on the loop. Thread-safe. False when the loop has shut down (or the link is empty):
  // `fn` is then destroyed here, not run.
  bool post(std::function<void()> fn) const;

  bool alive() const;
  const Executor& executor() const { return ex_; }

 private:
  Executor ex_;
  std::shared_ptr<detail::LoopAnchor> anchor_;
};

}  // namespace tavrel
