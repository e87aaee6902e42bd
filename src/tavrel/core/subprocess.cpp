#include "tavrel/core/subprocess.hpp"

#include <signal.h>

#include <array>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
// Boost.Process 1.81 misses two includes of its own.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>
#include <boost/process/v2.hpp>
// Header-only mode forgets the definitions of process_environment.
#include <boost/process/v2/impl/environment.ipp>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/task.hpp"

extern char** environ;

namespace tavrel {
namespace bp = boost::process::v2;

namespace {

// Runs in the child between fork and exec. The launcher hands its initialisers over as const
// references and silently skips a hook it cannot call on one, so the hook must be const.
struct OwnProcessGroup {
  bool enabled;
  template <class Launcher>
  boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*&) const {
    if (enabled) ::setpgid(0, 0);
    return {};
  }
};

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos && extra.count(std::string(entry.substr(0, eq)))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Everything the helper coroutines touch lives here, shared with them, so that no path out of
// run_process (error, timeout, cancellation) can leave them pointing into a dead frame.
struct Io {
  explicit Io(const Executor& ex) : out(ex), err(ex), in(ex) {}
  asio::readable_pipe out, err;
  asio::writable_pipe in;
  std::optional<bp::process> proc;
  std::string out_text, err_text;
};

awaitable<void> drain(std::shared_ptr<Io> io, bool error_stream) {
  auto& pipe = error_stream ? io->err : io->out;
  auto& sink = error_stream ? io->err_text : io->out_text;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    sink.append(buf, n);
    if (ec) co_return;
  }
}

awaitable<void> feed(std::shared_ptr<Io> io, std::string data) {
  co_await asio::async_write(io->in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  io->in.close(ec);
}

awaitable<int> wait_exit(std::shared_ptr<Io> io) { co_return co_await io->proc->async_wait(asio::use_awaitable); }

void kill_child(pid_t pid, bool group) {
  if (pid <= 0) return;
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name) {
  auto runnable = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  // Relative names and PATH entries count from the start directory, as everywhere else.
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path p = fs::absolute(std::filesystem::path(name));
    return runnable(p) ? std::optional(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::filesystem::path candidate = fs::absolute(std::filesystem::path(dir.empty() ? "." : dir)) / name;
    if (runnable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

awaitable<ProcessResult> run_process(std::vector<std::string> argv, ProcessOptions options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty command");
  co_await throw_if_cancelled();
  auto exe = find_executable(argv[0]);
  if (!exe) throw std::system_error(ENOENT, std::generic_category(), "No such file or directory: '" + argv[0] + "'");

  auto ex = co_await asio::this_coro::executor;
  auto io = std::make_shared<Io>(ex);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // Relative to where the program started, not to wherever a Python snippet has moved the process.
  const std::filesystem::path cwd = options.cwd.empty() ? fs::start_dir() : fs::absolute(options.cwd);
  std::vector<std::string> env = merged_environment(options.env);
  const OwnProcessGroup group{options.new_process_group};
  if (!options.capture) {
    io->proc.emplace(ex, *exe, args, bp::process_stdio{}, bp::process_start_dir{cwd}, bp::process_environment{env},
                     group);
  } else if (options.input) {
    io->proc.emplace(ex, *exe, args, bp::process_stdio{io->in, io->out, io->err}, bp::process_start_dir{cwd},
                     bp::process_environment{env}, group);
  } else {
    io->proc.emplace(ex, *exe, args, bp::process_stdio{nullptr, io->out, io->err}, bp::process_start_dir{cwd},
                     bp::process_environment{env}, group);
  }
  const pid_t pid = io->proc->id();

  Task<void> out_reader, err_reader, writer;
  if (options.capture) {
    out_reader = Task<void>::spawn(ex, drain(io, false));
    err_reader = Task<void>::spawn(ex, drain(io, true));
    if (options.input) writer = Task<void>::spawn(ex, feed(io, std::move(*options.input)));
  }
  auto waiter = Task<int>::spawn(ex, wait_exit(io));

  ProcessResult result;
  // The time limit covers the output too: a background child ("server &") can hold the pipes open
  // long after the shell itself has exited.
  const Clock::time_point deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  bool finished = false, cancelled = false;
  try {
    finished = co_await waiter.wait_until(deadline);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  // (No braced list here: g++ 12 miscompiles initializer_list temporaries in coroutines.)
  std::array<Task<void>*, 3> helpers{&out_reader, &err_reader, &writer};
  bool drained = true;
  if (finished) {
    for (Task<void>* t : helpers) {
      if (!t->valid()) continue;
      try {
        if (!co_await t->wait_until(deadline)) {
          drained = false;
          break;
        }
      } catch (const Cancelled&) {
        cancelled = true;
        drained = false;
        break;
      }
    }
  }
  if (!finished || !drained) {
    // Once reaped, the child's own pid may already belong to someone else; its group cannot.
    if (finished) {
      if (options.new_process_group) ::kill(-pid, SIGKILL);
    } else {
      kill_child(pid, options.new_process_group);
    }
    result.timed_out = !cancelled;
    // The kill is certain; clean-up below must be able to wait even though we were cancelled.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  }
  try {
    result.exit_code = co_await waiter.wait();
  } catch (const std::exception&) {
    boost::system::error_code ec;
    result.exit_code = io->proc->wait(ec);
  }
  if (!drained || !finished) {
    // Whatever still holds the pipes after the kill (a child that left the group) must not keep us
    // waiting.
    boost::system::error_code ec;
    io->out.close(ec);
    io->err.close(ec);
    io->in.close(ec);
  }
  for (Task<void>* t : helpers) {
    if (!t->valid()) continue;
    try {
      co_await t->wait();
    } catch (const std::exception&) {
    }
  }
  if (cancelled) throw Cancelled();
  if (const int native = io->proc->native_exit_code(); WIFSIGNALED(native)) result.exit_code = -WTERMSIG(native);
  result.out = std::move(io->out_text);
  result.err = std::move(io->err_text);
  co_return result;
}

ProcessResult run_process_sync(std::vector<std::string> argv, ProcessOptions options) {
  return run_sync(run_process(std::move(argv), std::move(options)));
}

}  // namespace tavrel
