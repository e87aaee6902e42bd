#pragma once

// The CPython 3.11 interpreter embedded in this process: Debian's /usr/bin/python3 with its standard
// library and dist-packages (numpy, pandas, openpyxl, docx, pypdf, PIL, matplotlib on the Agg
// backend). Nothing of it exists until the first run; a program that never runs Python never pays
// for it.
//
// One run at a time executes, on a thread of the runtime's own, holding the GIL: sys.stdout and
// sys.stderr are swapped for in-memory buffers, sys.argv is replaced and the process's current
// directory changed, all restored afterwards. These are process-wide, so runs queue for one
// another rather than overlap.
//
// A run whose caller stops waiting (time limit or cancellation) is abandoned, not stopped: its code
// goes on until it ends by itself, but the process's directory is put back at once, the streams
// and sys.argv as soon as the interpreter is free (Python code gives the GIL up every few
// milliseconds), the next run starts straight away on a fresh thread, and a queued run that was
// abandoned before it started never runs. Its later output reaches the real streams (or the
// buffers of a run that is in progress then). While it keeps computing, later runs share the GIL
// with it in turns of a few milliseconds: slower, not stuck. Code that holds the GIL in C for ever (a huge
// regular expression, a C extension in a loop) keeps every later run waiting: each of them reaches
// its own time limit (leaving one more thread waiting for the GIL), and the event loop is never
// blocked.
//
// sys.exit() and other exceptions end only the run. os._exit() in this process raises SystemExit
// instead of ending the back end (a child made with os.fork() still exits for real); os.abort(),
// signals and the like are not intercepted. The interpreter installs no signal handlers, and the
// SIGINT handler that loading its signal module would put in place is undone, so Ctrl+C keeps
// reaching the program.
//
// The thread(s) of the runtime are never joined and the interpreter is never finalised: process
// exit must not wait for code that may never end.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel {

namespace sandbox {
class Prepared;
}

struct PythonJob {
  // Inline source; when absent, `script` is read as UTF-8.
  std::optional<std::string> code;
  std::filesystem::path script;
  // `__file__` of the run and the file name in tracebacks.
  std::string filename = "<string>";
  // sys.argv during the run: the elements as they are (strings, numbers, ...).
  json::Json argv = json::Json::array();
  // The process's directory during the run; empty: unchanged.
  std::filesystem::path cwd;
  // Put at the front of sys.path, for the rest of the process's life, when it exists and is not
  // there already.
  std::optional<std::filesystem::path> lib_dir;
};

struct PythonOutcome {
  enum class Status {
    finished,   // the code ran to its end: `out`, `err`
    raised,     // an exception (SystemExit included) escaped the code: `type_name`, `message`
    failed,     // the run could not be set up (directory, reading the script): `type_name`, `message`
    timed_out,  // abandoned at the time limit
  };
  Status status = Status::finished;
  std::string out, err;  // valid UTF-8
  std::string type_name, message;
  // Characters of `out` and `err` a sandboxed run left out (it hands back at most 1 MiB of each).
  uint64_t dropped_chars = 0;
};

class PythonRuntime {
 public:
  // The process-wide runtime; constructing it starts nothing.
  static PythonRuntime& instance();

  // Runs `job` as the interpreter's `__main__` with fresh globals (only `__builtins__`, `__name__`
  // and `__file__`), waiting at most `timeout`. The interpreter is started on first use, inside
  // the time limit. Cancelling the caller abandons the run and throws `Cancelled`.
  awaitable<PythonOutcome> run(PythonJob job, Clock::duration timeout);

  // Whether the interpreter has been started.
  bool started() const;

  PythonRuntime(const PythonRuntime&) = delete;
  PythonRuntime& operator=(const PythonRuntime&) = delete;

 private:
  PythonRuntime() = default;
};

// Runs `job` as PythonRuntime::run does, but in a child process confined by `sandbox`: the program
// started again as `tavrel-core python-sandbox`, which loads the same interpreter module and runs
// the one job. Same outcomes and texts; what differs is what a separate process implies: nothing
// (loaded modules, sys.path) survives from one run to the next, output written to the process's
// own descriptors goes to the back end's standard error, and a run that passes its time limit is
// killed (with everything it started) instead of being left running.
awaitable<PythonOutcome> run_python_sandboxed(PythonJob job, Clock::duration timeout,
                                              std::shared_ptr<const sandbox::Prepared> sandbox);

// The child's side of run_python_sandboxed: reads the job (JSON) on standard input and writes the
// outcome (JSON) on standard output. Never returns.
[[noreturn]] void python_sandbox_main();

}  // namespace tavrel
