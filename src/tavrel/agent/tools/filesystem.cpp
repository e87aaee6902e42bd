/*
 * Carries out the model's file reads, writes, edits and listings and returns each outcome,
 * failures included, as a text. execute picks the directory the turn is confined to and hands it
 * to the tool's run, whose body runs inside report_failures. There resolve makes the path
 * absolute, follows its links with RealPath and checks the result against that directory. From
 * then on the tools open the resolved path and use the given one only in messages. Between calls
 * they keep nothing but the workspace and the default restriction.
 */
#include "tavrel/agent/tools/filesystem.hpp"

#include "tavrel/agent/tools/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {
namespace stdfs = std::filesystem;

namespace {

// A refusal of access: the allowed-directory rule or the system's EACCES/EPERM. Reported as
// "Error: {reason}" rather than with the tool's own prefix.
struct AccessDenied : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An operating-system failure, worded as "[Errno 2] No such file or directory: 'notes.txt'" with
// the path as the model gave it.
[[noreturn]] void raise_os(int err, std::string_view given) {
  // python_repr puts the path in quotes and escapes it, which gives the message its Python look.
  std::string text = fmt::format("[Errno {}] {}: {}", err, std::generic_category().message(err), python_repr(Json(given)));
  if (err == EACCES || err == EPERM) throw AccessDenied(text);
  throw std::runtime_error(text);
}

// --- resolution -----------------------------------------------------------------------------------

std::string parent_of(const std::string& path) {
  // The root is its own parent, so ".." can never climb above "/": "/a/b" gives "/a", "/a" gives
  // "/" and "/" gives "/".
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Walks the components one by one, replacing each symbolic link by its target, so that ".." after a
// link climbs from where the link points (as the kernel will), not from where it sits.
class RealPath {
 public:
  // False when a link cycle was met; `path` is then the looping link with the unresolved rest.
  bool join(std::string& path, std::string_view rest) {
    // An absolute rest, whether the caller's path or a link's target, throws away what was
    // resolved so far. Otherwise path must come in absolute and without a trailing slash, as the
    // joins below add their own.
    if (!rest.empty() && rest.front() == '/') path = "/";
    // Captures rest by reference, so it appends what is still unread at the moment it is called,
    // not the rest the method began with.
    auto append_rest = [&](std::string& p) {
      if (!rest.empty()) p += "/" + std::string(rest);
    };
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      const std::string_view name = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Empty names come from doubled or trailing slashes and mean nothing, just like ".".
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        path = parent_of(path);
        continue;
      }
      std::string next = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
      struct stat st {};
      // A component that cannot be examined, most often because it does not exist, is kept as
      // written. This is what lets write_file resolve the path of a file it is about to create.
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      // A link met before is either finished, and its stored result is reused, or still being
      // resolved further up the recursion, which means it leads back to itself.
      if (auto it = seen_.find(next); it != seen_.end()) {
        if (it->second) {
          path = *it->second;
          continue;
        }
        path = std::move(next);
        append_rest(path);
        return false;
      }
      // The empty mark must be set before the recursive join, because it is how the inner call
      // recognises a cycle. With a -> b and b -> a, the second visit to a finds the mark and ends
      // the walk.
      seen_[next] = std::nullopt;
      // readlink writes no terminating NUL; the string is cut to the returned length instead.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink " + next);
      target.resize(static_cast<size_t>(n));
      // path still names the directory holding the link, so a relative target counts from there:
      // for "/w/x" pointing to "../d", the walk starts at "/w" and ends at "/d".
      if (!join(path, target)) {
        // The inner call has added its own unread part; each level then adds what it had left, so
        // the reported path is complete.
        append_rest(path);
        return false;
      }
      seen_[next] = path;
    }
    return true;
  }

 private:
  // Maps a link's full path to its resolved target, or to nullopt while that target is still being
  // worked out. It lives as long as the object, so one RealPath serves one resolution.
  std::unordered_map<std::string, std::optional<std::string>> seen_;
};

// --- file access ---------------------------------------------------------------------------------

enum class Kind { missing, file, directory, other };

// Follows links, unlike the lstat in RealPath. Errors meaning that the path leads nowhere count as
// missing, so that each tool can word that case itself; anything else, such as a refused
// permission, is raised.
Kind kind_of(const stdfs::path& p, std::string_view given) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EBADF) return Kind::missing;
    raise_os(errno, given);
  }
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

// Opens without waiting for the other end of a FIFO, so that a call can never hang the event loop
// on one; the descriptor is then made blocking again for ordinary reads and writes.
int open_file(const stdfs::path& p, int flags, std::string_view given) {
  // The mode matters only when O_CREAT makes a new file, and the umask narrows it. Opening a FIFO
  // for writing while nobody reads it fails at once with ENXIO, which is raised like any other
  // error.
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) raise_os(errno, given);
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Reads until read returns 0 instead of relying on the size from stat, which can be 0 or out of
// date for files the kernel generates.
std::string read_bytes(const stdfs::path& p, std::string_view given) {
  const int fd = open_file(p, O_RDONLY, given);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      raise_os(err, given);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Strict UTF-8, with the decoder's report in the words model and user know from Python.
void check_utf8(std::string_view data) {
  // Walks the data by decoded characters and throws at the first bad sequence; positions are byte
  // offsets counted from 0.
  size_t pos = 0;
  while (pos < data.size()) {
    const text::Decoded d = text::decode(data, pos);
    if (d.valid) {
      pos += d.size;
      continue;
    }
    const auto first = static_cast<unsigned char>(data[pos]);
    // Bytes 0x80 to 0xC1 cannot begin a character, and those from 0xF5 would lie beyond U+10FFFF.
    // For other first bytes it matters whether the bad sequence reaches the end of the data: with
    // "ab" followed by E2 82 and a d.size of 2, 2 + 2 >= 4 gives "unexpected end of data" for
    // positions 2-3.
    const char* reason = (first >= 0x80 && first < 0xC2) || first >= 0xF5 ? "invalid start byte"
                         : pos + d.size >= data.size()                  ? "unexpected end of data"
                                                                        : "invalid continuation byte";
    if (d.size == 1)
      throw std::runtime_error(
          fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", first, pos, reason));
    throw std::runtime_error(
        fmt::format("'utf-8' codec can't decode bytes in position {}-{}: {}", pos, pos + d.size - 1, reason));
  }
}

// The file as text: strict UTF-8 (a byte-order mark stays), CR LF and lone CR read as LF.
std::string read_text(const stdfs::path& p, std::string_view given) {
  const std::string raw = read_bytes(p, given);
  // Checked on the raw bytes, before line ends are changed, so the reported positions match the
  // file on disk.
  check_utf8(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair so that it counts once: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Replaces the file's content in place (the file keeps its identity, owner and mode).
void write_text(const stdfs::path& p, std::string_view content, std::string_view given) {
  // O_TRUNC empties the file on opening, so the caller must have finished reading the old content
  // and hold the whole new content by now.
  const int fd = open_file(p, O_WRONLY | O_CREAT | O_TRUNC, given);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked for; the pointer and the count move on by what was
    // taken until nothing is left.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      raise_os(err, given);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result decides whether the call
  // succeeded.
  if (::close(fd) != 0) raise_os(errno, given);
}

// Python's os.fsdecode view of a file name for ordering: undecodable bytes become U+DC80..U+DCFF.
std::u32string sort_key(std::string_view name) {
  // Names are compared by code point, and bytes that are not UTF-8 still get a definite place in
  // the order.
  std::u32string key;
  size_t pos = 0;
  while (pos < name.size()) {
    const text::Decoded d = text::decode(name, pos);
    if (d.valid) {
      key.push_back(d.cp);
    } else {
      // An undecodable byte is at least 0x80, so the sum starts at U+DC80; byte 0xFF becomes
      // U+DCFF.
      for (size_t k = 0; k < d.size; ++k) key.push_back(0xDC00 + static_cast<unsigned char>(name[pos + k]));
    }
    pos += d.size;
  }
  return key;
}

// Runs a tool's body and turns whatever it throws into a result text, which is how run keeps its
// promise not to throw. AccessDenied must be caught before std::exception, its base, or refusals
// would get the tool's prefix.
template <class F>
std::string report_failures(std::string_view prefix, F&& body) {
  try {
    return body();
  } catch (const AccessDenied& e) {
    return fmt::format("Error: {}", e.what());
  } catch (const std::exception& e) {
    return fmt::format("{}{}", prefix, e.what());
  } catch (...) {
    return fmt::format("{}unknown error", prefix);
  }
}

}  // namespace

stdfs::path resolve_path(const stdfs::path& path) {
  // Replaced below for relative paths; for an absolute one join starts again from "/" anyway.
  std::string start = "/";
  const std::string given = path.empty() ? std::string(".") : path.string();
  // The system would stop reading the name at the NUL and look at another file than the one judged.
  if (given.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
  // Relative paths count from the directory the program started in, never from the process's
  // current directory, which a run_python snippet may have moved.
  if (given.front() != '/') start = fs::start_dir().string();
  RealPath real;
  std::string resolved = start;
  // On a cycle, resolved has been set to the looping link with its unread rest, which is what the
  // message shows.
  if (!real.join(resolved, given)) throw std::runtime_error("Symlink loop from " + python_repr(Json(resolved)));
  return resolved;
}

// Comparing whole components keeps "/work2" from counting as part of "/work", which a plain text
// prefix would allow.
bool is_within(const stdfs::path& path, const stdfs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

awaitable<std::string> FilesystemTool::execute(Json args, const TurnContext& turn) {
  // The turn's own setting wins when it has one; restrict_ only fills in when it has none.
  const bool restricted = turn.restrict_to_workspace.value_or(restrict_);
  co_return run(args, restricted ? workspace_ : std::nullopt);
}

// Both sides are resolved, so an allowed directory that is itself reached through a link still
// matches. Callers must open the returned path, not the given one, because only the returned one
// was checked.
stdfs::path FilesystemTool::resolve(std::string_view given, const std::optional<stdfs::path>& allowed) {
  const stdfs::path resolved = resolve_path(fs::expand_user(given));
  if (allowed && !is_within(resolved, resolve_path(*allowed)))
    throw AccessDenied(fmt::format("Path {} is outside allowed directory {}", given, allowed->string()));
  return resolved;
}

// --- read_file -----------------------------------------------------------------------------------

std::string ReadFileTool::description() const { return "Read the contents of a file at the given path."; }

Json ReadFileTool::parameters() const {
  // The defaults told to the model here are repeated in run's arg_int calls, and the two must be
  // kept equal.
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to read"},
      "offset": {"type": "integer", "description": "Line number to start reading from (0-based, default: 0)", "default": 0},
      "limit": {"type": "integer", "description": "Maximum number of lines to read (default: 1000). Use -1 for entire file.", "default": 1000}
    },
    "required": ["path"]
  })json");
}

std::string ReadFileTool::run(const Json& args, const std::optional<stdfs::path>& allowed) const {
  return report_failures("Error reading file: ", [&]() -> std::string {
    const std::string path = arg_string(args, "path");
    const int64_t offset = arg_int(args, "offset", 0);
    const int64_t limit = arg_int(args, "limit", 1000);
    const stdfs::path file = resolve(path, allowed);
    // Only regular files go on. A device or FIFO is turned away before it is opened, as reading
    // one might never end.
    switch (kind_of(file, path)) {
      case Kind::missing:
        return "Error: File not found: " + path;
      case Kind::file:
        break;
      default:
        return "Error: Not a file: " + path;
    }
    const std::vector<std::string> lines = text::splitlines(read_text(file, path));

    // Slice semantics: negative bounds count from the end, then both are clamped to the lines.
    const __int128 n = static_cast<__int128>(lines.size());
    auto clamp = [n](__int128 i) {
      if (i < 0) i += n;
      return std::clamp<__int128>(i, 0, n);
    };
    const __int128 start = clamp(offset);
    const __int128 end = clamp(limit == -1 ? n : static_cast<__int128>(offset) + limit);
    std::string out;
    for (__int128 i = start; i < end; ++i) {
      // The line feed goes between lines only, so the result does not end in one of its own
      // making.
      if (i > start) out += '\n';
      out += lines[static_cast<size_t>(i)];
    }
    return out;
  });
}

// --- write_file ----------------------------------------------------------------------------------

std::string WriteFileTool::description() const {
  return "Write content to a file at the given path. Creates parent directories if needed.";
}

Json WriteFileTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to write to"},
      "content": {"type": "string", "description": "The content to write"}
    },
    "required": ["path", "content"]
  })json");
}

// There is no kind check here: a missing file is created, and a directory in its place fails in
// open and is reported from there. The content is written byte for byte, and the count in the
// answer is in bytes, not characters.
std::string WriteFileTool::run(const Json& args, const std::optional<stdfs::path>& allowed) const {
  return report_failures("Error writing file: ", [&]() -> std::string {
    const std::string path = arg_string(args, "path");
    const std::string content = arg_string(args, "content");
    const stdfs::path file = resolve(path, allowed);
    std::error_code ec;
    // Runs after resolve, so no directory is made for a path that was refused. Parents that
    // already exist are no error.
    stdfs::create_directories(file.parent_path(), ec);
    if (ec) raise_os(ec.value(), path);
    write_text(file, content, path);
    return fmt::format("Successfully wrote {} bytes to {}", content.size(), path);
  });
}

// --- edit_file -----------------------------------------------------------------------------------

std::string EditFileTool::description() const {
  return "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the file.";
}

Json EditFileTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The file path to edit"},
      "old_text": {"type": "string", "description": "The exact text to find and replace"},
      "new_text": {"type": "string", "description": "The text to replace with"},
      "replace_all": {"type": "boolean", "description": "Replace all occurrences of old_text (default: false)", "default": false}
    },
    "required": ["path", "old_text", "new_text"]
  })json");
}

// Reads the whole file, builds the new text in memory and writes only after every check has
// passed, so a refused edit leaves the file untouched. Matching works on text with LF line ends,
// and that text is also what is written back.
std::string EditFileTool::run(const Json& args, const std::optional<stdfs::path>& allowed) const {
  return report_failures("Error editing file: ", [&]() -> std::string {
    const std::string path = arg_string(args, "path");
    const std::string old_text = arg_string(args, "old_text");
    const std::string new_text = arg_string(args, "new_text");
    const bool replace_all = arg_bool(args, "replace_all", false);
    const stdfs::path file = resolve(path, allowed);
    const Kind kind = kind_of(file, path);
    if (kind == Kind::missing) return "Error: File not found: " + path;
    // A device or FIFO has no text to edit, and reading one like /dev/zero would never end.
    if (kind == Kind::other) return "Error editing file: Not a file: " + path;
    const std::string content = read_text(file, path);

    // Non-overlapping, left to right; the empty text occurs before every character and at the end.
    size_t count = 0;
    // Counted without searching, because find with an empty text would return the same position
    // forever. "abc" counts 4, so it needs replace_all; an empty file counts 1 and can be filled
    // without it.
    if (old_text.empty()) {
      count = text::length(content) + 1;
    } else {
      // Continues behind each match, so "aa" is found twice in "aaaa", at 0 and 2, and not three
      // times.
      for (size_t at = content.find(old_text); at != std::string::npos; at = content.find(old_text, at + old_text.size()))
        ++count;
    }
    if (count == 0) return "Error: old_text not found in file. Make sure it matches exactly.";
    if (count > 1 && !replace_all)
      return fmt::format(
          "Warning: old_text appears {} times. Either provide more context to make it unique, or set replace_all=true "
          "to replace all occurrences.",
          count);

    std::string updated;
    if (replace_all) {
      updated = text::replace_all(content, old_text, new_text);
    } else {
      // The count is exactly 1 here, so find cannot come back with npos.
      const size_t at = content.find(old_text);
      updated = content.substr(0, at) + new_text + content.substr(at + old_text.size());
    }
    write_text(file, updated, path);
    if (count > 1) return fmt::format("Successfully edited {}: replaced {} occurrences", path, count);
    return "Successfully edited " + path;
  });
}

// --- list_dir ------------------------------------------------------------------------------------

std::string ListDirTool::description() const { return "List the contents of a directory."; }

Json ListDirTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "The directory path to list"}
    },
    "required": ["path"]
  })json");
}

std::string ListDirTool::run(const Json& args, const std::optional<stdfs::path>& allowed) const {
  return report_failures("Error listing directory: ", [&]() -> std::string {
    const std::string path = arg_string(args, "path");
    const stdfs::path dir = resolve(path, allowed);
    switch (kind_of(dir, path)) {
      case Kind::missing:
        return "Error: Directory not found: " + path;
      case Kind::directory:
        break;
      default:
        return "Error: Not a directory: " + path;
    }

    // Every way out of the loop below closes the handle first, as nothing else owns it.
    DIR* handle = ::opendir(dir.c_str());
    if (!handle) raise_os(errno, path);
    std::vector<std::pair<std::u32string, std::string>> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and leaves errno alone at the end.
      // Clearing it before each call is what tells the two apart.
      errno = 0;
      const dirent* entry = ::readdir(handle);
      if (!entry) {
        const int err = errno;
        ::closedir(handle);
        if (err != 0) raise_os(err, path);
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The key comes first in the pair, so the sort below follows code points; the raw name is
      // kept for output and for looking up the entry.
      names.emplace_back(sort_key(name), name);
    }
    if (names.empty()) return fmt::format("Directory {} is empty", path);
    std::sort(names.begin(), names.end());

    std::string out;
    for (const auto& [key, name] : names) {
      std::error_code ec;
      const bool is_dir = stdfs::is_directory(dir / name, ec);  // follows links; unreadable counts as a file
      if (!out.empty()) out += '\n';
      out += is_dir ? "📁 " : "📄 ";
      out += name;
    }
    return out;
  });
}

void install_filesystem_tools(ToolRegistry& registry, const ToolSetup& setup) {
  // Confined by the permission mode of each call's turn, the configured one by default.
  const bool restricted = setup.restrict_to_workspace;
  // Each tool gets the workspace even when restriction is off by default, so that a single turn
  // can still switch it on.
  registry.register_tool(std::make_shared<ReadFileTool>(setup.workspace, restricted));
  registry.register_tool(std::make_shared<WriteFileTool>(setup.workspace, restricted));
  registry.register_tool(std::make_shared<EditFileTool>(setup.workspace, restricted));
  registry.register_tool(std::make_shared<ListDirTool>(setup.workspace, restricted));
}

}  // namespace tavrel::agent::tools
