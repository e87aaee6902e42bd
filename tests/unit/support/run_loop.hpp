#pragma once

// Runs a test's coroutine as the main coroutine of a private loop; the test fails if the loop is
// still busy after `limit`, so a hang fails fast.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrel::testing {

template <class F>
void run_loop(F body, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  boost::asio::io_context ctx;
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  ctx.run_for(limit);
  ASSERT_TRUE(finished) << "coroutine did not finish in time";
  if (error) std::rethrow_exception(error);
}

}  // namespace tavrel::testing
