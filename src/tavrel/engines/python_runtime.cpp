#include "tavrel/engines/python_runtime.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/engines/python_engine.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel {

namespace {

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
  PythonJob request;
  LoopLink loop;  // the one way back to the caller's loop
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
  // Set once the interpreter's module is loaded and started; never unloaded.
  const TavrelPyApi* engine = nullptr;
};

State& state() {
  static State* s = new State;
  return *s;
}

void deliver(State& s, const std::shared_ptr<Job>& job, PythonOutcome outcome) {
  std::lock_guard lock(s.m);
  // A caller that gave up may have left its loop already; nothing may be posted there then.
  if (job->abandoned) return;
  job->delivered = true;
  job->loop.post([waiter = job->waiter, outcome = std::move(outcome)]() mutable {
    if (auto w = waiter.lock()) {
      w->outcome = std::move(outcome);
      w->done = true;
      w->wake.cancel();
    }
  });
}

// What the module reports of one call, gathered on the runner thread.
struct Report {
  State* s = nullptr;
  Job* job = nullptr;
  PythonOutcome outcome;
};

void host_put(void* ctx, int field, const char* data, size_t size) {
  PythonOutcome& o = static_cast<Report*>(ctx)->outcome;
  std::string text = text::sanitize_utf8(std::string_view(data, size));
  switch (field) {
    case TAVREL_PY_OUT: o.out = std::move(text); break;
    case TAVREL_PY_ERR: o.err = std::move(text); break;
    case TAVREL_PY_TYPE_NAME: o.type_name = std::move(text); break;
    case TAVREL_PY_MESSAGE: o.message = std::move(text); break;
    default: break;
  }
}

void host_warn(void*, const char* message) { log::warning("{}", message); }

constexpr int kAbandoned = -1;

bool host_claim(void* ctx) {
  Report& r = *static_cast<Report*>(ctx);
  std::lock_guard lock(r.s->m);
  if (r.job->abandoned) return false;
  r.job->touched_streams = true;
  return true;
}

// Changes into the job's directory unless already there: 0, the errno of a failure, or kAbandoned
// when the caller has given up meanwhile (the code must not run then).
int host_enter_dir(void* ctx) {
  Report& r = *static_cast<Report*>(ctx);
  State& s = *r.s;
  const Job& job = *r.job;
  const std::string dir = job.request.cwd.string();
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

void host_leave_dir(void* ctx) {
  Report& r = *static_cast<Report*>(ctx);
  State& s = *r.s;
  std::lock_guard lock(s.m);
  if (s.cwd_owner != r.job->id) return;
  if (::chdir(s.saved_cwd.c_str()) != 0)
    log::warning("Could not return to directory {}: {}", s.saved_cwd, std::strerror(errno));
  s.cwd_owner = 0;
}

TavrelPyHost host_for(Report& r) {
  return TavrelPyHost{&r, host_put, host_warn, host_claim, host_enter_dir, host_leave_dir};
}

PythonOutcome failure(std::string type_name, std::string message) {
  PythonOutcome o;
  o.status = PythonOutcome::Status::failed;
  o.type_name = std::move(type_name);
  o.message = std::move(message);
  return o;
}

// Beside the program; the test and benchmark programs are built into the same directory.
std::string engine_path() {
  const std::string name = "libtavrel_python.so";
  const auto dir = fs::program_dir();
  return dir ? (*dir / name).string() : name;
}

// Maps libpython only now. RTLD_GLOBAL: extension modules (numpy's and the like) are not linked
// against libpython and find its symbols in the global scope.
void start_engine(State& s) {
  const std::string path = engine_path();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw std::runtime_error(fmt::format("Could not load the Python runtime: {}", why ? why : path));
  }
  auto entry = reinterpret_cast<TavrelPyApiFn>(::dlsym(handle, TAVREL_PYTHON_API_SYMBOL));
  if (!entry) {
    const char* why = ::dlerror();
    throw std::runtime_error(fmt::format("Could not load the Python runtime: {}", why ? why : path));
  }
  const TavrelPyApi* api = entry();
  Report r;
  const TavrelPyHost host = host_for(r);
  if (api->start(&host) != 0) throw std::runtime_error(r.outcome.message);
  s.engine = api;
  s.started = true;
}

PythonOutcome execute(State& s, const std::shared_ptr<Job>& job) {
  try {
    std::call_once(s.started_once, [&] { start_engine(s); });
  } catch (const std::exception& e) {
    return failure("RuntimeError", e.what());
  }

  const std::string script = job->request.script.string(), cwd = job->request.cwd.string(),
                    lib_dir = job->request.lib_dir ? job->request.lib_dir->string() : std::string(),
                    argv = json::dumps(job->request.argv);
  TavrelPyRun run{};
  run.id = job->id;
  if (job->request.code) {
    run.code = job->request.code->data();
    run.code_size = job->request.code->size();
  }
  run.script = script.c_str();
  run.filename = job->request.filename.c_str();
  run.argv_json = argv.c_str();
  run.cwd = cwd.c_str();
  run.lib_dir = job->request.lib_dir ? lib_dir.c_str() : nullptr;

  Report r{&s, job.get(), {}};
  const TavrelPyHost host = host_for(r);
  switch (s.engine->run(&run, &host)) {
    case TAVREL_PY_FINISHED:
      r.outcome.status = PythonOutcome::Status::finished;
      break;
    case TAVREL_PY_RAISED:
      r.outcome.status = PythonOutcome::Status::raised;
      break;
    case TAVREL_PY_FAILED:
      r.outcome.status = PythonOutcome::Status::failed;
      break;
    default:  // given up: nobody reads it
      return {};
  }
  // Output gathered before a late failure is no part of a failed run.
  if (r.outcome.status != PythonOutcome::Status::finished) {
    r.outcome.out.clear();
    r.outcome.err.clear();
  }
  return std::move(r.outcome);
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
  // Detached: a Python run may never return (its code loops, or waits forever), and nothing can
  // stop it from outside; an abandoned runner is simply replaced. It refers only to the state,
  // which lives to the end of the process, and to the jobs it holds.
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
  // waits for it so that the loop does not. Detached: the wait for the GIL may never end, like the
  // run that holds it; the thread touches only the process-wide state, which is never freed.
  try {
    std::thread([&s, id = job->id] {
      try {
        Report r;
        const TavrelPyHost host = host_for(r);
        s.engine->restore(id, &host);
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

awaitable<PythonOutcome> PythonRuntime::run(PythonJob request, Clock::duration timeout) {
  State& s = state();
  auto job = std::make_shared<Job>();
  job->request = std::move(request);
  const Executor ex = co_await asio::this_coro::executor;
  job->loop = LoopLink(ex);
  auto w = std::make_shared<Waiter>(ex);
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

// ---------------------------------------------------------------------------------------------
// Sandboxed runs: one child process per run.

namespace tavrel {

namespace {

// What one sandboxed run hands back of each stream; the tool shows 10,000 characters of it.
constexpr size_t kSandboxedStreamChars = 1000000;
// The job as the child reads it: the code and a few paths.
constexpr size_t kMaxJobBytes = size_t{256} << 20;

std::string_view status_name(PythonOutcome::Status s) {
  switch (s) {
    case PythonOutcome::Status::finished: return "finished";
    case PythonOutcome::Status::raised: return "raised";
    case PythonOutcome::Status::failed: return "failed";
    case PythonOutcome::Status::timed_out: return "timed_out";
  }
  return "failed";
}

std::optional<PythonOutcome::Status> status_of(std::string_view name) {
  for (auto s : {PythonOutcome::Status::finished, PythonOutcome::Status::raised, PythonOutcome::Status::failed,
                 PythonOutcome::Status::timed_out})
    if (status_name(s) == name) return s;
  return std::nullopt;
}

// Beside the program, as the interpreter module is.
std::filesystem::path sandbox_runner() {
  const auto dir = fs::program_dir();
  return dir ? *dir / "tavrel-core" : std::filesystem::path("tavrel-core");
}

void keep_at_most(std::string& text, uint64_t& dropped) {
  const size_t n = text::length(text);
  if (n <= kSandboxedStreamChars) return;
  dropped += n - kSandboxedStreamChars;
  text = text::prefix(text, kSandboxedStreamChars);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void python_sandbox_main() {
  // The outcome leaves on a descriptor of its own; what the code or a library writes to the
  // process's standard output goes to standard error instead, and standard input is empty.
  const int result_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  std::string input;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<size_t>(n));
    if (input.size() > kMaxJobBytes) ::_exit(3);
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }

  PythonOutcome outcome;
  try {
    const json::Json j = json::parse(input);
    auto job = std::make_shared<Job>();
    job->id = 1;
    if (j.contains("code")) job->request.code = j["code"].get<std::string>();
    job->request.script = j.value("script", std::string());
    job->request.filename = j.value("filename", std::string("<string>"));
    job->request.argv = j.value("argv", json::Json::array());
    job->request.cwd = j.value("cwd", std::string());
    if (j.contains("lib_dir")) job->request.lib_dir = j["lib_dir"].get<std::string>();
    outcome = execute(state(), job);
  } catch (const std::exception& e) {
    outcome = failure("RuntimeError", e.what());
  }
  keep_at_most(outcome.out, outcome.dropped_chars);
  keep_at_most(outcome.err, outcome.dropped_chars);
  json::Json r = json::Json::object();
  r["status"] = std::string(status_name(outcome.status));
  r["out"] = outcome.out;
  r["err"] = outcome.err;
  r["type_name"] = outcome.type_name;
  r["message"] = outcome.message;
  r["dropped_chars"] = outcome.dropped_chars;
  json::DumpOptions opt;
  opt.ensure_ascii = false;
  write_all(result_fd, json::dumps(r, opt));
  // Threads the code left behind end with the process; nothing else needs tearing down.
  ::_exit(0);
}

awaitable<PythonOutcome> run_python_sandboxed(PythonJob job, Clock::duration timeout,
                                              std::shared_ptr<const sandbox::Prepared> sandbox) {
  json::Json j = json::Json::object();
  if (job.code) j["code"] = *job.code;
  j["script"] = job.script.string();
  j["filename"] = job.filename;
  j["argv"] = job.argv;
  j["cwd"] = job.cwd.string();
  if (job.lib_dir) j["lib_dir"] = job.lib_dir->string();
  json::DumpOptions opt;
  opt.ensure_ascii = false;

  ProcessOptions options;
  options.input = json::dumps(j, opt);
  options.timeout = timeout;
  options.new_session = true;  // a time-out kills whatever the code started too
  options.sandbox = std::move(sandbox);
  // The outcome: two streams of at most 1 MiB characters each, escaped.
  options.out_limit = CaptureLimit{size_t{64} << 20, 0};
  options.err_limit = CaptureLimit{size_t{64} << 10, size_t{64} << 10};
  ProcessResult run;
  std::optional<std::string> start_error;
  // (No braced list in a coroutine: g++ 12 miscompiles it.)
  std::vector<std::string> argv;
  argv.push_back(sandbox_runner().string());
  argv.push_back("python-sandbox");
  try {
    run = co_await run_process(std::move(argv), std::move(options));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    start_error = e.what();
  }
  if (start_error) co_return failure("RuntimeError", "the sandboxed Python process could not be started: " + *start_error);
  // The CPU limit is the time limit too: SIGXCPU, then SIGKILL from the hard limit.
  if (run.timed_out || run.exit_code == -SIGXCPU) {
    PythonOutcome timed_out;
    timed_out.status = PythonOutcome::Status::timed_out;
    co_return timed_out;
  }
  try {
    const json::Json r = json::parse(run.out);
    PythonOutcome o;
    const auto status = status_of(r.at("status").get<std::string>());
    if (!status) throw std::runtime_error("unknown status");
    o.status = *status;
    o.out = text::sanitize_utf8(r.value("out", std::string()));
    o.err = text::sanitize_utf8(r.value("err", std::string()));
    o.type_name = r.value("type_name", std::string());
    o.message = r.value("message", std::string());
    o.dropped_chars = r.value("dropped_chars", uint64_t{0});
    co_return o;
  } catch (const std::exception&) {
  }
  const std::string err = text::strip(text::sanitize_utf8(run.err));
  log::warning("Sandboxed Python ended without an outcome (exit code {}){}{}", run.exit_code, err.empty() ? "" : ": ",
               err);
  const std::string how = run.exit_code < 0 ? fmt::format("killed by signal {}", -run.exit_code)
                                            : fmt::format("exit code {}", run.exit_code);
  co_return failure("RuntimeError", "the sandboxed Python process ended without a result (" + how + ")");
}

}  // namespace tavrel
