#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::fs {

namespace stdfs = std::filesystem;

// The directory the process started in. Nothing else may consult the process's current directory:
// an embedded Python snippet can change it at any moment. main captures it first thing; otherwise
// the first call does. Tests set it to a directory of their own.
stdfs::path start_dir();
void capture_start_dir();
void set_start_dir(const stdfs::path& dir);

// `path` made absolute against `base` without touching the file system; absolute paths unchanged.
stdfs::path absolute(const stdfs::path& path, const stdfs::path& base);
stdfs::path absolute(const stdfs::path& path);  // against start_dir()

// The user's home: $HOME when set (tests point it at a temporary directory), else the password entry.
stdfs::path home_dir();

// "~" and "~/..." expanded against home_dir(); anything else unchanged.
stdfs::path expand_user(std::string_view path);

// ~/.tavrel, not created. Conversations and secrets live there: every directory the writers below
// create inside it is 0700 and every file they write there is 0600.
stdfs::path data_dir();
bool in_data_dir(const stdfs::path& path);
// Narrows an existing ~/.tavrel that others may enter to 0700, saying so in one log line.
void secure_data_dir();

// Creates the directory with parents when missing (0700 inside the data directory) and returns it,
// made absolute.
stdfs::path ensure_dir(const stdfs::path& dir);

// Whether anything is at `path`, a dangling or looping symbolic link included. Never throws.
bool entry_exists(const stdfs::path& path);

enum class Follow { links, no_links };

// Whole file, or nullopt when it does not exist. The file is opened without waiting (a FIFO put in
// its place cannot hang the caller) and must be a regular file; anything else, a symbolic-link loop
// or any other failure throws (std::system_error, or std::runtime_error for a file of another kind).
// `no_links` refuses a symbolic link at the last component: for files that only tavrel writes.
std::optional<std::string> read_file(const stdfs::path& path, Follow follow = Follow::links);
// The first line (without its LF), read no further than `max_bytes`; nullopt when the file does not
// exist. Same rules as read_file.
std::optional<std::string> read_first_line(const stdfs::path& path, size_t max_bytes, Follow follow = Follow::links);

enum class Access { keep, owner_only };

// Writes the whole file through a temporary file in the same directory and a rename, so readers and
// crashes see the old or the new content, never a mix. `owner_only` creates it with mode 0600;
// `keep` keeps an existing file's mode (new files get the default mode). Inside the data directory
// group and other bits are always dropped and new files are 0600. Parent must exist.
// `durable` also syncs the data before the rename (a power cut then keeps the old or the new file);
// without it a crash of the program still never leaves half a file.
// Temporary files of this writer that an interrupted write left in the directory, older than
// STALE_TEMP_AGE, are removed on the way (a concurrent writer's file is younger).
void write_file_atomic(const stdfs::path& path, std::string_view content, Access access = Access::keep,
                       bool durable = true);
inline constexpr std::chrono::minutes STALE_TEMP_AGE{10};
// Whether `name` is a temporary file name of write_file_atomic (".<target>.tmpXXXXXX").
bool is_atomic_temp_name(std::string_view name);

// Appends to the file (created when missing; 0600 inside the data directory) and syncs its data, so
// an appended record survives a crash. Refuses anything but a regular file without waiting on it.
void append_file(const stdfs::path& path, std::string_view content);

// Renames an unreadable file aside to "<name>.corrupt-<timestamp>" and returns the new path.
stdfs::path move_aside_corrupt(const stdfs::path& path);

// The process's file-mode creation mask. Asking umask() for it means setting it, and a file another
// thread creates in between gets the wrong mode; so it is taken once, at start, before any other
// thread exists (main calls capture_umask first thing), and read from /proc/self/status if it was
// not. Tests that change the mask call capture_umask again.
unsigned process_umask();
void capture_umask();

// An exclusive lock on a file (flock), held until the object is destroyed or the process ends.
// Children never inherit it.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Takes the lock without waiting, creating the file (0600) when missing, and writes this process's
  // id into it. nullopt when another process holds it; `holder` then receives that process's id as
  // it wrote it (0 when it cannot be told). Other failures throw std::system_error.
  static std::optional<FileLock> try_acquire(const stdfs::path& path, long* holder = nullptr);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The directory of the running program (modules and libraries beside it are opened from there);
// nullopt when it cannot be told.
std::optional<stdfs::path> program_dir();

}  // namespace tavrel::fs
