#include "tavrel/core/loop_link.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tavrel {
namespace {

// One per execution context: its shutdown (run by the context's destructor, before queued handlers
// are destroyed) closes the anchor under its mutex.
class AnchorService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit AnchorService(asio::execution_context& ctx)
      : service(ctx), anchor_(std::make_shared<detail::LoopAnchor>()) {}
  const std::shared_ptr<detail::LoopAnchor>& anchor() const { return anchor_; }

 private:
  void shutdown() override {
    std::lock_guard lock(anchor_->mutex);
    anchor_->alive = false;
  }
  std::shared_ptr<detail::LoopAnchor> anchor_;
};

asio::execution_context::id AnchorService::id;

}  // namespace

LoopLink::LoopLink(const Executor& ex) : ex_(ex) {
  // use_service is thread-safe: the context's registry creates the service once under its own lock.
  anchor_ = asio::use_service<AnchorService>(asio::query(ex, asio::execution::context)).anchor();
}

bool LoopLink::post(std::function<void()> fn) const {
  if (!anchor_) return false;
  {
    std::lock_guard lock(anchor_->mutex);
    if (anchor_->alive) {
      asio::post(ex_, std::move(fn));
      return true;
    }
  }
  return false;  // `fn` is destroyed here, outside the lock
}

bool LoopLink::alive() const {
  if (!anchor_) return false;
  std::lock_guard lock(anchor_->mutex);
  return anchor_->alive;
}

}  // namespace tavrel
