#include "tavrel/core/fs.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "tavrel/core/time.hpp"

namespace tavrel::fs {
namespace {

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
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

stdfs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

stdfs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/")) return home_dir() / stdfs::path(path.substr(2));
  return stdfs::path(path);
}

stdfs::path ensure_dir(const stdfs::path& dir) {
  stdfs::create_directories(dir);
  return dir;
}

std::optional<std::string> read_file(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("cannot open", path);
  }
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("cannot read", path);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const stdfs::path& path, std::string_view content, Access access, bool durable) {
  const stdfs::path dir = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmpXXXXXX")).string();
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

  mode_t mode = 0600;
  if (access == Access::keep) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      mode = 0666 & ~mask;
    }
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set mode of");

  if (!write_all(fd, content)) fail("cannot write");
  if (durable && ::fsync(fd) != 0) fail("cannot sync");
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

void append_file(const stdfs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("cannot open", path);
  if (!write_all(fd, content) || ::fdatasync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("cannot append to", path);
  }
  if (::close(fd) != 0) throw_errno("cannot close", path);
}

stdfs::path move_aside_corrupt(const stdfs::path& path) {
  std::string stamp = time::now_iso();
  for (char& c : stamp)
    if (c == ':') c = '-';
  stdfs::path target = path;
  target += ".corrupt-" + stamp;
  stdfs::rename(path, target);
  return target;
}

std::optional<stdfs::path> program_dir() {
  std::error_code ec;
  const stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace tavrel::fs
