#include "tavrel/core/subprocess.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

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
#include "tavrel/core/sandbox.hpp"
#include "tavrel/core/task.hpp"

extern char** environ;

namespace tavrel {
namespace bp = boost::process::v2;

namespace {

// Runs in the child between fork and exec. The launcher hands its initialisers over as const
// references and silently skips a hook it cannot call on one, so the hook must be const.
struct OwnGroup {
  bool group;
  bool session;
  bool die_with_parent;
  const std::vector<std::pair<int, int>>* extra_fds;
  const sandbox::Prepared* sandbox;

  // Before the fork: the launcher closes every descriptor it was not told to keep.
  template <class Launcher>
  boost::system::error_code on_setup(Launcher& launcher, const std::filesystem::path&, const char* const*&) const {
    for (const auto& [ours, theirs] : *extra_fds) launcher.fd_whitelist.push_back(theirs);
    return {};
  }

  template <class Launcher>
  boost::system::error_code on_exec_setup(Launcher&, const std::filesystem::path&, const char* const*&) const {
    if (session) {
      ::setsid();
    } else if (group) {
      ::setpgid(0, 0);
    }
    if (die_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Moved out of the way first: one of our descriptors may sit on another's target number.
    int moved[8];
    const size_t n = std::min(extra_fds->size(), std::size(moved));
    for (size_t i = 0; i < n; ++i) moved[i] = ::fcntl((*extra_fds)[i].first, F_DUPFD, 64);
    for (size_t i = 0; i < n; ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], (*extra_fds)[i].second) < 0)
        return boost::system::error_code(errno, boost::system::system_category());
      ::close(moved[i]);
    }
    // Last, so that nothing above runs under the limits or the filter. The launcher reports errno
    // to the parent, which then throws: a child the sandbox could not confine never runs.
    if (sandbox) {
      if (const int err = sandbox->apply_in_child(); err != 0) {
        errno = err;
        return boost::system::error_code(err, boost::system::system_category());
      }
    }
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

// One row of /proc/<pid>/stat: what a kill needs to find a child's descendants.
struct ProcRow {
  pid_t pid, ppid, pgrp, session;
};

std::vector<ProcRow> process_table() {
  std::vector<ProcRow> rows;
  DIR* dir = ::opendir("/proc");
  if (!dir) return rows;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    ProcRow row{};
    char state = 0;
    int pid = 0, ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(buf, "%d", &pid) != 1) continue;
    if (std::sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) continue;
    row.pid = pid;
    row.ppid = ppid;
    row.pgrp = pgrp;
    row.session = session;
    rows.push_back(row);
  }
  ::closedir(dir);
  return rows;
}

// The processes a kill of `root` must reach: its group (and session, when it has one of its own),
// and every descendant of those by parent link, wherever it moved.
std::vector<pid_t> tree_of(pid_t root, bool include_root, bool session) {
  const auto rows = process_table();
  const pid_t self = ::getpid();
  std::set<pid_t> found;
  if (include_root) found.insert(root);
  for (const ProcRow& r : rows)
    if (r.pgrp == root || (session && r.session == root)) found.insert(r.pid);
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcRow& r : rows)
      if (found.count(r.ppid) && found.insert(r.pid).second) grew = true;
  }
  found.erase(self);
  found.erase(0);
  found.erase(1);
  return {found.begin(), found.end()};
}

// Stops everything first (a stopped process cannot fork), looks again until nothing new turns
// up, then kills what it found.
void kill_tree(pid_t root, bool root_alive, bool group, bool session) {
  if (root <= 0) return;
  std::set<pid_t> stopped;
  for (int pass = 0; pass < 5; ++pass) {
    const auto now = tree_of(root, root_alive, group || session);
    bool fresh = false;
    for (pid_t p : now)
      if (stopped.insert(p).second) {
        fresh = true;
        ::kill(p, SIGSTOP);
      }
    if (group || session) ::kill(-root, SIGSTOP);
    if (!fresh) break;
  }
  if (group || session) ::kill(-root, SIGKILL);
  for (pid_t p : stopped) ::kill(p, SIGKILL);
}

// Continuation bytes of UTF-8 (10xxxxxx) never start a character.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

uint64_t count_chars(std::string_view bytes) {
  uint64_t n = 0;
  for (char c : bytes) n += continuation(c) ? 0 : 1;
  return n;
}

constexpr size_t kReadPiece = 65536;

}  // namespace

// ---------------------------------------------------------------------------------------------
// OutputCapture

void OutputCapture::drop(std::string_view bytes) {
  dropped_.bytes += bytes.size();
  dropped_.chars += count_chars(bytes);
}

void OutputCapture::append(std::string_view data) {
  if (head_.size() < limit_.head) {
    const size_t n = std::min(data.size(), limit_.head - head_.size());
    head_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (data.empty()) return;
  if (limit_.tail == 0) {
    drop(data);
    return;
  }
  tail_.append(data);
  // Trimmed in batches so that a stream of small pieces is not copied once per piece.
  if (tail_.size() >= 2 * limit_.tail) {
    const size_t excess = tail_.size() - limit_.tail;
    drop(std::string_view(tail_).substr(0, excess));
    tail_.erase(0, excess);
  }
}

OutputCapture::Result OutputCapture::finish() && {
  if (tail_.size() > limit_.tail) {
    const size_t excess = tail_.size() - limit_.tail;
    drop(std::string_view(tail_).substr(0, excess));
    tail_.erase(0, excess);
  }
  if (dropped_.bytes > 0) {
    // A character cut at the end of the head: its lead byte is the last non-continuation byte, and
    // it is complete only when all its continuation bytes follow it.
    size_t lead = head_.size();
    while (lead > 0 && continuation(head_[lead - 1]) && head_.size() - lead < 3) --lead;
    if (lead > 0) {
      const auto first = static_cast<unsigned char>(head_[lead - 1]);
      const size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
      const size_t have = head_.size() - (lead - 1);
      if (first >= 0xC0 && have < want) {
        drop(std::string_view(head_).substr(lead - 1));
        head_.resize(lead - 1);
      }
    }
    // The tail starts at the next character; a cut-off rest belongs to a dropped character.
    size_t skip = 0;
    while (skip < tail_.size() && skip < 3 && continuation(tail_[skip])) ++skip;
    if (skip > 0) {
      dropped_.bytes += skip;
      tail_.erase(0, skip);
    }
  }
  Result r;
  r.text = std::move(head_);
  r.text += tail_;
  r.dropped = dropped_;
  return r;
}

// ---------------------------------------------------------------------------------------------
// ChildProcess

struct ChildProcess::State {
  explicit State(const Executor& ex) : out(ex), err(ex), in(ex) {}
  asio::readable_pipe out, err;
  asio::writable_pipe in;
  std::optional<bp::process> proc;
  pid_t pid = -1;
  bool group = false;
  bool session = false;
  bool reaped = false;
  std::array<bool, 2> at_end{false, false};
  bool reaping = false;  // the exit wait, started by the first wait
  std::optional<int> exit_code;
  Notifier exited;

  asio::readable_pipe& pipe(Stream s) { return s == Stream::out ? out : err; }

  void close_pipes() {
    boost::system::error_code ec;
    out.close(ec);
    err.close(ec);
    in.close(ec);
  }

  void kill() {
    if (!reaped) kill_tree(pid, true, group, session);
    close_pipes();
  }

  void kill_leftovers() {
    // Once reaped, the child's own pid may already belong to someone else; its group cannot while
    // anything is left in it.
    if (reaped && (group || session)) kill_tree(pid, false, group, session);
    close_pipes();
  }
};

namespace {

using State = ChildProcess::State;

awaitable<bool> read_some_of(std::shared_ptr<State> s, ChildProcess::Stream stream, std::string* into) {
  const size_t i = stream == ChildProcess::Stream::out ? 0 : 1;
  if (s->at_end[i]) co_return false;
  co_await throw_if_cancelled();
  auto& pipe = s->pipe(stream);
  if (!pipe.is_open()) {
    s->at_end[i] = true;
    co_return false;
  }
  const size_t before = into->size();
  into->resize(before + kReadPiece);
  auto [ec, n] = co_await pipe.async_read_some(asio::buffer(into->data() + before, kReadPiece),
                                               asio::as_tuple(asio::use_awaitable));
  into->resize(before + n);
  // Aborted with the pipe still open: the reader was cancelled, the stream has not ended.
  if (ec == asio::error::operation_aborted && pipe.is_open()) throw Cancelled();
  if (ec) s->at_end[i] = true;
  co_return n > 0 || !ec;
}

awaitable<OutputCapture::Result> read_all_of(std::shared_ptr<State> s, ChildProcess::Stream stream,
                                             CaptureLimit limit) {
  OutputCapture capture(limit);
  std::string piece;
  piece.reserve(kReadPiece);
  for (;;) {
    piece.clear();
    const bool more = co_await read_some_of(s, stream, &piece);
    capture.append(piece);
    if (!more) break;
  }
  co_return std::move(capture).finish();
}

awaitable<void> write_input_of(std::shared_ptr<State> s, std::string data) {
  co_await asio::async_write(s->in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  s->in.close(ec);
}

// A plain completion handler rather than a task: it needs no owner, ends once the child has exited
// (dropping a ChildProcess kills it first) and holds nothing but the child's own state.
void start_reaping(const std::shared_ptr<State>& s) {
  if (s->reaping) return;
  s->reaping = true;
  s->proc->async_wait([s](boost::system::error_code ec, int code) {
    if (ec) {
      boost::system::error_code ignored;
      code = s->proc->wait(ignored);
    }
    s->reaped = true;
    if (const int native = s->proc->native_exit_code(); WIFSIGNALED(native)) code = -WTERMSIG(native);
    s->exit_code = code;
    s->exited.notify_all();
  });
}

awaitable<std::optional<int>> wait_until_of(std::shared_ptr<State> s, Clock::time_point deadline) {
  start_reaping(s);
  bool cancelled = false;
  try {
    while (!s->exit_code) {
      if (!co_await s->exited.wait_until(deadline)) break;
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The waiter was cancelled, not the reaper: kill, then reap before passing it on.
    s->kill();
    co_await reset_cancellation();
    while (!s->exit_code) co_await s->exited.wait();
    throw Cancelled();
  }
  co_return s->exit_code;
}

}  // namespace

ChildProcess ChildProcess::start(const Executor& ex, const std::vector<std::string>& argv,
                                 const ProcessOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty command");
  // A path is started as it is, so that a failure carries the system's own reason (not
  // executable, not found); a bare name is searched in PATH.
  std::optional<std::filesystem::path> exe;
  if (argv[0].find('/') != std::string::npos) {
    exe = argv[0];
  } else {
    exe = find_executable(argv[0]);
  }
  if (!exe) throw std::system_error(ENOENT, std::generic_category(), "No such file or directory: '" + argv[0] + "'");
  auto s = std::make_shared<State>(ex);
  s->session = options.new_session;
  s->group = options.new_process_group || options.new_session;
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  // Relative to where the program started, not to wherever a Python snippet has moved the process.
  const std::filesystem::path cwd = options.cwd.empty() ? fs::start_dir() : fs::absolute(options.cwd);
  std::map<std::string, std::string> extra_env = options.env;
  if (options.sandbox)
    for (const auto& [k, v] : options.sandbox->env()) extra_env[k] = v;
  std::vector<std::string> env = merged_environment(extra_env);
  const OwnGroup hook{options.new_process_group, options.new_session, options.die_with_parent, &options.extra_fds,
                      options.sandbox.get()};
  try {
    if (!options.capture) {
      s->proc.emplace(ex, *exe, args, bp::process_stdio{}, bp::process_start_dir{cwd}, bp::process_environment{env},
                      hook);
    } else if (options.input) {
      s->proc.emplace(ex, *exe, args, bp::process_stdio{s->in, s->out, s->err}, bp::process_start_dir{cwd},
                      bp::process_environment{env}, hook);
    } else {
      s->proc.emplace(ex, *exe, args, bp::process_stdio{nullptr, s->out, s->err}, bp::process_start_dir{cwd},
                      bp::process_environment{env}, hook);
    }
  } catch (const boost::system::system_error& e) {
    const int value = e.code().value();
    throw std::system_error(value, std::generic_category(), std::generic_category().message(value));
  }
  s->pid = s->proc->id();
  return ChildProcess(std::move(s));
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) state_->kill();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() {
  if (!state_) return;
  // An exit wait under way ends on its own now that the child is dead; it holds the state.
  state_->kill();
}

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

awaitable<bool> ChildProcess::read_some(Stream stream, std::string& into) { return read_some_of(state_, stream, &into); }

awaitable<OutputCapture::Result> ChildProcess::read_all(Stream stream, CaptureLimit limit) {
  return read_all_of(state_, stream, limit);
}

awaitable<void> ChildProcess::write_input(std::string data) { return write_input_of(state_, std::move(data)); }

awaitable<std::optional<int>> ChildProcess::wait_until(Clock::time_point deadline) {
  return wait_until_of(state_, deadline);
}

awaitable<int> ChildProcess::wait() {
  auto code = co_await wait_until_of(state_, Clock::time_point::max());
  co_return *code;
}

void ChildProcess::kill() {
  if (state_) state_->kill();
}

void ChildProcess::kill_leftovers() {
  if (state_) state_->kill_leftovers();
}

namespace {
}  // namespace

namespace {

// The children of every thread of `pid` (a child belongs to the thread that forked it). False when
// the kernel keeps no such lists (built without them) and nothing can be said from here.
bool children_of(pid_t pid, std::vector<pid_t>& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (!dir) return errno == ENOENT;  // gone: no children any more
  bool listed = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    char file[64];
    std::snprintf(file, sizeof file, "%s/children", entry->d_name);
    const int fd = ::openat(::dirfd(dir), file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A thread that has just ended has no list; one that is there without one means no lists.
      char task[80];
      std::snprintf(task, sizeof task, "/proc/%d/task/%s", static_cast<int>(pid), entry->d_name);
      if (errno != ENOENT || ::access(task, F_OK) == 0) listed = false;
      continue;
    }
    // "123 456 ": a few bytes a child; a thread with more children than fit is read in pieces.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const char* p = text.c_str();
    for (char* end = nullptr;; p = end) {
      const long child = std::strtol(p, &end, 10);
      if (end == p) break;
      if (child > 0) out.push_back(static_cast<pid_t>(child));
    }
  }
  ::closedir(dir);
  return listed;
}

}  // namespace

Descendants list_descendants(std::size_t limit) {
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  bool lists = children_of(self, found);
  // Breadth first over the tree, each pid once (a pid under two parents was reused between two
  // reads), until the limit is passed: one more than it tells that the list is cut short.
  std::vector<pid_t> order;
  std::set<pid_t> seen{self};
  for (std::size_t i = 0; lists && i < found.size() && order.size() <= limit; ++i) {
    if (!seen.insert(found[i]).second) continue;
    order.push_back(found[i]);
    lists = children_of(found[i], found);
  }
  if (!lists) order = tree_of(self, true, false);
  Descendants result;
  result.complete = order.size() <= limit;
  if (!result.complete) order.resize(limit);
  result.pids = std::move(order);
  return result;
}

void kill_descendants() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> groups;
  // Walked from ourselves (the walk leaves us out of what it returns).
  for (pid_t p : tree_of(self, true, false)) {
    const pid_t g = ::getpgid(p);
    if (g > 1 && g != own_group) groups.insert(g);
  }
  kill_tree(self, true, false, false);
  // Members of a child's group that have already lost their parent are found by the group only.
  for (pid_t g : groups) ::kill(-g, SIGKILL);
}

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
  co_await throw_if_cancelled();
  auto ex = co_await asio::this_coro::executor;
  ChildProcess child = ChildProcess::start(ex, argv, options);

  Task<OutputCapture::Result> out_reader, err_reader;
  Task<void> writer;
  if (options.capture) {
    out_reader = Task<OutputCapture::Result>::spawn(ex, child.read_all(ChildProcess::Stream::out, options.out_limit));
    err_reader = Task<OutputCapture::Result>::spawn(ex, child.read_all(ChildProcess::Stream::err, options.err_limit));
    if (options.input) writer = Task<void>::spawn(ex, child.write_input(std::move(*options.input)));
  }

  ProcessResult result;
  // The time limit covers the output too: a background child ("server &") can hold the pipes open
  // long after the shell itself has exited.
  const Clock::time_point deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
  std::optional<int> code;
  bool cancelled = false;
  try {
    code = co_await child.wait_until(deadline);  // a cancel kills and reaps before it throws
  } catch (const Cancelled&) {
    cancelled = true;
  }
  const bool finished = code.has_value();
  bool drained = true;
  if (finished) {
    // (No braced list here: g++ 12 miscompiles initializer_list temporaries in coroutines.)
    std::array<bool, 3> done{!out_reader.valid(), !err_reader.valid(), !writer.valid()};
    try {
      if (!done[0]) done[0] = co_await out_reader.wait_until(deadline);
      if (done[0] && !done[1]) done[1] = co_await err_reader.wait_until(deadline);
      if (done[0] && done[1] && !done[2]) done[2] = co_await writer.wait_until(deadline);
    } catch (const Cancelled&) {
      cancelled = true;
    }
    drained = done[0] && done[1] && done[2];
  }
  if (!finished || !drained) {
    if (finished) {
      child.kill_leftovers();
    } else {
      child.kill();
    }
    result.timed_out = !cancelled;
    // The kill is certain; clean-up below must be able to wait even though we were cancelled.
    if (cancelled) co_await reset_cancellation();
  }
  if (!finished && !cancelled) code = co_await child.wait();
  // Whatever still holds the pipes after the kill (a child that escaped every group) must not keep
  // us waiting: kill() and kill_leftovers() closed them, so the readers end with what they have.
  if (writer.valid()) {
    try {
      co_await writer.wait();
    } catch (const std::exception&) {
    }
  }
  if (out_reader.valid()) {
    try {
      auto out = co_await out_reader.wait();
      result.out = std::move(out.text);
      result.out_dropped = out.dropped;
    } catch (const std::exception&) {
    }
  }
  if (err_reader.valid()) {
    try {
      auto err = co_await err_reader.wait();
      result.err = std::move(err.text);
      result.err_dropped = err.dropped;
    } catch (const std::exception&) {
    }
  }
  if (cancelled) throw Cancelled();
  result.exit_code = code.value_or(-1);
  co_return result;
}

ProcessResult run_process_sync(std::vector<std::string> argv, ProcessOptions options) {
  return run_sync(run_process(std::move(argv), std::move(options)));
}

}  // namespace tavrel
