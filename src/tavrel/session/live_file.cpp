#include "tavrel/session/live_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/session/archive.hpp"

namespace tavrel::session {
namespace {

// str.strip() of a line without copying it: ASCII white space is trimmed here; a line that begins or
// ends with a non-ASCII byte goes through the full Unicode-aware strip.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }

std::string_view strip_line(std::string_view line, std::string& storage) {
  while (!line.empty() && ascii_space(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  while (!line.empty() && ascii_space(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 || static_cast<unsigned char>(line.back()) >= 0x80)) {
    // Only valid UTF-8 may be stripped (strip would replace bad bytes and hide them from the parser).
    if (text::is_valid_utf8(line)) {
      storage = text::strip(line);
      return storage;
    }
  }
  return line;
}

json::DumpOptions utf8_lines() {
  json::DumpOptions opt;
  opt.ensure_ascii = false;
  return opt;
}

void pwrite_all(int fd, std::string_view data, std::uint64_t offset, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// Appends first, then patches the metadata line: a crash in between leaves the old metadata line
// over every record, a valid file. False when the file is not the one the plan was made for.
bool patch_live_file(const SaveJob& job) {
  const int fd = ::open(job.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return false;
    throw std::system_error(errno, std::generic_category(), "cannot open " + job.path.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot stat " + job.path.string());
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != job.expected_size) return false;
  pwrite_all(fd, job.appended, job.expected_size, job.path);
  pwrite_all(fd, job.meta_bytes, job.meta_offset, job.path);
  return true;
}

}  // namespace

LoadedFile load_live_file(const std::filesystem::path& path, const std::string& key) {
  LoadedFile out;
  try {
    // Only tavrel writes session files: anything but a regular file there (a FIFO, a symbolic link)
    // fails the load like a file that cannot be parsed.
    auto content = fs::read_file(path, fs::Follow::no_links);
    if (!content) return out;

    std::vector<Json> records;
    std::string text;
    std::vector<size_t> ends;
    // Room for the next turns' lines, so that the first append after a load does not copy the
    // whole text on the loop.
    text.reserve(content->size() + std::min<size_t>(size_t{64} << 10, content->size() / 4));
    Json metadata = Json::object();
    std::optional<TimePoint> created_at;
    std::string meta_line;
    // Whether the file is byte for byte what a save of the loaded session writes (then later saves
    // may append to it).
    bool canonical = true;
    bool seen_metadata = false;
    size_t line_no = 0;
    std::string_view rest = *content;
    std::string stripped;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      const bool unterminated = nl == std::string_view::npos;
      const std::string_view raw = rest.substr(0, nl);
      rest = unterminated ? std::string_view{} : rest.substr(nl + 1);
      const std::string_view line = strip_line(raw, stripped);
      if (unterminated) canonical = false;
      if (line.empty()) {
        canonical = false;
        continue;
      }
      Json value;
      try {
        value = json::parse(line);
      } catch (const std::exception&) {
        // A crash in the middle of an append leaves the last line cut short: the records before it
        // are whole, and the cut one was never answered.
        if (unterminated && line_no > 0) {
          out.dropped_unfinished_line = true;
          break;
        }
        throw;
      }
      if (!value.is_object()) throw std::runtime_error("line is not a JSON object: " + text::prefix(line, 80));
      auto type = value.find("_type");
      if (type != value.end() && *type == "metadata") {
        if (line_no != 0 || seen_metadata || json::dumps(value) != raw) canonical = false;
        seen_metadata = true;
        meta_line = std::string(raw);
        auto meta = value.find("metadata");
        metadata = meta != value.end() ? std::move(*meta) : Json::object();
        auto created = value.find("created_at");
        if (created != value.end() && !created->is_null() &&
            !(created->is_string() && created->get_ref<const std::string&>().empty())) {
          auto tp = created->is_string() ? time::parse_iso(created->get_ref<const std::string&>()) : std::nullopt;
          if (!tp) throw std::runtime_error("Invalid isoformat string: " + json::dumps(*created));
          created_at = *tp;
        }
        ++line_no;
        continue;
      }
      const size_t before = text.size();
      text += record_line(value);
      if (canonical && std::string_view(text).substr(before) != raw) canonical = false;
      text += '\n';
      ends.push_back(text.size());
      records.push_back(std::move(value));
      ++line_no;
    }
    if (!seen_metadata) canonical = false;
    const auto now = time::SysClock::now();
    const size_t count = records.size();
    out.session = std::make_shared<Session>(key, MessageList(std::move(text), std::move(ends), std::move(records)),
                                            created_at.value_or(now), now, std::move(metadata));
    if (canonical && !out.dropped_unfinished_line)
      out.state = LiveFileState{0, count, std::move(meta_line), static_cast<std::uint64_t>(content->size())};
  } catch (const std::exception& e) {
    out.session.reset();
    out.error = e.what();
  }
  return out;
}

SaveOutcome run_save_job(const SaveJob& job) {
  SaveOutcome out;
  std::lock_guard lock(job.gate->mutex);
  if (job.seq < job.gate->last_seq) {
    out.superseded = true;
    return out;
  }
  try {
    if (!job.archive.empty()) {
      fs::ensure_dir(job.archive_dir);
      for (const auto& [day, list] : job.archive) {
        std::string lines;
        for (const Json& msg : list) {
          lines += json::dumps(msg, utf8_lines());
          lines += '\n';
        }
        append_to_file(job.archive_dir / (day + ".jsonl"), lines);
        ++out.days_written;
      }
    }
    if (job.move_aside && fs::entry_exists(job.path)) out.moved_aside = fs::move_aside_corrupt(job.path);
    switch (job.kind) {
      case SaveJob::Kind::none: {
        // Nothing changed, as long as the file is still there as it was left.
        struct stat st {};
        if (::lstat(job.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != job.expected_size) {
          out.stale = true;
          return out;
        }
        out.size = job.expected_size;
        break;
      }
      case SaveJob::Kind::patch:
        if (!patch_live_file(job)) {
          out.stale = true;
          return out;
        }
        out.size = job.expected_size + job.appended.size();
        break;
      case SaveJob::Kind::rewrite:
        // Saved several times a turn: the rename keeps the file whole; a sync per save would cost
        // more than the save itself.
        fs::write_file_atomic(job.path, job.whole, fs::Access::keep, false);
        out.size = job.whole.size();
        break;
    }
    job.gate->last_seq = job.seq;
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace tavrel::session
