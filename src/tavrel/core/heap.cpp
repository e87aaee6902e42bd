#include "tavrel/core/heap.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "tavrel/core/worker_pool.hpp"

namespace tavrel::heap {
namespace {

constexpr int LARGE_BLOCK_BYTES = 128 << 10;
constexpr int TRIM_THRESHOLD_BYTES = 128 << 10;

std::atomic<bool> trim_waiting{false};

}  // namespace

void tune_for_long_run() {
#if defined(__GLIBC__)
  // Setting either fixes both (glibc's dynamic adjustment stops).
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD_BYTES);
#endif
}

void trim_soon() {
#if defined(__GLIBC__)
  if (trim_waiting.exchange(true, std::memory_order_acq_rel)) return;
  try {
    worker_pool().post([](std::stop_token) {
      trim_waiting.store(false, std::memory_order_release);
      malloc_trim(0);
    });
  } catch (...) {
    trim_waiting.store(false, std::memory_order_release);  // the pool takes no more jobs
  }
#endif
}

}  // namespace tavrel::heap
