// The unpacking itself, in a module of its own (libtavrel_archive.so) opened on first use: libarchive
// and its compression libraries (and libxml2 with ICU behind them) are then not mapped at every
// start of the program.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace stdfs = std::filesystem;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Our own check beside libarchive's: a relative name whose normal form stays inside the target.
bool is_safe_name(const std::string& name) {
  if (name.empty()) return true;
  stdfs::path p(name);
  if (p.is_absolute() || name.front() == '/' || name.front() == '\\') return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

[[noreturn]] void fail(archive* a, const std::string& what) {
  const char* detail = a ? archive_error_string(a) : nullptr;
  throw ArchiveError(detail ? what + ": " + detail : what);
}

// What an extraction created, so that a refused archive can be taken back out of the target.
class Undo {
 public:
  explicit Undo(bool target_is_new) : target_is_new_(target_is_new) {}

  // Called before an entry is written below `root`: remembers the topmost component of its path
  // that does not exist yet (created with this entry), or the entry itself when it replaces a file.
  void before(const stdfs::path& root, const std::string& name) {
    if (target_is_new_) return;  // the whole target goes
    stdfs::path p = root;
    for (const auto& part : stdfs::path(name)) {
      if (part.empty() || part == ".") continue;
      p /= part;
      std::error_code ec;
      const auto st = stdfs::symlink_status(p, ec);
      if (st.type() == stdfs::file_type::not_found) {
        created_.push_back(p);
        return;
      }
    }
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::symlink_status(p, ec))) created_.push_back(p);
  }

  // Never throws: it runs while an error is already on its way out.
  void run(const stdfs::path& root) noexcept {
    std::error_code ec;
    if (target_is_new_) {
      stdfs::remove_all(root, ec);
      return;
    }
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) stdfs::remove_all(*it, ec);
  }

 private:
  bool target_is_new_;
  std::vector<stdfs::path> created_;
};

struct Limits {
  uint64_t max_total_bytes;
  uint64_t max_entries;
};

void extract_entries(const stdfs::path& archive_path, const stdfs::path& root, const Limits& limits, Undo& undo) {
  std::unique_ptr<archive, ReaderDeleter> in(archive_read_new());
  archive_read_support_format_zip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_none(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    fail(in.get(), "Cannot open archive " + archive_path.string());

  std::unique_ptr<archive, WriterDeleter> out(archive_write_disk_new());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(out.get());

  const std::string shown = archive_path.filename().string();
  auto too_big = [&] {
    return ArchiveError("Archive " + shown + " unpacks to more than " + std::to_string(limits.max_total_bytes) +
                        " bytes; refused");
  };
  uint64_t entries = 0;
  uint64_t total = 0;  // bytes unpacked by the entries before this one
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) fail(in.get(), "Invalid archive " + shown);
    if (++entries > limits.max_entries)
      throw ArchiveError("Archive " + shown + " holds more than " + std::to_string(limits.max_entries) +
                         " entries; refused");
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (!is_safe_name(name)) throw ArchiveError("Unsafe entry name in archive: " + name);
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!is_safe_name(link)) throw ArchiveError("Unsafe link in archive: " + name);
      archive_entry_set_hardlink(entry, (root / link).c_str());
    }
    // A declared size already past the bound is refused before anything of it is written.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0 &&
        static_cast<uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes - total)
      throw too_big();
    undo.before(root, name);
    // Names were checked above; each is placed under the canonical target (which holds no links).
    archive_entry_set_pathname(entry, (root / name).c_str());
    // Owner and special bits never come from the archive.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    r = archive_write_header(out.get(), entry);
    if (r < ARCHIVE_WARN) fail(out.get(), "Cannot unpack " + name);
    // Counted as the blocks arrive, not as declared: headers can lie. Holes count too.
    uint64_t extent = 0;
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      r = archive_read_data_block(in.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) fail(in.get(), "Cannot read " + name);
      extent = std::max(extent, static_cast<uint64_t>(offset < 0 ? 0 : offset) + size);
      if (extent > limits.max_total_bytes - total) throw too_big();
      if (archive_write_data_block(out.get(), buf, size, offset) < ARCHIVE_WARN)
        fail(out.get(), "Cannot write " + name);
    }
    total += extent;
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) fail(out.get(), "Cannot finish " + name);
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) fail(out.get(), "Cannot finish unpacking");
}

void extract(const stdfs::path& archive_path, const stdfs::path& target, const Limits& limits) {
  std::error_code ec;
  const bool target_is_new = stdfs::symlink_status(target, ec).type() == stdfs::file_type::not_found;
  stdfs::create_directories(target);
  const stdfs::path root = stdfs::canonical(target);
  Undo undo(target_is_new);
  try {
    // The reader and the disk writer are closed before anything is removed.
    extract_entries(archive_path, root, limits, undo);
  } catch (...) {
    undo.run(root);
    throw;
  }
}

}  // namespace

// 0 on success; otherwise the reason in `error` (NUL-terminated, cut to `error_len`).
extern "C" __attribute__((visibility("default"))) int tavrel_extract_archive(const char* archive, const char* target,
                                                                            uint64_t max_total_bytes,
                                                                            uint64_t max_entries, char* error,
                                                                            size_t error_len) {
  try {
    extract(archive, target, Limits{max_total_bytes, max_entries});
    return 0;
  } catch (const std::exception& e) {
    if (error_len > 0) {
      std::snprintf(error, error_len, "%s", e.what());
    }
    return 1;
  }
}
