/*
 * Turns paths into absolute ones against a start directory fixed once, then reads, replaces,
 * appends to, locks or renames files through raw POSIX calls. Readers share open_regular and
 * read_all, writers share write_all, and failed system calls mostly end in throw_errno, which is
 * why cleanup code saves errno first. Whether a path lies in the data directory is decided from
 * its text alone and sets the permission bits writers use. The start directory and the umask are
 * process-wide, each behind its own mutex, and should be captured before threads start.
 */
#include "tavrel/core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"

namespace tavrel::fs {
namespace {

// Reads errno on entry, so a caller must let no other call that can change it come between the
// failure and this one.
[[noreturn]] void throw_errno(const std::string& what, const stdfs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Writes everything, retrying short writes and interruptions; false with errno set on failure.
bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write, go on from the first unwritten byte: if 4 of 10 bytes were taken, p
    // moves on by 4 and 6 are left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  // A negative value owns nothing, so the -1 that open_regular returns for a missing file can be
  // stored here directly.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a file tavrel reads without waiting for the writer of a FIFO and without taking a terminal,
// and makes sure it is a regular file. -1 when it does not exist; throws for everything else.
int open_regular(const stdfs::path& path, Follow follow) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow == Follow::no_links ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // When links are followed, a dangling symbolic link ends here too and counts as a missing
    // file.
    if (errno == ENOENT) return -1;
    // ELOOP can also come from a link loop among the parent directories; lstat tells whether the
    // last component itself is the link being refused.
    if (errno == ELOOP && follow == Follow::no_links) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw std::runtime_error("not a regular file (a symbolic link): " + path.string());
    }
    throw_errno("cannot open", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, and the exception must report why fstat failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("cannot examine", path);
  }
  // The check is made on the open descriptor, not the path, so the file examined is the very one
  // that will be read, even if the name is pointed elsewhere meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: " + path.string());
  }
  return fd;
}

// Reads until end of file, or until `stop` says the data so far is enough.
template <class Stop>
std::string read_all(int fd, const stdfs::path& path, Stop stop) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    out.append(buf, static_cast<size_t>(n));
    // `stop` is asked only after a whole piece has been added, so the result can run past the
    // caller's limit by up to a buffer; callers trim it.
    if (stop(out)) break;
  }
  return out;
}

struct UmaskState {
  std::mutex mu;
  std::optional<unsigned> mask;
};

UmaskState& umask_state() {
  static UmaskState* s = new UmaskState;  // read by threads that may outlive static destruction
  return *s;
}

// The "Umask:" line of /proc/self/status (an octal number); 022 when the kernel does not show it.
unsigned read_umask() {
  Fd fd{::open("/proc/self/status", O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return 022;
  std::string status;
  try {
    status = read_all(fd.fd, "/proc/self/status", [](const std::string&) { return false; });
  } catch (const std::exception&) {
    return 022;
  }
  const size_t at = status.find("\nUmask:");
  if (at == std::string::npos) return 022;
  // 7 is the length of "\nUmask:"; the leading newline in the search makes the label match only at
  // the start of a line.
  size_t i = at + 7;
  while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
  unsigned mask = 0;
  size_t digits = 0;
  // Builds the octal value digit by digit: "0022" gives 0, 0, 2, then 2 * 8 + 2 = 18, which is
  // 022.
  for (; i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i, ++digits) mask = mask * 8 + (status[i] - '0');
  return digits > 0 ? (mask & 0777) : 022;
}

// Mirrors what open would give a new file: with a umask of 022, 0666 becomes 0644.
mode_t default_file_mode() { return 0666 & ~static_cast<mode_t>(process_umask()); }

// Compares whole components, so "/h/.tavrel2" is not within "/h/.tavrel", while a directory is
// within itself. Neither ".." nor symbolic links are resolved, so callers normalise both paths
// first.
bool within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Removes what interrupted writes left in `dir`; at most once per directory every few minutes, so a
// session saved several times a turn does not list its directory each time.
void sweep_stale_temps(const stdfs::path& dir) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_sweep;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto [it, added] = last_sweep.try_emplace(dir.string(), now);
    if (!added) {
      // The time is noted before the directory is listed and the mutex is released by then, so
      // other writers in the same minute skip the sweep instead of waiting for it.
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return;
  const auto cutoff = std::chrono::system_clock::now() - STALE_TEMP_AGE;
  const time_t cutoff_s = std::chrono::system_clock::to_time_t(cutoff);
  while (const dirent* entry = ::readdir(handle)) {
    if (!is_atomic_temp_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only this user's regular files last modified before the cutoff go; a younger one may belong
    // to a write still in progress.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtim.tv_sec >= cutoff_s) continue;
    if (::unlinkat(::dirfd(handle), entry->d_name, 0) == 0)
      log::info("Removed the leftover of an interrupted write: {}", (dir / entry->d_name).string());
  }
  ::closedir(handle);
}

}  // namespace

namespace {
struct StartDir {
  std::mutex mu;
  std::optional<stdfs::path> dir;
};
StartDir& start_dir_state() {
  static StartDir* s = new StartDir;  // read by threads that may outlive static destruction
  return *s;
}
}  // namespace

// The first call fixes the answer for later ones, unless set_start_dir replaces it. It returns a
// copy, so the caller holds no reference into state guarded by the mutex.
stdfs::path start_dir() {
  StartDir& s = start_dir_state();
  std::lock_guard lock(s.mu);
  if (!s.dir) {
    std::string cwd(PATH_MAX, '\0');
    if (::getcwd(cwd.data(), cwd.size())) {
      cwd.resize(std::char_traits<char>::length(cwd.c_str()));
      s.dir = stdfs::path(cwd);
    } else {
      s.dir = stdfs::path("/");  // removed under our feet before we looked: nothing better to count from
    }
  }
  return *s.dir;
}

// `dir` is stored as given, and absolute() builds on it without a check, so it has to be an
// absolute path.
void set_start_dir(const stdfs::path& dir) {
  StartDir& s = start_dir_state();
  std::lock_guard lock(s.mu);
  s.dir = dir;
}

void capture_start_dir() { (void)start_dir(); }

stdfs::path absolute(const stdfs::path& path, const stdfs::path& base) {
  if (path.is_absolute()) return path;
  // Joining an empty path would leave a trailing separator on `base`.
  if (path.empty()) return base;
  return base / path;
}

// Calls in this namespace are written fs::absolute because an unqualified call with one path
// argument would also find std::filesystem::absolute and be ambiguous.
stdfs::path absolute(const stdfs::path& path) { return fs::absolute(path, start_dir()); }

stdfs::path home_dir() {
  // An empty HOME counts as unset, and a relative one is anchored to the start directory.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::absolute(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

stdfs::path data_dir() { return home_dir() / ".tavrel"; }

bool in_data_dir(const stdfs::path& path) {
  // Normalising first means that "~/.tavrel/../x", once expanded, counts as outside.
  return within(fs::absolute(path).lexically_normal(), data_dir().lexically_normal());
}

void secure_data_dir() {
  const stdfs::path dir = data_dir();
  struct stat st {};
  // lstat does not follow links, so a data directory that is itself a symbolic link is left alone.
  // A mode of 0755 goes on, since 0755 & 077 is 055; 0700 returns here.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  if (st.st_uid != ::geteuid()) return;  // not ours to change
  if (::chmod(dir.c_str(), st.st_mode & 0700) == 0)
    log::warning("Data directory {} was open to other users (mode {:o}); made it private (700)", dir.string(),
                 st.st_mode & 0777);
}

bool entry_exists(const stdfs::path& path) {
  struct stat st {};
  // Any lstat failure reads as absent, including a parent directory that may not be searched.
  return ::lstat(fs::absolute(path).c_str(), &st) == 0;
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::string_view mark = ".tmp";
  constexpr size_t suffix = 6;  // mkstemp's XXXXXX
  // The shortest match has 12 characters, such as ".a.tmpAb12Cd": a dot, one character of the
  // target's name, ".tmp" and six from mkstemp. There the mark is looked for at 12 - 6 - 4 = 2.
  if (name.size() < 1 + 1 + mark.size() + suffix || name.front() != '.') return false;
  if (name.substr(name.size() - suffix - mark.size(), mark.size()) != mark) return false;
  for (char c : name.substr(name.size() - suffix))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

stdfs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/")) return home_dir() / stdfs::path(path.substr(2));
  return stdfs::path(path);
}

// Works from the deepest directory upwards, recursing until it meets one that exists, then creates
// the missing ones on the way back.
stdfs::path ensure_dir(const stdfs::path& given) {
  const stdfs::path dir = fs::absolute(given).lexically_normal();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  const stdfs::path parent = dir.parent_path();
  // The root is its own parent, which ends the recursion. For "/a/b/" the parent is "/a/b", so the
  // inner call creates it and the mkdir below then meets EEXIST.
  if (!parent.empty() && parent != dir) ensure_dir(parent);
  // The data directory and everything below it hold private conversations.
  if (::mkdir(dir.c_str(), in_data_dir(dir) ? 0700 : 0777) != 0) {
    // Another process may have created the directory since the first stat; that is success as long
    // as a directory is there now.
    if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw_errno("cannot create directory", dir);
    }
  }
  return dir;
}

std::optional<std::string> read_file(const stdfs::path& path, Follow follow) {
  Fd fd{open_regular(fs::absolute(path), follow)};
  if (fd.fd < 0) return std::nullopt;
  return read_all(fd.fd, path, [](const std::string&) { return false; });
}

std::optional<std::string> read_first_line(const stdfs::path& path, size_t max_bytes, Follow follow) {
  Fd fd{open_regular(fs::absolute(path), follow)};
  if (fd.fd < 0) return std::nullopt;
  std::string data = read_all(fd.fd, path, [&](const std::string& so_far) {
    return so_far.size() >= max_bytes || so_far.find('\n') != std::string::npos;
  });
  // The last piece may hold text beyond the first line, so cut at the LF first and then at the
  // limit. With "abc\ndef" and a limit of 10 the result is "abc"; a longer line is cut silently,
  // and an empty file gives an empty string.
  if (const size_t nl = data.find('\n'); nl != std::string::npos) data.resize(nl);
  if (data.size() > max_bytes) data.resize(max_bytes);
  return data;
}

void write_file_atomic(const stdfs::path& given, std::string_view content, Access access, bool durable) {
  const stdfs::path path = fs::absolute(given);
  const stdfs::path dir = path.parent_path();
  sweep_stale_temps(dir);
  // rename works only within one file system, hence the same directory. The name must keep the
  // shape is_atomic_temp_name accepts, or leftovers would not be swept: "a.json" gives
  // ".a.json.tmpXXXXXX".
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
  // mkstemp replaces the X's in place, so `tmpl` holds the real name only after this call.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw_errno("cannot create temporary file for", path);
  const stdfs::path tmp = tmpl;
  auto fail = [&](const char* what) {
    int saved = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno(what, path);
  };

  const bool private_file = in_data_dir(path);
  // This stands for `owner_only`, whatever mode the old file had, and for new files in the data
  // directory. With `keep`, an existing 0644 becomes 0600 inside the data directory and stays 0644
  // outside it.
  mode_t mode = 0600;
  if (access == Access::keep) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & (private_file ? 0700 : 07777);
    } else if (!private_file) {
      mode = default_file_mode();
    }
  }
  // fchmod ignores the umask, which is why default_file_mode has already applied it.
  if (::fchmod(fd, mode) != 0) fail("cannot set mode of");

  if (!write_all(fd, content)) fail("cannot write");
  // Must come before the rename; otherwise a power cut could leave the new name on disk without
  // its data.
  if (durable && ::fsync(fd) != 0) fail("cannot sync");
  // Some file systems report a failed write only at close, so the old file is not replaced until
  // this has succeeded.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw_errno("cannot close", path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("cannot replace", path);
  }
}

void append_file(const stdfs::path& given, std::string_view content) {
  const stdfs::path path = fs::absolute(given);
  const bool private_file = in_data_dir(path);
  // Without O_NONBLOCK a FIFO put in the file's place would wait for a reader for ever.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  private_file ? 0600 : 0666);
  if (fd < 0) throw_errno("cannot open", path);
  auto fail = [&](const char* what) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno(what, path);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot examine");
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("not a regular file: " + path.string());
  }
  // The mode passed to open applies only when the file is created, so an existing private file
  // with wider access is narrowed before anything is added.
  if (private_file && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) fail("cannot set mode of");
  if (!write_all(fd, content) || ::fdatasync(fd) != 0) fail("cannot append to");
  if (::close(fd) != 0) throw_errno("cannot close", path);
}

stdfs::path move_aside_corrupt(const stdfs::path& given) {
  const stdfs::path path = fs::absolute(given);
  std::string stamp = time::now_iso();
  for (char& c : stamp)
    if (c == ':') c = '-';
  stdfs::path target = path;
  target += ".corrupt-" + stamp;
  // rename replaces a file already at the target name, and throws when the move fails.
  stdfs::rename(path, target);
  return target;
}

unsigned process_umask() {
  UmaskState& s = umask_state();
  std::lock_guard lock(s.mu);
  // Reading under the lock lets the first caller fill the value while others wait for it; later
  // calls do not touch /proc.
  if (!s.mask) s.mask = read_umask();
  return *s.mask;
}

void capture_umask() {
  // Called before any other thread exists, so the mask may be set and put back at once (cheaper
  // than reading it from /proc).
  const mode_t old = ::umask(022);
  ::umask(old);
  const unsigned mask = old & 0777;
  UmaskState& s = umask_state();
  std::lock_guard lock(s.mu);
  s.mask = mask;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock already held is released by closing its descriptor before the other one is taken
    // over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileLock> FileLock::try_acquire(const stdfs::path& given, long* holder) {
  const stdfs::path path = fs::absolute(given);
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600)};
  if (fd.fd < 0) throw_errno("cannot open", path);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) throw_errno("cannot examine", path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path.string());
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.fd, st.st_mode & 0700);
  // flock belongs to the open file, not the process, so a second attempt within this process,
  // while the first lock is held, also ends in nullopt.
  if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) throw_errno("cannot lock", path);
    if (holder) {
      // The holder writes its id just after taking the lock: give it a moment.
      *holder = 0;
      // At most 50 reads with 49 pauses of 4 ms, so about 0.2 s before the holder is given up as
      // unknown.
      for (int attempt = 0; attempt < 50 && *holder == 0; ++attempt) {
        if (attempt > 0) ::usleep(4000);
        char buf[32] = {0};
        // One byte of the zeroed buffer stays unread so that strtol finds a terminator.
        const ssize_t n = ::pread(fd.fd, buf, sizeof buf - 1, 0);
        if (n > 0) *holder = std::strtol(buf, nullptr, 10);
      }
    }
    return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptying the file first removes the previous holder's id; until the new one is in, a reader
  // gets 0 and tries again.
  if (::ftruncate(fd.fd, 0) != 0 || ::pwrite(fd.fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw_errno("cannot write", path);
  // Takes the descriptor out of `fd`, whose destructor would otherwise close it and drop the lock
  // just taken.
  return FileLock(std::exchange(fd.fd, -1));
}

std::optional<stdfs::path> program_dir() {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace tavrel::fs
