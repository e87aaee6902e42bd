// Python.h first: it sets feature macros the C library headers must see.
#include <pybind11/embed.h>

#include "tavrel/core/python_runtime.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel {
namespace py = pybind11;

namespace {

// Run once in the fresh interpreter.
constexpr const char* kStartupCode = R"py(
import os
import signal  # loaded now, while start_interpreter() can undo what loading it does to SIGINT

def _guard_exit():
    real_exit = os._exit
    backend = os.getpid()

    def _exit(status):
        # Ending the whole back end is never what a snippet means; a forked child must still go.
        if os.getpid() != backend:
            real_exit(status)
        raise SystemExit(status)

    _exit.__doc__ = real_exit.__doc__
    os._exit = _exit

_guard_exit()

# No window can be opened from a worker thread of a back end. Set in this interpreter's view of the
# environment only, so programs started from here keep the user's own choice.
if "MPLBACKEND" not in os.environ:
    os.environ._data[os.environ.encodekey("MPLBACKEND")] = os.environ.encodevalue("Agg")
)py";

// Text that left Python: lone surrogates ('\udc80') cannot be UTF-8, so they become U+FFFD.
std::string utf8_of(py::handle str) {
  py::bytes raw = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
  if (!raw) {
    PyErr_Clear();
    return "";
  }
  return text::sanitize_utf8(std::string(raw));
}

// "ZeroDivisionError" and "division by zero", as Python prints them.
void describe(py::error_already_set& e, std::string& type_name, std::string& message) {
  type_name = utf8_of(py::str(e.type().attr("__name__")));
  try {
    message = utf8_of(py::str(e.value()));
  } catch (py::error_already_set&) {
    message = "<exception str() failed>";
  }
}

// The caller's side, on its loop only. Owned by the waiting coroutine alone, so that it (and its
// timer) goes with that coroutine's frame and never outlives the loop.
struct Waiter {
  explicit Waiter(const Executor& loop) : wake(loop, Clock::time_point::max()) {}
  asio::steady_timer wake;  // expires at the deadline; cancelled when the outcome arrives
  bool done = false;
  PythonOutcome outcome;
};

struct Job {
  uint64_t id = 0;
  PythonJob spec;
  Executor loop;
  std::weak_ptr<Waiter> waiter;
  // Guarded by State::m.
  bool abandoned = false;
  bool delivered = false;
  bool touched_streams = false;
};

// The one instance is created on first use and never destroyed: threads that outlive everything
// else may still come back to it at process exit.
struct State {
  std::mutex m;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Job>> queue;
  std::shared_ptr<Job> current;  // the job of the live runner thread
  uint64_t generation = 0;       // bumped when the live runner is left to an abandoned job
  bool runner_alive = false;
  uint64_t next_id = 1;
  // The process directory as it was before the run that changed it (`cwd_owner`).
  uint64_t cwd_owner = 0;
  std::string saved_cwd;

  std::once_flag started_once;
  std::atomic<bool> started{false};

  // Guarded by the GIL. The run whose buffers and argv are in place, and what they replaced.
  uint64_t streams_owner = 0;
  py::object saved_stdout, saved_stderr, saved_argv;
};

State& state() {
  static State* s = new State;
  return *s;
}

void start_interpreter(State& s) {
  PyPreConfig pre;
  PyPreConfig_InitPythonConfig(&pre);
  // UTF-8 everywhere without touching the process's locale or environment.
  pre.utf8_mode = 1;
  pre.configure_locale = 0;
  pre.coerce_c_locale = 0;
  PyStatus status = Py_PreInitialize(&pre);
  if (PyStatus_Exception(status)) throw std::runtime_error(status.err_msg ? status.err_msg : "Failed to pre-initialize Python");

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // Debian's interpreter and library, whatever python3 comes first on PATH or PYTHONHOME names.
  PyConfig_SetString(&config, &config.executable, L"/usr/bin/python3");
  PyConfig_SetString(&config, &config.home, L"/usr");
  // The program keeps its own SIGINT/SIGPIPE handling and its C stdio.
  config.install_signal_handlers = 0;
  config.configure_c_stdio = 0;
  config.parse_argv = 0;
  // Loading the signal module puts the interpreter's own SIGINT handler in place of a default one,
  // even with the setting above: Ctrl+C would then only raise KeyboardInterrupt in a Python main
  // thread that never runs. The module is loaded once, during start-up, and the program's
  // disposition put back after it.
  struct sigaction sigint {};
  ::sigaction(SIGINT, nullptr, &sigint);
  // No "" on sys.path: a file in the working directory must not shadow a library module.
  py::initialize_interpreter(&config, 0, nullptr, false);
  try {
    py::exec(kStartupCode, py::dict());
  } catch (py::error_already_set& e) {
    log::warning("Python start-up code failed: {}", e.what());
  }
  ::sigaction(SIGINT, &sigint, nullptr);
  s.started = true;
  // Runs take the GIL on their own threads.
  PyEval_SaveThread();
}

void start_runner(State& s);

void deliver(State& s, const std::shared_ptr<Job>& job, PythonOutcome outcome) {
  std::lock_guard lock(s.m);
  // A caller that gave up may have left its loop already; nothing may be posted there then.
  if (job->abandoned) return;
  job->delivered = true;
  asio::post(job->loop, [waiter = job->waiter, outcome = std::move(outcome)]() mutable {
    if (auto w = waiter.lock()) {
      w->outcome = std::move(outcome);
      w->done = true;
      w->wake.cancel();
    }
  });
}

// Puts sys.stdout, sys.stderr and sys.argv back if `id` is the run that replaced them. GIL held.
// The replaced objects are kept alive until the state is consistent: freeing one can run Python
// code and so let another thread take the GIL half-way.
void restore_streams(State& s, uint64_t id) {
  py::module_ sys = py::module_::import("sys");
  if (s.streams_owner != id) return;
  // (The code may have deleted them.)
  py::object out = py::getattr(sys, "stdout", py::none()), err = py::getattr(sys, "stderr", py::none()),
             argv = py::getattr(sys, "argv", py::none());
  sys.attr("stdout") = s.saved_stdout;
  sys.attr("stderr") = s.saved_stderr;
  sys.attr("argv") = s.saved_argv;
  py::object saved_out = std::move(s.saved_stdout), saved_err = std::move(s.saved_stderr),
             saved_argv = std::move(s.saved_argv);
  s.streams_owner = 0;
}

constexpr int kAbandoned = -1;

// Changes into the job's directory unless already there: 0, the errno of a failure, or kAbandoned
// when the caller has given up meanwhile (the code must not run then).
int enter_dir(State& s, const Job& job) {
  const std::string dir = job.spec.cwd.string();
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  std::lock_guard lock(s.m);
  if (job.abandoned) return kAbandoned;
  if (dir.empty() || (!ec && here == dir)) return 0;
  if (::chdir(dir.c_str()) != 0) return errno;
  if (s.cwd_owner == 0) s.saved_cwd = here;
  s.cwd_owner = job.id;
  return 0;
}

void leave_dir(State& s, uint64_t id) {
  std::lock_guard lock(s.m);
  if (s.cwd_owner != id) return;
  if (::chdir(s.saved_cwd.c_str()) != 0)
    log::warning("Could not return to directory {}: {}", s.saved_cwd, std::strerror(errno));
  s.cwd_owner = 0;
}

PythonOutcome failure(std::string type_name, std::string message) {
  PythonOutcome o;
  o.status = PythonOutcome::Status::failed;
  o.type_name = std::move(type_name);
  o.message = std::move(message);
  return o;
}

// The body of one run, GIL held, redirections in place.
PythonOutcome run_code(const Job& job, py::object out, py::object err) {
  py::module_ builtins = py::module_::import("builtins");
  py::object source;
  if (job.spec.code) {
    source = py::str(*job.spec.code);
  } else {
    try {
      py::object file = builtins.attr("open")(job.spec.script.string(), "r", py::arg("encoding") = "utf-8");
      try {
        source = file.attr("read")();
      } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
      }
      file.attr("close")();
    } catch (py::error_already_set& e) {
      PythonOutcome o = failure("", "");
      describe(e, o.type_name, o.message);
      return o;
    }
  }

  py::dict globals;
  globals["__builtins__"] = builtins;
  globals["__name__"] = "__main__";
  globals["__file__"] = job.spec.filename;
  PythonOutcome o;
  try {
    py::object code = builtins.attr("compile")(source, job.spec.filename, "exec", py::arg("dont_inherit") = true);
    builtins.attr("exec")(code, globals);
  } catch (py::error_already_set& e) {
    o.status = PythonOutcome::Status::raised;
    describe(e, o.type_name, o.message);
    return o;
  }
  o.out = utf8_of(out.attr("getvalue")());
  o.err = utf8_of(err.attr("getvalue")());
  return o;
}

PythonOutcome execute(State& s, const std::shared_ptr<Job>& job) {
  try {
    std::call_once(s.started_once, [&] { start_interpreter(s); });
  } catch (const std::exception& e) {
    return failure("RuntimeError", e.what());
  }

  py::gil_scoped_acquire gil;
  {
    std::lock_guard lock(s.m);
    if (job->abandoned) return {};
    job->touched_streams = true;
  }
  PythonOutcome outcome;
  try {
    py::module_ sys = py::module_::import("sys");
    if (job->spec.lib_dir) {
      std::error_code ec;
      const std::string lib = job->spec.lib_dir->string();
      py::list path = sys.attr("path");
      if (std::filesystem::exists(*job->spec.lib_dir, ec) && !path.contains(py::str(lib))) path.insert(0, lib);
    }

    py::module_ io = py::module_::import("io");
    py::object out = io.attr("StringIO")(), err = io.attr("StringIO")();
    py::list argv = py::module_::import("json").attr("loads")(json::dumps(job->spec.argv));
    py::object replaced_out = py::getattr(sys, "stdout", py::none()), replaced_err = py::getattr(sys, "stderr", py::none()),
               replaced_argv = py::getattr(sys, "argv", py::none());
    if (s.streams_owner == 0) {
      s.saved_stdout = replaced_out;
      s.saved_stderr = replaced_err;
      s.saved_argv = replaced_argv;
    }
    sys.attr("stdout") = out;
    sys.attr("stderr") = err;
    sys.attr("argv") = argv;
    s.streams_owner = job->id;

    if (const int error = enter_dir(s, *job); error == kAbandoned) {
      outcome = {};
    } else if (error != 0) {
      py::object e = py::module_::import("builtins").attr("OSError")(error, std::strerror(error), job->spec.cwd.string());
      outcome = failure(utf8_of(py::str(py::type::handle_of(e).attr("__name__"))), utf8_of(py::str(e)));
    } else {
      outcome = run_code(*job, out, err);
    }
  } catch (py::error_already_set& e) {
    outcome = failure("", "");
    describe(e, outcome.type_name, outcome.message);
  } catch (const std::exception& e) {
    outcome = failure("RuntimeError", e.what());
  }
  try {
    leave_dir(s, job->id);
    restore_streams(s, job->id);
  } catch (py::error_already_set& e) {
    log::warning("Restoring the Python streams failed: {}", e.what());
  }
  return outcome;
}

void runner_main(State* s, uint64_t generation) {
  std::unique_lock lock(s->m);
  for (;;) {
    s->wake.wait(lock, [&] { return generation != s->generation || !s->queue.empty(); });
    if (generation != s->generation) return;
    std::shared_ptr<Job> job = std::move(s->queue.front());
    s->queue.pop_front();
    if (job->abandoned) continue;
    s->current = job;
    lock.unlock();
    PythonOutcome outcome = execute(*s, job);
    deliver(*s, job, std::move(outcome));
    lock.lock();
    // Abandoned while running: another runner has taken over the queue.
    if (generation != s->generation) return;
    s->current.reset();
  }
}

// m held. Throws std::system_error when no thread can be made.
void start_runner(State& s) {
  std::thread(runner_main, &s, s.generation).detach();
  s.runner_alive = true;
}

void submit(State& s, const std::shared_ptr<Job>& job) {
  std::lock_guard lock(s.m);
  job->id = s.next_id++;
  if (!s.runner_alive) start_runner(s);
  s.queue.push_back(job);
  s.wake.notify_all();
}

// The caller stopped waiting for `job`. Called on its loop: never waits for the GIL.
void abandon(State& s, const std::shared_ptr<Job>& job) {
  bool streams = false;
  {
    std::lock_guard lock(s.m);
    if (job->delivered) return;
    job->abandoned = true;
    if (s.current == job) {
      ++s.generation;
      s.current.reset();
      s.runner_alive = false;
      if (!s.queue.empty()) {
        try {
          start_runner(s);
        } catch (const std::exception& e) {
          log::error("No thread for the next Python run: {}", e.what());
        }
      }
    }
    if (s.cwd_owner == job->id) {
      if (::chdir(s.saved_cwd.c_str()) != 0)
        log::warning("Could not return to directory {}: {}", s.saved_cwd, std::strerror(errno));
      s.cwd_owner = 0;
    }
    streams = job->touched_streams;
  }
  if (!streams) return;
  // The streams need the GIL, which the abandoned code holds most of the time; a short-lived thread
  // waits for it so that the loop does not.
  try {
    std::thread([&s, id = job->id] {
      try {
        py::gil_scoped_acquire gil;
        restore_streams(s, id);
      } catch (const std::exception& e) {
        log::warning("Restoring the Python streams failed: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    // The next run puts them back instead.
    log::warning("Restoring the Python streams failed: {}", e.what());
  }
}

// Abandons the job if the waiting coroutine is destroyed without finishing (its loop shut down),
// so that the result is never posted to a loop that no longer exists.
struct AbandonUnlessDone {
  State& s;
  std::shared_ptr<Job> job;
  bool armed = true;
  ~AbandonUnlessDone() {
    if (armed) abandon(s, job);
  }
};

}  // namespace

PythonRuntime& PythonRuntime::instance() {
  static PythonRuntime* runtime = new PythonRuntime;
  return *runtime;
}

bool PythonRuntime::started() const { return state().started.load(); }

awaitable<PythonOutcome> PythonRuntime::run(PythonJob spec, Clock::duration timeout) {
  State& s = state();
  auto job = std::make_shared<Job>();
  job->spec = std::move(spec);
  job->loop = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(job->loop);
  job->waiter = w;
  const Clock::time_point now = Clock::now();
  w->wake.expires_at(timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout);
  submit(s, job);
  AbandonUnlessDone guard{s, job};

  bool cancelled = false;
  try {
    while (!w->done) {
      auto [ec] = co_await w->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      if (w->done) break;
      co_await throw_if_cancelled();
      if (!ec) break;  // the deadline
    }
  } catch (...) {
    if (!is_cancellation(std::current_exception())) throw;
    cancelled = true;
  }
  guard.armed = false;
  if (w->done && !cancelled) co_return std::move(w->outcome);
  abandon(s, job);
  if (cancelled) throw Cancelled();
  PythonOutcome timed_out;
  timed_out.status = PythonOutcome::Status::timed_out;
  co_return timed_out;
}

}  // namespace tavrel
