#include "tavrel/core/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::sandbox {
namespace stdfs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Landlock, declared here: the C library headers of older systems know only the first ABIs.

constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kAbi1Fs = (1ULL << 13) - 1;  // EXECUTE .. MAKE_SYM
constexpr uint64_t kRefer = 1ULL << 13;         // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;      // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;      // ABI 5
constexpr uint64_t kResolveUnix = 1ULL << 16;   // probed (Support::landlock_unix)
constexpr uint64_t kNetBindTcp = 1ULL << 0;     // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeSignal = 1ULL << 1;  // ABI 6

constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeBlock = 1ULL << 11;

constexpr uint64_t kRead = kExecute | kReadFile | kReadDir;
// Device nodes are never made, not even in the workspace: root could make one for the disk there and
// read every file through it.
constexpr uint64_t kNoDeviceNodes = ~(kMakeChar | kMakeBlock);
// The rights a rule on a file (not a directory) may carry.
constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
constexpr uint64_t kDevice = kReadFile | kWriteFile | kTruncate | kIoctlDev;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

long landlock_create_ruleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return ::syscall(__NR_landlock_create_ruleset, attr, size, flags);
}

// ---------------------------------------------------------------------------------------------
// seccomp

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr uint32_t kRetErrno = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

// What a sandboxed command never needs: other processes' memory, mounts, the kernel's own
// machinery and the ways to reach files by something other than their path.
const std::vector<int>& refused_calls() {
  static const std::vector<int> calls = {
    __NR_ptrace, __NR_process_vm_readv, __NR_process_vm_writev,
    __NR_mount, __NR_umount2, __NR_pivot_root,
#ifdef __NR_move_mount
    __NR_move_mount, __NR_open_tree, __NR_fsopen, __NR_fsconfig, __NR_fsmount, __NR_fspick,
#endif
#ifdef __NR_mount_setattr
    __NR_mount_setattr,
#endif
    __NR_kexec_load,
#ifdef __NR_kexec_file_load
    __NR_kexec_file_load,
#endif
    __NR_bpf, __NR_perf_event_open,
    __NR_keyctl, __NR_add_key, __NR_request_key,
    __NR_userfaultfd,
    __NR_init_module, __NR_finit_module, __NR_delete_module,
#ifdef __NR_iopl
    __NR_iopl, __NR_ioperm,
#endif
    __NR_reboot, __NR_swapon, __NR_swapoff,
    __NR_open_by_handle_at,
  };
  return calls;
}

sock_filter stmt(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return BPF_JUMP(code, k, jt, jf); }

constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr uint32_t kArg0Offset = offsetof(seccomp_data, args);  // low word first (little-endian)

std::vector<sock_filter> build_filter(Mode mode) {
  std::vector<sock_filter> f;
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArchOffset));
  // Another architecture's calls (32-bit ones through int 0x80) would go round the numbers below.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kNrOffset));
#if defined(__x86_64__)
  // The x32 numbers are the same calls with a high bit set.
  f.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1));
  f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
#endif
  for (int nr : refused_calls()) {
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
    f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
  }
  // personality(): asking (0xffffffff) and the plain Linux one are fine; changes are not.
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_personality, 0, 5));
  f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Offset));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffU, 2, 0));
  f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
  f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (mode == Mode::strict) {
    // No network: sockets of any family but AF_UNIX, and io_uring, which could open one unseen.
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 4));
    f.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Offset));
    f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0));
    f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
    f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    for (int nr : {__NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register}) {
      f.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1));
      f.push_back(stmt(BPF_RET | BPF_K, kRetErrno));
    }
  }
  f.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

// ---------------------------------------------------------------------------------------------
// The Landlock ruleset of a policy.

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

std::string key_of(const stdfs::path& p) {
  std::error_code ec;
  stdfs::path c = stdfs::weakly_canonical(p, ec);
  if (ec) c = p.lexically_normal();
  std::string s = c.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The devices anyone may read and write: their contents are nobody's.
constexpr std::array<const char*, 6> kDevices = {"null", "zero", "full", "random", "urandom", "tty"};

// Browser profiles below the home directory: cookies and saved passwords.
constexpr std::array<const char*, 12> kBrowserProfiles = {
    ".mozilla", ".config/chromium", ".config/google-chrome", ".config/google-chrome-beta",
    ".config/google-chrome-unstable", ".config/BraveSoftware", ".config/microsoft-edge", ".config/vivaldi",
    ".config/opera", "snap/firefox", "snap/chromium", ".var/app"};

class RulesetBuilder {
 public:
  RulesetBuilder(int fd, uint64_t handled) : fd_(fd), handled_(handled) {}

  size_t rules() const { return rules_; }

  // A rule on an open descriptor; rights the running ABI does not handle are left out.
  void add_fd(int target, uint64_t access, bool directory) {
    access &= handled_;
    if (!directory) access &= kFileRights;
    if (access == 0) return;
    PathBeneathAttr attr{access, target};
    if (::syscall(__NR_landlock_add_rule, fd_, kRulePathBeneath, &attr, 0) != 0) fail(errno, "landlock_add_rule");
    ++rules_;
  }

  // A rule on a path, when it exists.
  void add_path(const stdfs::path& path, uint64_t access) {
    const int target = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (target < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
      fail(errno, "open " + path.string());
    }
    struct stat st {};
    const bool ok = ::fstat(target, &st) == 0;
    try {
      if (ok) add_fd(target, access, S_ISDIR(st.st_mode));
    } catch (...) {
      ::close(target);
      throw;
    }
    ::close(target);
  }

  // Read rights on everything in `dir` but the closed paths; directories that lead to a closed
  // path are entered instead (with the right to list them).
  void read_except(const std::string& dir, const std::set<std::string>& closed, const std::set<std::string>& on_way) {
    add_path(dir, kReadDir);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      if (errno == ENOENT || errno == EACCES) return;
      fail(errno, "open " + dir);
    }
    DIR* d = ::fdopendir(dfd);
    if (!d) {
      const int err = errno;
      ::close(dfd);
      fail(err, "opendir " + dir);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    const bool is_dev = dir == "/dev";
    for (const std::string& name : names) {
      const std::string child = dir == "/" ? "/" + name : dir + "/" + name;
      if (closed.count(child)) continue;
      if (on_way.count(child)) {
        read_except(child, closed, on_way);
        continue;
      }
      const int target = ::openat(dfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (target < 0) continue;  // gone meanwhile
      struct stat st {};
      if (::fstat(target, &st) != 0) {
        ::close(target);
        continue;
      }
      try {
        if (is_dev) {
          // Only the harmless devices: a disk or /dev/mem read as root would show every file.
          bool harmless = false;
          for (const char* ok : kDevices) harmless = harmless || name == ok;
          if (harmless && S_ISCHR(st.st_mode)) add_fd(target, kDevice, false);
        } else if (S_ISDIR(st.st_mode)) {
          add_fd(target, kRead, true);
        } else if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
          add_fd(target, kExecute | kReadFile, false);
        }
        // Links lead to where they point, which has (or lacks) rules of its own; device nodes
        // outside /dev are left closed.
      } catch (...) {
        ::close(target);
        throw;
      }
      ::close(target);
    }
  }

 private:
  int fd_;
  uint64_t handled_;
  size_t rules_ = 0;
};

uint64_t handled_fs(const Support& s) {
  const int abi = s.landlock_abi;
  uint64_t h = kAbi1Fs;
  if (abi >= 2) h |= kRefer;
  if (abi >= 3) h |= kTruncate;
  if (abi >= 5) h |= kIoctlDev;
  if (s.landlock_unix) h |= kResolveUnix;
  return h;
}

// The paths no sandboxed child may read, made canonical, and the directories that lead to them.
void closed_paths(const Policy& policy, std::set<std::string>& closed, std::set<std::string>& on_way) {
  std::vector<stdfs::path> paths;
  if (!policy.data_dir.empty()) paths.push_back(policy.data_dir);
  if (!policy.home.empty()) {
    paths.push_back(policy.home / ".ssh");
    paths.push_back(policy.home / ".gnupg");
    for (const char* p : kBrowserProfiles) paths.push_back(policy.home / p);
  }
  for (const auto& p : paths) {
    std::error_code ec;
    if (!stdfs::exists(p, ec)) continue;
    const std::string k = key_of(p);
    if (k == "/" || k.empty()) continue;
    closed.insert(k);
  }
  // /dev is entered for its harmless devices only.
  closed.insert("/dev");
  for (const std::string& k : std::set<std::string>(closed)) {
    stdfs::path up = stdfs::path(k).parent_path();
    while (true) {
      const std::string u = up.string();
      on_way.insert(u.empty() ? "/" : u);
      if (u.empty() || u == "/") break;
      up = up.parent_path();
    }
  }
  // A closed directory that is also on the way to another is closed.
  for (const auto& k : closed) on_way.erase(k);
  closed.erase("/dev");
  on_way.insert("/dev");
}

// A Landlock ruleset, ready to be applied in any number of children.
struct Ruleset {
  int fd = -1;
  size_t rules = 0;
  Ruleset() = default;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset() {
    if (fd >= 0) ::close(fd);
  }
};

std::shared_ptr<const Ruleset> build_ruleset(const Policy& policy, int abi, const std::set<std::string>& closed,
                                             const std::set<std::string>& on_way) {
  RulesetAttr attr{};
  attr.handled_access_fs = handled_fs(support());
  if (policy.mode == Mode::strict && abi >= 4) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeSignal;
  const size_t size = abi >= 6 ? sizeof(RulesetAttr) : abi >= 4 ? 2 * sizeof(uint64_t) : sizeof(uint64_t);
  const long fd = landlock_create_ruleset(&attr, size, 0);
  if (fd < 0) fail(errno, "landlock_create_ruleset");
  auto r = std::make_shared<Ruleset>();
  r->fd = static_cast<int>(fd);
  RulesetBuilder b(r->fd, attr.handled_access_fs);
  b.read_except("/", closed, on_way);
  const uint64_t all = attr.handled_access_fs & kNoDeviceNodes;
  // Programs tavrel installed for the model (lark-cli) start from the closed data directory.
  if (!policy.data_dir.empty()) b.add_path(policy.data_dir / "bin", kRead);
  if (!policy.workspace.empty()) b.add_path(policy.workspace, all);
  b.add_path(private_tmp_dir(), all);
  for (const auto& w : policy.writable) b.add_path(w, all);
  r->rules = b.rules();
  return r;
}

// What a ruleset was built from: the directories it lists or names entries of. A directory's
// modification time changes whenever an entry is added, removed or renamed in it.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Stamp{true, st.st_dev, st.st_ino, st.st_mtim};
}

// Rulesets of recent policies, reused while nothing they were built from has changed: building
// one lists the root, the home directory and the way to every closed path, for every command.
struct RulesetCache {
  struct Entry {
    std::string key;
    std::vector<std::string> watched;
    std::vector<Stamp> stamps;
    std::shared_ptr<const Ruleset> ruleset;
  };
  static constexpr size_t kEntries = 8;
  std::mutex m;
  std::vector<Entry> entries;  // most recent first
};

RulesetCache& ruleset_cache() {
  static RulesetCache* c = new RulesetCache;
  return *c;
}

std::shared_ptr<const Ruleset> ruleset_for(const Policy& policy, int abi) {
  std::set<std::string> closed, on_way;
  closed_paths(policy, closed, on_way);
  const stdfs::path tmp = private_tmp_dir();
  std::vector<std::string> watched(on_way.begin(), on_way.end());
  std::vector<stdfs::path> named{policy.data_dir, policy.workspace.parent_path(), tmp.parent_path()};
  for (const auto& w : policy.writable) named.push_back(w.parent_path());
  for (const auto& n : named)
    if (!n.empty()) watched.push_back(key_of(n));
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", abi, mode_name(policy.mode), policy.workspace.string(),
                                policy.data_dir.string(), policy.home.string(), tmp.string());
  for (const auto& w : policy.writable) key += "\n" + w.string();
  std::vector<Stamp> stamps;
  stamps.reserve(watched.size());
  for (const auto& w : watched) stamps.push_back(stamp_of(w));

  RulesetCache& c = ruleset_cache();
  {
    std::lock_guard lock(c.m);
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
      if (it->key != key) continue;
      if (it->watched == watched && it->stamps == stamps) {
        auto hit = it->ruleset;
        std::rotate(c.entries.begin(), it, it + 1);
        return hit;
      }
      c.entries.erase(it);
      break;
    }
  }
  auto built = build_ruleset(policy, abi, closed, on_way);
  std::lock_guard lock(c.m);
  c.entries.insert(c.entries.begin(), RulesetCache::Entry{key, std::move(watched), std::move(stamps), built});
  if (c.entries.size() > RulesetCache::kEntries) c.entries.pop_back();
  return built;
}

// Every task on the machine now, from /proc/loadavg ("0.00 0.01 0.05 1/123 4567"): the user's own
// are among them, so a limit above this number never stops a fork that works today.
int64_t tasks_now() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* slash = std::strchr(buf, '/');
  if (!slash) return -1;
  return std::strtoll(slash + 1, nullptr, 10);
}

// The private temporary directory, removed at exit by the process that made it (a forked child
// that exits without exec must not take it along).
struct TmpDir {
  std::mutex m;
  stdfs::path path;
  pid_t owner = 0;
};
TmpDir& tmp_state() {
  static TmpDir* t = new TmpDir;
  return *t;
}
void remove_tmp_dir() {
  TmpDir& t = tmp_state();
  if (t.owner != ::getpid() || t.path.empty()) return;
  std::error_code ec;
  stdfs::remove_all(t.path, ec);
}

std::once_flag mode_warning_once;

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<Mode> parse_mode(std::string_view text) {
  if (text == "off") return Mode::off;
  if (text == "workspace") return Mode::workspace;
  if (text == "strict") return Mode::strict;
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::off: return "off";
    case Mode::workspace: return "workspace";
    case Mode::strict: return "strict";
  }
  return "off";
}

Mode effective_mode(std::string_view setting, bool restrict_to_workspace) {
  if (auto m = parse_mode(setting)) return *m;
  if (setting != "auto" && !setting.empty()) {
    std::call_once(mode_warning_once, [&] {
      log::warning("[sandbox] Unknown tools.exec.sandbox value \"{}\" (use \"off\", \"workspace\" or \"strict\"); "
                   "using the default of the permission mode",
                   setting);
    });
  }
  return restrict_to_workspace ? Mode::workspace : Mode::off;
}

Policy policy_for(Mode mode, const stdfs::path& workspace, Limits limits) {
  Policy p;
  p.mode = mode;
  p.workspace = workspace.empty() ? workspace : fs::absolute(workspace);
  p.data_dir = fs::data_dir();
  p.home = fs::home_dir();
  p.limits = limits;
  return p;
}

const Support& support() {
  static const Support s = [] {
    Support r;
    const long abi = landlock_create_ruleset(nullptr, 0, kCreateRulesetVersion);
    if (abi > 0) {
      r.landlock_abi = static_cast<int>(abi);
      // Asked of the kernel itself: a ruleset handling the right is refused (EINVAL) where it is
      // unknown.
      RulesetAttr probe{};
      probe.handled_access_fs = kResolveUnix;
      const long fd = landlock_create_ruleset(&probe, sizeof(uint64_t), 0);
      if (fd >= 0) {
        r.landlock_unix = true;
        ::close(static_cast<int>(fd));
      }
    } else if (errno == ENOSYS) {
      r.landlock_error = "the kernel has no Landlock (Linux 5.13 or later built with it is needed)";
    } else if (errno == EOPNOTSUPP) {
      r.landlock_error = "Landlock is built in but not enabled (add landlock to the kernel's lsm= boot option)";
    } else {
      r.landlock_error = std::string("Landlock cannot be used: ") + std::strerror(errno);
    }
    r.seccomp = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
    if (r.seccomp) {
      uint32_t action = SECCOMP_RET_ERRNO;
      r.seccomp = ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
    }
    r.no_new_privs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) >= 0;
    r.as_root = ::geteuid() == 0;
    return r;
  }();
  return s;
}

std::vector<std::string> mode_summary(Mode mode) {
  std::vector<std::string> lines;
  if (mode == Mode::off) return lines;
  const Support& s = support();
  const std::string name(mode_name(mode));
  std::vector<std::string> parts;
  if (s.landlock_files()) {
    std::string features = "files";
    if (s.landlock_tcp() && mode == Mode::strict) features += ", TCP";
    if (s.landlock_scopes()) features += ", signal scoping";
    if (s.landlock_unix) features += ", UNIX sockets";
    parts.push_back(fmt::format("Landlock ABI {} ({})", s.landlock_abi, features));
  }
  if (s.seccomp) parts.push_back(mode == Mode::strict ? "seccomp filter (no sockets but AF_UNIX)" : "seccomp filter");
  parts.push_back(s.as_root ? "resource limits (no process limit: it does not bind root)" : "resource limits");
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
  lines.push_back(fmt::format("[sandbox] Commands and Python run in the \"{}\" sandbox: {}", name, joined));
  if (!s.landlock_files()) {
    lines.push_back(fmt::format(
        "[sandbox] Not enforced: {}. Commands and Python are not confined to the workspace by the kernel; only the "
        "command checks, the seccomp filter and the resource limits apply",
        s.landlock_error));
  } else {
    if (!s.landlock_refer())
      lines.push_back("[sandbox] Landlock ABI 1: moving or linking files between directories is refused altogether");
    if (!s.landlock_truncate())
      lines.push_back("[sandbox] Not enforced (Landlock ABI below 3): truncating files outside the workspace");
    if (!s.landlock_scopes())
      lines.push_back("[sandbox] Not enforced (Landlock ABI below 6): signals to the user's other processes");
    if (!s.landlock_unix)
      lines.push_back(
          "[sandbox] Not enforced (this kernel's Landlock does not control them): connections to named UNIX "
          "sockets such as the session bus, through which a command could start programs outside the sandbox");
  }
  if (!s.seccomp) {
    lines.push_back(
        "[sandbox] Not enforced: the kernel has no seccomp filters; ptrace, mount, bpf and the like are not refused");
    if (mode == Mode::strict && !s.landlock_tcp())
      lines.push_back("[sandbox] Not enforced: no network in \"strict\" mode (neither Landlock TCP rules nor seccomp)");
    else if (mode == Mode::strict)
      lines.push_back("[sandbox] Not enforced: UDP and other non-TCP sockets in \"strict\" mode (no seccomp)");
  }
  return lines;
}

void announce(Mode mode) {
  static std::mutex m;
  static std::set<Mode> done;
  std::lock_guard lock(m);
  if (mode == Mode::off || !done.insert(mode).second) return;
  const Support& s = support();
  for (const std::string& line : mode_summary(mode)) {
    if (line.find("Not enforced") != std::string::npos || !s.landlock_files()) {
      log::warning("{}", line);
    } else {
      log::info("{}", line);
    }
  }
}

json::Json support_report() {
  const Support& s = support();
  json::Json landlock = json::Json::object();
  landlock["available"] = s.landlock_files();
  landlock["abi"] = s.landlock_abi;
  if (!s.landlock_files()) landlock["error"] = s.landlock_error;
  json::Json features = json::Json::object();
  features["files"] = s.landlock_files();
  features["refer"] = s.landlock_refer();
  features["truncate"] = s.landlock_truncate();
  features["tcp"] = s.landlock_tcp();
  features["ioctl_dev"] = s.landlock_ioctl();
  features["scopes"] = s.landlock_scopes();
  features["unix_sockets"] = s.landlock_unix;
  landlock["features"] = features;
  json::Json r = json::Json::object();
  r["landlock"] = landlock;
  r["seccomp"] = s.seccomp;
  r["no_new_privs"] = s.no_new_privs;
  r["root"] = s.as_root;
  json::Json modes = json::Json::object();
  for (Mode m : {Mode::workspace, Mode::strict}) modes[std::string(mode_name(m))] = mode_summary(m);
  r["modes"] = modes;
  return r;
}

std::string support_text() {
  const Support& s = support();
  std::string text;
  if (s.landlock_files()) {
    text += fmt::format("Landlock: ABI {}\n", s.landlock_abi);
  } else {
    text += fmt::format("Landlock: not available ({})\n", s.landlock_error);
  }
  text += fmt::format("seccomp filters: {}\n", s.seccomp ? "yes" : "no");
  for (Mode m : {Mode::workspace, Mode::strict})
    for (const std::string& line : mode_summary(m)) text += line + "\n";
  return text;
}

stdfs::path private_tmp_dir() {
  TmpDir& t = tmp_state();
  std::lock_guard lock(t.m);
  std::error_code ec;
  if (!t.path.empty() && t.owner == ::getpid() && stdfs::is_directory(t.path, ec)) return t.path;
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tavrel-sandbox-XXXXXX";
  if (!::mkdtemp(templ.data())) fail(errno, "mkdtemp " + templ);
  const bool first = t.path.empty();
  t.path = templ;
  t.owner = ::getpid();
  if (first) std::atexit(remove_tmp_dir);
  return t.path;
}

std::shared_ptr<const Prepared> Prepared::prepare(const Policy& policy) {
  auto p = std::make_shared<Prepared>();
  p->mode_ = policy.mode;
  if (policy.mode == Mode::off) return p;
  const Support& s = support();

  const stdfs::path tmp = private_tmp_dir();
  p->env_["TMPDIR"] = tmp.string();
  // Caches that tools keep under ~/.cache go to the writable directory instead, so that pip,
  // matplotlib and the like work without warnings.
  p->env_["XDG_CACHE_HOME"] = (tmp / "cache").string();
  p->env_["MPLCONFIGDIR"] = (tmp / "matplotlib").string();

  auto limit = [&](int resource, rlim_t wanted, rlim_t hard_extra = 0) {
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) return;
    rlimit v{};
    v.rlim_max = now.rlim_max == RLIM_INFINITY ? wanted + hard_extra : std::min(now.rlim_max, wanted + hard_extra);
    v.rlim_cur = std::min(wanted, v.rlim_max);
    p->limits_[p->limit_count_++] = Limit{resource, v};
  };
  const Limits& l = policy.limits;
  constexpr rlim_t kMiB = rlim_t{1} << 20;
  // The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  if (l.cpu_seconds > 0) limit(RLIMIT_CPU, static_cast<rlim_t>(l.cpu_seconds), 1);
  // Root is not held by RLIMIT_NPROC (and it counts per user, system-wide), so it is left alone.
  if (l.processes > 0 && !s.as_root) {
    const int64_t now = tasks_now();
    if (now > 0) limit(RLIMIT_NPROC, static_cast<rlim_t>(now + l.processes));
  }
  if (l.file_size_mb > 0) limit(RLIMIT_FSIZE, static_cast<rlim_t>(l.file_size_mb) * kMiB);
  if (l.memory_mb > 0) limit(RLIMIT_AS, static_cast<rlim_t>(l.memory_mb) * kMiB);
  if (l.open_files > 0) limit(RLIMIT_NOFILE, static_cast<rlim_t>(l.open_files));

  // Root keeps its capabilities under Landlock, and some of them reach around it: CAP_SYS_PTRACE,
  // CAP_SYS_ADMIN and CAP_PERFMON read other processes' /proc files (environ, maps), CAP_MKNOD and
  // CAP_SYS_RAWIO reach disks and memory. They leave the bounding set, so the program the child
  // runs never has them.
  if (s.as_root)
    for (int cap : {CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON, CAP_BPF, CAP_MKNOD, CAP_SYS_RAWIO, CAP_SYS_MODULE,
                    CAP_SYS_BOOT})
      p->drop_[p->drop_count_++] = cap;
  if (s.landlock_files()) {
    auto ruleset = ruleset_for(policy, s.landlock_abi);
    p->ruleset_fd_ = ruleset->fd;
    p->rules_ = ruleset->rules;
    p->ruleset_ = std::move(ruleset);
  }
  if (s.seccomp) p->filter_ = build_filter(policy.mode);
  return p;
}

Prepared::~Prepared() = default;

int Prepared::apply_in_child() const noexcept {
  if (mode_ == Mode::off) return 0;
  for (size_t i = 0; i < limit_count_; ++i)
    if (::setrlimit(limits_[i].resource, &limits_[i].value) != 0) return errno;
  for (size_t i = 0; i < drop_count_; ++i)
    if (::prctl(PR_CAPBSET_DROP, drop_[i], 0, 0, 0) != 0 && errno != EINVAL) return errno;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (ruleset_fd_ >= 0 && ::syscall(__NR_landlock_restrict_self, ruleset_fd_, 0) != 0) return errno;
  if (!filter_.empty()) {
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(filter_.size());
    prog.filter = const_cast<sock_filter*>(filter_.data());
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  }
  return 0;
}

std::string refusal_note(Mode mode) {
  if (mode == Mode::strict)
    return "[sandbox] The \"strict\" sandbox may have refused this (writes only in the workspace and the temporary "
           "directory, no private data, no network)";
  return "[sandbox] The \"workspace\" sandbox may have refused this (writes only in the workspace and the temporary "
         "directory, no private data)";
}

bool looks_refused(std::string_view output) {
  return output.find("Permission denied") != std::string_view::npos ||
         output.find("Operation not permitted") != std::string_view::npos;
}

}  // namespace tavrel::sandbox
