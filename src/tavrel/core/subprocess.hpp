#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel {

struct ProcessOptions {
  std::filesystem::path cwd;                           // empty: the current directory
  std::map<std::string, std::string> env;              // added to (or replacing in) the inherited environment
  bool capture = true;                                 // false: the child shares our stdin/stdout/stderr
  std::optional<std::string> input;                    // written to the child's stdin (captured runs; else /dev/null)
  std::optional<Clock::duration> timeout;              // the child's process group is killed when it passes
  bool new_process_group = true;                       // so that a kill reaches the child's own children
};

struct ProcessResult {
  int exit_code = -1;  // negative: killed by that signal number
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Starts argv[0] (searched in PATH when it holds no slash), waits for it and returns its exit status and
// output (both pipes drained together). Throws std::system_error when the program cannot be started.
// Cancelling the caller kills the child's process group, reaps it and throws `Cancelled`.
awaitable<ProcessResult> run_process(std::vector<std::string> argv, ProcessOptions options);
inline awaitable<ProcessResult> run_process(std::vector<std::string> argv) {
  return run_process(std::move(argv), ProcessOptions{});
}

// Same, on a private loop, for code that is not on the event loop (command-line commands).
ProcessResult run_process_sync(std::vector<std::string> argv, ProcessOptions options = {});

// Like `which`: the first executable `name` in PATH (or `name` itself when it holds a slash).
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace tavrel
