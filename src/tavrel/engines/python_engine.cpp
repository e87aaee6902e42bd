// Python.h first: it sets feature macros the C library headers must see.
#include <pybind11/embed.h>

#include "tavrel/engines/python_engine.hpp"

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {
namespace py = pybind11;

// Run once in the fresh interpreter.
constexpr const char* kStartupCode = R"py(
import os
import signal  # loaded now, while start() can undo what loading it does to SIGINT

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

// Guarded by the GIL. The run whose buffers and argv are in place, and what they replaced. Never
// destroyed: threads that outlive everything else may still come back to it at process exit.
struct Streams {
  uint64_t owner = 0;
  py::object saved_stdout, saved_stderr, saved_argv;
};

Streams& streams() {
  static Streams* s = new Streams;
  return *s;
}

void put(const TavrelPyHost* host, int field, const std::string& text) {
  host->put(host->ctx, field, text.data(), text.size());
}

// Text that leaves Python: lone surrogates survive as such, for the program to replace.
std::string raw_of(py::handle str) {
  py::bytes raw = py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
  if (!raw) {
    PyErr_Clear();
    return "";
  }
  return std::string(raw);
}

// "ZeroDivisionError" and "division by zero", as Python prints them.
void describe(py::error_already_set& e, const TavrelPyHost* host) {
  put(host, TAVREL_PY_TYPE_NAME, raw_of(py::str(e.type().attr("__name__"))));
  std::string message;
  try {
    message = raw_of(py::str(e.value()));
  } catch (py::error_already_set&) {
    message = "<exception str() failed>";
  }
  put(host, TAVREL_PY_MESSAGE, message);
}

int failure(const TavrelPyHost* host, const std::string& type_name, const std::string& message) {
  put(host, TAVREL_PY_TYPE_NAME, type_name);
  put(host, TAVREL_PY_MESSAGE, message);
  return TAVREL_PY_FAILED;
}

void start_interpreter() {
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
  // No "" on sys.path: a file in the working directory must not shadow a library module.
  py::initialize_interpreter(&config, 0, nullptr, false);
}

int start(const TavrelPyHost* host) {
  try {
    // Loading the signal module puts the interpreter's own SIGINT handler in place of a default
    // one, even with install_signal_handlers off: Ctrl+C would then only raise KeyboardInterrupt in
    // a Python main thread that never runs. The module is loaded once, during start-up, and the
    // program's disposition put back after it.
    struct sigaction sigint {};
    ::sigaction(SIGINT, nullptr, &sigint);
    start_interpreter();
    try {
      py::exec(kStartupCode, py::dict());
    } catch (py::error_already_set& e) {
      host->warn(host->ctx, (std::string("Python start-up code failed: ") + e.what()).c_str());
    }
    ::sigaction(SIGINT, &sigint, nullptr);
    // Runs take the GIL on their own threads.
    PyEval_SaveThread();
    return 0;
  } catch (const std::exception& e) {
    put(host, TAVREL_PY_MESSAGE, e.what());
  } catch (...) {
    put(host, TAVREL_PY_MESSAGE, "Python could not be started");
  }
  return -1;
}

// GIL held. The replaced objects are kept alive until the state is consistent: freeing one can run
// Python code and so let another thread take the GIL half-way.
void restore_streams(uint64_t id) {
  Streams& s = streams();
  py::module_ sys = py::module_::import("sys");
  if (s.owner != id) return;
  // (The code may have deleted them.)
  py::object out = py::getattr(sys, "stdout", py::none()), err = py::getattr(sys, "stderr", py::none()),
             argv = py::getattr(sys, "argv", py::none());
  sys.attr("stdout") = s.saved_stdout;
  sys.attr("stderr") = s.saved_stderr;
  sys.attr("argv") = s.saved_argv;
  py::object saved_out = std::move(s.saved_stdout), saved_err = std::move(s.saved_stderr),
             saved_argv = std::move(s.saved_argv);
  s.owner = 0;
}

// The body of one run, GIL held, redirections in place.
int run_code(const TavrelPyRun& job, py::object out, py::object err, const TavrelPyHost* host) {
  py::module_ builtins = py::module_::import("builtins");
  py::object source;
  if (job.code) {
    source = py::str(job.code, job.code_size);
  } else {
    try {
      py::object file = builtins.attr("open")(job.script, "r", py::arg("encoding") = "utf-8");
      try {
        source = file.attr("read")();
      } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
      }
      file.attr("close")();
    } catch (py::error_already_set& e) {
      describe(e, host);
      return TAVREL_PY_FAILED;
    }
  }

  py::dict globals;
  globals["__builtins__"] = builtins;
  globals["__name__"] = "__main__";
  globals["__file__"] = job.filename;
  try {
    py::object code = builtins.attr("compile")(source, job.filename, "exec", py::arg("dont_inherit") = true);
    builtins.attr("exec")(code, globals);
  } catch (py::error_already_set& e) {
    describe(e, host);
    return TAVREL_PY_RAISED;
  }
  put(host, TAVREL_PY_OUT, raw_of(out.attr("getvalue")()));
  put(host, TAVREL_PY_ERR, raw_of(err.attr("getvalue")()));
  return TAVREL_PY_FINISHED;
}

int run(const TavrelPyRun* job, const TavrelPyHost* host) {
  try {
    py::gil_scoped_acquire gil;
    if (!host->claim(host->ctx)) return TAVREL_PY_ABANDONED;
    Streams& s = streams();
    int status = TAVREL_PY_FINISHED;
    try {
      py::module_ sys = py::module_::import("sys");
      if (job->lib_dir) {
        std::error_code ec;
        py::list path = sys.attr("path");
        if (std::filesystem::exists(job->lib_dir, ec) && !path.contains(py::str(job->lib_dir))) path.insert(0, job->lib_dir);
      }

      py::module_ io = py::module_::import("io");
      py::object out = io.attr("StringIO")(), err = io.attr("StringIO")();
      py::list argv = py::module_::import("json").attr("loads")(job->argv_json);
      py::object replaced_out = py::getattr(sys, "stdout", py::none()),
                 replaced_err = py::getattr(sys, "stderr", py::none()), replaced_argv = py::getattr(sys, "argv", py::none());
      if (s.owner == 0) {
        s.saved_stdout = replaced_out;
        s.saved_stderr = replaced_err;
        s.saved_argv = replaced_argv;
      }
      sys.attr("stdout") = out;
      sys.attr("stderr") = err;
      sys.attr("argv") = argv;
      s.owner = job->id;

      if (const int error = host->enter_dir(host->ctx); error < 0) {
        status = TAVREL_PY_ABANDONED;
      } else if (error != 0) {
        py::object e = py::module_::import("builtins").attr("OSError")(error, std::strerror(error), job->cwd);
        status = failure(host, raw_of(py::str(py::type::handle_of(e).attr("__name__"))), raw_of(py::str(e)));
      } else {
        status = run_code(*job, out, err, host);
      }
    } catch (py::error_already_set& e) {
      describe(e, host);
      status = TAVREL_PY_FAILED;
    } catch (const std::exception& e) {
      status = failure(host, "RuntimeError", e.what());
    }
    try {
      host->leave_dir(host->ctx);
      restore_streams(job->id);
    } catch (py::error_already_set& e) {
      host->warn(host->ctx, (std::string("Restoring the Python streams failed: ") + e.what()).c_str());
    }
    return status;
  } catch (const std::exception& e) {
    return failure(host, "RuntimeError", e.what());
  } catch (...) {
    return failure(host, "RuntimeError", "unknown error in the Python runtime");
  }
}

void restore(uint64_t id, const TavrelPyHost* host) {
  try {
    py::gil_scoped_acquire gil;
    restore_streams(id);
  } catch (const std::exception& e) {
    host->warn(host->ctx, (std::string("Restoring the Python streams failed: ") + e.what()).c_str());
  } catch (...) {
    host->warn(host->ctx, "Restoring the Python streams failed");
  }
}

constexpr TavrelPyApi kApi{start, run, restore};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrelPyApi* tavrel_python_api() { return &kApi; }
