// The unpacking itself, in a module of its own (libtavrel_archive.so) opened on first use: libarchive
// and its compression libraries (and libxml2 with ICU behind them) are then not mapped at every
// start of the program.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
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
  bool check_links;       // symbolic links pointing outside are left out
  bool links_within_top;  // ... outside the top directory of their own path, not just the target
};

using DroppedFn = void (*)(void*, const char*, const char*);

struct Dropped {
  DroppedFn fn;
  void* ctx;
  void operator()(const std::string& name, const std::string& to) const {
    if (fn) fn(ctx, name.c_str(), to.c_str());
  }
};

std::vector<std::string> components(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    out.push_back(s);
  }
  return out;
}

// Whether a symbolic link named `name` (relative to the target) whose text is `to` stays inside the
// target (or inside the top directory of `name`), read as text: absolute links and ".." climbing
// out are refused before anything is written.
bool link_text_stays_inside(const std::string& name, const std::string& to, bool within_top) {
  if (to.empty() || to.front() == '/' || stdfs::path(to).is_absolute()) return false;
  std::vector<std::string> at = components(stdfs::path(name).parent_path());
  const size_t floor = within_top ? 1 : 0;
  if (at.size() < floor) return false;  // a top-level link standing for a whole directory
  for (const auto& part : components(to)) {
    if (part == "..") {
      if (at.size() <= floor) return false;
      at.pop_back();
    } else {
      at.push_back(part);
    }
  }
  return true;
}

bool within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Links that pass the text check can still lead out through other links (a link to "sub/up/../x"
// where sub/up is itself a link to ".."), and a hard link to a link moves it elsewhere: once
// everything is written, each link is resolved on disk and removed when it leads outside. Removing
// one can change where others lead, so the walk repeats until nothing more goes.
void drop_escaping_links(const stdfs::path& root, std::vector<std::string> names, bool within_top,
                         const Dropped& dropped) {
  for (bool removed = true; removed;) {
    removed = false;
    for (auto it = names.begin(); it != names.end();) {
      const stdfs::path link = root / *it;
      std::error_code ec;
      if (!stdfs::is_symlink(stdfs::symlink_status(link, ec))) {
        it = names.erase(it);
        continue;
      }
      const stdfs::path to = stdfs::read_symlink(link, ec);
      bool inside = !ec;
      if (inside) {
        const auto parts = components(*it);
        const stdfs::path box = within_top && !parts.empty() ? root / parts.front() : root;
        const stdfs::path resolved = stdfs::weakly_canonical(link.parent_path() / to, ec);
        inside = !ec && within(resolved, box) && link_text_stays_inside(*it, to.string(), within_top);
      }
      if (inside) {
        ++it;
        continue;
      }
      stdfs::remove(link, ec);
      dropped(*it, to.string());
      removed = true;
      it = names.erase(it);
    }
  }
}

void extract_entries(const stdfs::path& archive_path, const stdfs::path& root, const Limits& limits, Undo& undo,
                     const Dropped& dropped) {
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
  std::vector<std::string> links;  // symbolic and hard links written, checked on disk at the end
  std::map<std::string, std::string> dropped_links;  // symbolic links left out: name -> link text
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
    // An entry below a link that was left out would have gone wherever the link pointed: the
    // archive is refused, as for an entry through any link.
    if (!dropped_links.empty()) {
      stdfs::path prefix;
      for (const auto& part : stdfs::path(name).lexically_normal()) {
        prefix /= part;
        if (dropped_links.count(prefix.string()) && prefix != stdfs::path(name).lexically_normal())
          throw ArchiveError("Unsafe entry name in archive (through a link pointing outside): " + name);
      }
    }
    if (const char* link = archive_entry_hardlink(entry)) {
      if (!is_safe_name(link)) throw ArchiveError("Unsafe link in archive: " + name);
      if (auto it = dropped_links.find(stdfs::path(link).lexically_normal().string()); it != dropped_links.end()) {
        // A hard link to a symbolic link that was left out: the same link under another name.
        dropped(name, it->second);
        if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) fail(in.get(), "Cannot read " + name);
        continue;
      }
      archive_entry_set_hardlink(entry, (root / link).c_str());
      links.push_back(name);
    } else if (limits.check_links && archive_entry_filetype(entry) == AE_IFLNK) {
      // A link pointing outside would let whatever uses the unpacked tree reach other files.
      const char* to = archive_entry_symlink(entry);
      const std::string text = to ? to : "";
      if (!link_text_stays_inside(name, text, limits.links_within_top)) {
        dropped(name, text);
        dropped_links.emplace(stdfs::path(name).lexically_normal().string(), text);
        if (archive_read_data_skip(in.get()) < ARCHIVE_WARN) fail(in.get(), "Cannot read " + name);
        continue;
      }
      links.push_back(name);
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
  if (limits.check_links) drop_escaping_links(root, std::move(links), limits.links_within_top, dropped);
}

void extract(const stdfs::path& archive_path, const stdfs::path& target, const Limits& limits,
             const Dropped& dropped) {
  std::error_code ec;
  const bool target_is_new = stdfs::symlink_status(target, ec).type() == stdfs::file_type::not_found;
  stdfs::create_directories(target);
  const stdfs::path root = stdfs::canonical(target);
  Undo undo(target_is_new);
  try {
    // The reader and the disk writer are closed before anything is removed.
    extract_entries(archive_path, root, limits, undo, dropped);
  } catch (...) {
    undo.run(root);
    throw;
  }
}

}  // namespace

// 0 on success; otherwise the reason in `error` (NUL-terminated, cut to `error_len`). `links`: 0
// keeps symbolic links as they are, 1 leaves out those pointing outside the target, 2 those pointing
// outside their own top directory; each one left out is passed to `on_dropped` (entry name, link text).
extern "C" __attribute__((visibility("default"))) int tavrel_extract_archive(
    const char* archive, const char* target, uint64_t max_total_bytes, uint64_t max_entries, int links,
    void (*on_dropped)(void*, const char*, const char*), void* dropped_ctx, char* error, size_t error_len) {
  try {
    extract(archive, target, Limits{max_total_bytes, max_entries, links != 0, links == 2},
            Dropped{on_dropped, dropped_ctx});
    return 0;
  } catch (const std::exception& e) {
    if (error_len > 0) {
      std::snprintf(error, error_len, "%s", e.what());
    }
    return 1;
  }
}
