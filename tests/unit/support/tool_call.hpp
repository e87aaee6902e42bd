#pragma once

// Runs one tool call on a private loop; a call that does not finish within `bound` fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::testing {

inline std::string call_tool(agent::tools::Tool& tool, json::Json args, std::chrono::seconds bound) {
  boost::asio::io_context ctx;
  std::optional<std::string> result;
  boost::asio::co_spawn(ctx, tool.execute(std::move(args)), [&](std::exception_ptr e, std::string r) {
    if (!e) result = std::move(r);
  });
  ctx.run_for(bound);
  if (!result) {
    ADD_FAILURE() << "no result within " << bound.count() << " s";
    return "<no result>";
  }
  return *result;
}

}  // namespace tavrel::testing
