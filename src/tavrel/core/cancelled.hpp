#pragma once

#include <exception>

namespace tavrel {

// The one exception by which cancellation of a task surfaces in the code it was running, so that
// "interrupted" can be told from "failed" and let through by error handlers.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// Raised by `with_timeout` when the awaited operation did not finish in time.
struct TimeoutError : std::exception {
  const char* what() const noexcept override { return "timed out"; }
};

}  // namespace tavrel
