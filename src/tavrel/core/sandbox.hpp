#pragma once

// The kernel-enforced sandbox for the programs the model starts ("exec", sandboxed "run_python").
// Checks on the text of a command cannot contain a shell; the kernel can. A sandboxed child gets,
// between fork and exec:
//
//   - no_new_privs (no set-uid program regains what the sandbox takes away); as root, the
//     capabilities that reach around Landlock (ptrace, admin and perfmon reads of /proc, device
//     nodes, raw I/O, modules) leave the bounding set;
//   - resource limits: CPU seconds (the tool's time limit), processes, file size, address space,
//     open files;
//   - a Landlock ruleset: writes only inside the workspace, the gateway's private temporary
//     directory and the harmless devices (/dev/null, /dev/zero, ...); reads and execution everywhere
//     except the data directory (but its workspace and its bin/ of installed programs), ~/.ssh,
//     ~/.gnupg and the browser profiles, and nothing of /dev but those devices. Directory listings
//     along the way stay possible (a rule on a directory reaches everything beneath it, so "ls ~"
//     also lists the names in ~/.ssh; their contents stay closed). Landlock follows links and
//     /proc/self/root to the real file, so symbolic links lead nowhere new, and hard links and
//     renames out of a closed directory are refused (ABI 2). Landlock also keeps the child from
//     tracing other processes, and (ABI 6) from signalling processes outside its sandbox;
//   - a seccomp filter refusing with EPERM what a sandboxed command never needs (ptrace, mount,
//     kexec, bpf, perf_event_open, keyctl, userfaultfd, personality changes, kernel modules, ...),
//     and in "strict" mode every socket but AF_UNIX (and io_uring, which could open one unseen);
//   - in "strict" mode, where the ABI has them (4), Landlock TCP rules that allow no bind or connect;
//   - where the kernel controls it, no connecting to named UNIX sockets outside the workspace and
//     the temporary directory (the session bus could start any program outside the sandbox).
//
// Everything that needs memory or the file system (the ruleset, the BPF program, the limits, the
// environment additions) is prepared in the parent; `apply_in_child` makes only async-signal-safe
// system calls. A feature the kernel lacks is reported once at start and by `support_report`, and
// the rest still applies; the command checks of the tools stay in place in every mode.

#include <linux/filter.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::sandbox {

enum class Mode { off, workspace, strict };

// "off", "workspace", "strict"; nothing for any other text.
std::optional<Mode> parse_mode(std::string_view text);
std::string_view mode_name(Mode mode);

// The setting `tools.exec.sandbox` as it applies: "auto" (the default) is "workspace" when tools
// are confined to the workspace and "off" otherwise. An unknown text counts as "auto" (and is
// logged once).
Mode effective_mode(std::string_view setting, bool restrict_to_workspace);

struct Limits {
  int64_t cpu_seconds = 0;     // 0: none
  int64_t processes = 512;     // more tasks than the user runs now (not applied as root, see .cpp)
  int64_t file_size_mb = 1024;
  int64_t memory_mb = 8192;    // address space
  int64_t open_files = 4096;
};

struct Policy {
  Mode mode = Mode::off;
  std::filesystem::path workspace;
  std::filesystem::path data_dir;  // ~/.tavrel
  std::filesystem::path home;
  Limits limits;
  // Further directories the child may write in (besides the workspace and the temporary directory).
  std::vector<std::filesystem::path> writable;
};

// The policy of `mode` for this process: `data_dir` and `home` as the process sees them now.
Policy policy_for(Mode mode, const std::filesystem::path& workspace, Limits limits);

// What the running kernel offers. Probed once per process.
struct Support {
  int landlock_abi = 0;        // 0: no Landlock
  std::string landlock_error;  // why not, when 0
  bool seccomp = false;
  bool no_new_privs = false;
  bool as_root = false;        // the process limit does not bind root
  // Connecting to named UNIX sockets is controlled (LANDLOCK_ACCESS_FS_RESOLVE_UNIX, probed: its
  // ABI number is the kernel's business). Without it a sandboxed child can reach the user's
  // session bus and the like, and through them start programs outside the sandbox.
  bool landlock_unix = false;

  bool landlock_files() const { return landlock_abi >= 1; }
  bool landlock_refer() const { return landlock_abi >= 2; }
  bool landlock_truncate() const { return landlock_abi >= 3; }
  bool landlock_tcp() const { return landlock_abi >= 4; }
  bool landlock_ioctl() const { return landlock_abi >= 5; }
  bool landlock_scopes() const { return landlock_abi >= 6; }
};
const Support& support();

// For a doctor command: what the kernel offers and what each mode therefore enforces.
json::Json support_report();
std::string support_text();

// The lines a start-up should log for `mode` (empty for "off"): what is enforced and what the
// kernel lacks. `announce` logs them once per process.
std::vector<std::string> mode_summary(Mode mode);
void announce(Mode mode);

// The gateway's private temporary directory (0700, created on first use, removed at exit); the
// sandboxed child gets it as TMPDIR.
std::filesystem::path private_tmp_dir();

// A policy made ready for one spawn (or several: it may be applied in any number of children).
class Prepared {
 public:
  // Throws std::system_error when something the kernel offers could not be set up: a child is
  // never started with less than the policy says.
  static std::shared_ptr<const Prepared> prepare(const Policy& policy);

  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared();

  // In the child between fork and exec: async-signal-safe. 0, or the errno of the step that failed
  // (the child must not exec then).
  int apply_in_child() const noexcept;

  Mode mode() const { return mode_; }
  // Set in the child's environment (TMPDIR and the cache directories tools write to).
  const std::map<std::string, std::string>& env() const { return env_; }
  // How many Landlock rules were added (for tests and benchmarks).
  size_t rule_count() const { return rules_; }

  Prepared() = default;

 private:
  Mode mode_ = Mode::off;
  std::shared_ptr<const void> ruleset_;  // keeps ruleset_fd_ open; shared with later spawns
  int ruleset_fd_ = -1;
  std::vector<sock_filter> filter_;
  struct Limit {
    int resource;
    rlimit value;
  };
  std::array<Limit, 5> limits_{};
  size_t limit_count_ = 0;
  std::array<int, 12> drop_{};  // capabilities taken out of the bounding set
  size_t drop_count_ = 0;
  std::map<std::string, std::string> env_;
  size_t rules_ = 0;
};

// The one line a tool adds when the sandbox may have refused something of a failed command.
std::string refusal_note(Mode mode);
// Whether a failed run's output carries the kernel's refusal (EACCES/EPERM) texts.
bool looks_refused(std::string_view output);

}  // namespace tavrel::sandbox
