#pragma once

// Runs one tool call on a private loop, told `turn` (no turn at all by default); a call that does
// not finish within `bound` fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::testing {

// The context of a call made outside any turn; it lives as long as the program, so a call spawned
// with it may outlive the statement that started it.
inline const agent::tools::TurnContext& no_turn() {
  static const agent::tools::TurnContext none;
  return none;
}

inline std::string call_tool(agent::tools::Tool& tool, json::Json args, std::chrono::seconds bound,
                             const agent::tools::TurnContext& turn = no_turn()) {
  boost::asio::io_context ctx;
  std::optional<std::string> result;
  boost::asio::co_spawn(ctx, tool.execute(std::move(args), turn), [&](std::exception_ptr e, std::string r) {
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
