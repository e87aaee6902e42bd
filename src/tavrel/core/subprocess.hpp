#pragma once

// Child processes: one handle (`ChildProcess`) for every program we start, and `run_process` for the
// common "run it, wait, give me its output" case.
//
// Bounds: a program may print without end (`yes`), so captured output keeps at most the first
// `head` and the last `tail` bytes of each stream and counts what it drops in between. Killing
// reaches the child's own process group, and also, while their parents are still alive, the
// descendants that moved to a group or session of their own (`setsid cmd`). A descendant that both
// left the group and lost its parent (a double-forked daemon) has been adopted by init and cannot be
// told apart from any other process: it is not reached.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel {

namespace sandbox {
class Prepared;
}

// How much of one output stream is kept: its first `head` and its last `tail` bytes.
struct CaptureLimit {
  size_t head = size_t{64} << 20;
  size_t tail = 0;
};

// What a bounded capture dropped between the head and the tail it kept.
struct Dropped {
  uint64_t bytes = 0;
  uint64_t chars = 0;  // UTF-8 characters among them (lead bytes; a stray byte counts as one)
};

// Collects one stream within a CaptureLimit. When something is dropped, the head ends and the tail
// begins on a UTF-8 character boundary (the bytes of a character cut in two count as dropped), so
// the kept text decodes as the program wrote it.
class OutputCapture {
 public:
  explicit OutputCapture(CaptureLimit limit) : limit_(limit) {}
  void append(std::string_view data);

  struct Result {
    std::string text;  // head followed directly by tail
    Dropped dropped;
  };
  Result finish() &&;

 private:
  void drop(std::string_view bytes);

  CaptureLimit limit_;
  std::string head_;
  std::string tail_;  // may grow to twice its limit between trims
  Dropped dropped_;
};

struct ProcessOptions {
  std::filesystem::path cwd;                           // empty: the current directory
  std::map<std::string, std::string> env;              // added to (or replacing in) the inherited environment
  bool capture = true;                                 // false: the child shares our stdin/stdout/stderr
  std::optional<std::string> input;                    // written to the child's stdin (captured runs; else /dev/null)
  std::optional<Clock::duration> timeout;              // the child's process group is killed when it passes
  bool new_process_group = true;                       // so that a kill reaches the child's own children
  bool new_session = false;                            // setsid(): a group of its own and no controlling terminal
  CaptureLimit out_limit;                              // captured standard output
  CaptureLimit err_limit;                              // captured standard error
  // Descriptors the child gets under fixed numbers (our fd -> the child's fd), for programs that
  // talk over more than the standard streams. Our copies stay open; the caller closes them.
  std::vector<std::pair<int, int>> extra_fds;
  // The child is killed when the thread that started it ends, so a crashed back end takes it along.
  bool die_with_parent = false;
  // Applied in the child between fork and exec (see core/sandbox); its environment additions win
  // over `env`. Null: no sandbox.
  std::shared_ptr<const sandbox::Prepared> sandbox;
};

struct ProcessResult {
  int exit_code = -1;  // negative: killed by that signal number
  std::string out;     // head and tail as kept by out_limit
  std::string err;
  Dropped out_dropped;
  Dropped err_dropped;
  bool timed_out = false;
};

// A started program. Standard output and standard error are pipes when captured; standard input is
// a pipe when the options carry input, else /dev/null. Dropping the handle of a child that has not
// been reaped kills it. Use on its loop only; reading both streams and waiting may run concurrently
// (one reader per stream).
class ChildProcess {
 public:
  enum class Stream { out, err };

  // Starts argv[0] (searched in PATH when it holds no slash). Throws std::system_error when the
  // program cannot be started.
  static ChildProcess start(const Executor& ex, const std::vector<std::string>& argv, const ProcessOptions& options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  bool valid() const { return state_ != nullptr; }
  int pid() const;

  // Appends the next piece of the stream to `into` (at most 64 KiB); false at its end, or once
  // kill() closed it. Cancelling the reader throws `Cancelled` and leaves the stream readable.
  awaitable<bool> read_some(Stream stream, std::string& into);
  // The rest of the stream within `limit`.
  awaitable<OutputCapture::Result> read_all(Stream stream, CaptureLimit limit);
  // Writes `data` to standard input and closes it (a child that stops reading ends the write).
  awaitable<void> write_input(std::string data);

  // The exit code, or nothing when `deadline` passed first (the child keeps running). Cancelling
  // the waiter kills the child, reaps it and throws `Cancelled`.
  awaitable<std::optional<int>> wait_until(Clock::time_point deadline);
  awaitable<int> wait();

  // Kills the child with its group and the descendants it has left (unless it has been reaped), and
  // closes the pipes so that pending reads end. Safe to call more than once.
  void kill();
  // Kills only what is left of its group after the child itself has been reaped.
  void kill_leftovers();

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts argv[0], waits for it and returns its exit status and output (both pipes drained together,
// each within its limit). Throws std::system_error when the program cannot be started. Cancelling
// the caller kills the child's process group, reaps it and throws `Cancelled`.
awaitable<ProcessResult> run_process(std::vector<std::string> argv, ProcessOptions options);
inline awaitable<ProcessResult> run_process(std::vector<std::string> argv) {
  return run_process(std::move(argv), ProcessOptions{});
}

// Same, on a private loop, for code that is not on the event loop (command-line commands).
ProcessResult run_process_sync(std::vector<std::string> argv, ProcessOptions options = {});

// Kills every descendant of this process, with the process groups of its children: for a command
// that ends at once on an interrupt, so no program it started keeps running.
void kill_descendants();

// This process's descendants (children, their children, ...), at most `limit` of them: `complete`
// is false when more were left unlisted. Read from the kernel's per-thread child lists, or from the
// whole process table where those are not available.
struct Descendants {
  std::vector<pid_t> pids;
  bool complete = true;
};
Descendants list_descendants(std::size_t limit);

// Like `which`: the first executable `name` in PATH (or `name` itself when it holds a slash).
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace tavrel
