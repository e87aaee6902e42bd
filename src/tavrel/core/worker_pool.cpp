#include "tavrel/core/worker_pool.hpp"

#include <thread>

namespace tavrel {

WorkerPool::WorkerPool(size_t threads) : pool_(threads) {}

WorkerPool::~WorkerPool() { pool_.join(); }

void WorkerPool::post(std::function<void()> fn) { asio::post(pool_, std::move(fn)); }

void WorkerPool::join() { pool_.join(); }

WorkerPool& worker_pool() {
  static WorkerPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace tavrel
