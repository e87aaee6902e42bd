/*
 * Decides whether a tool call may go ahead, judging it by the file paths it names or by the MCP
 * server that owns the tool. check_tool_call gathers resolved paths with extract_paths, compares
 * them with the workspace, the skills directory and the trusted directories, and in strict mode
 * asks a person about the others. A question sent by _put_question waits in pending_ until
 * handle_response delivers an answer, time runs out or the wait is cancelled. Permanent path
 * approvals go into the trusted-paths file, cached under a stamp; those for MCP tools go into
 * mcp_always_.
 */
#include "tavrel/agent/permissions/checker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::agent::permissions {
namespace stdfs = std::filesystem;
using tools::is_within;
using tools::resolve_path;

namespace {

bool in(std::string_view name, const auto& names) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A non-empty text member, or nothing (absent, empty, or not text).
std::optional<std::string> text_member(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The last component of a command word, as Python's PurePath.name gives it.
std::string last_component(std::string_view word) {
  while (word.size() > 1 && word.back() == '/') word.remove_suffix(1);
  const size_t slash = word.rfind('/');
  return std::string(slash == std::string_view::npos ? word : word.substr(slash + 1));
}

// An unusable entry gives nothing instead of an error, so add_trusted_path can step over it and
// keep it in the file.
std::optional<stdfs::path> resolve_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("path");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  try {
    return resolve_path(it->get<std::string>());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view to_string(PermissionResult result) {
  switch (result) {
    case PermissionResult::ALLOW:
      return "allow";
    case PermissionResult::DENY:
      return "deny";
    case PermissionResult::ASK:
      return "ask";
  }
  // Reached only by a value outside the enumeration, which reads as a refusal.
  return "deny";
}

// --- trusted-paths file --------------------------------------------------------------------------

stdfs::path trusted_paths_file() { return fs::data_dir() / "trusted_paths.json"; }

// A missing file is an empty list, but one that cannot be parsed or has the wrong shape throws.
// What is returned is always an object with an array under "trusted_directories", and callers
// index it without checking. Other members of the file are passed through, so they survive a
// rewrite by add_trusted_path.
Json read_trusted_paths() {
  // Only tavrel writes it: a FIFO or a link in its place is refused like an unparsable file.
  const std::optional<std::string> content = fs::read_file(trusted_paths_file(), fs::Follow::no_links);
  if (!content) return Json{{"trusted_directories", Json::array()}};
  Json data = json::parse(*content);
  if (!data.is_object()) throw std::runtime_error("trusted paths file is not a JSON object");
  auto it = data.find("trusted_directories");
  if (it == data.end()) {
    data["trusted_directories"] = Json::array();
  } else if (!it->is_array()) {
    throw std::runtime_error("trusted_directories is not a list");
  }
  return data;
}

void write_trusted_paths(const Json& data) {
  const stdfs::path file = trusted_paths_file();
  fs::ensure_dir(file.parent_path());
  json::DumpOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = false;
  fs::write_file_atomic(file, json::dumps(data, opt));
}

// Picks the directory that a permanent approval covers. The spelling of the last component
// decides, without a look at the disk: /a/notes.txt gives /a, while /a/src, /a/.bashrc (dot first)
// and "/a/name." (dot last) give themselves.
stdfs::path trust_directory_for(const stdfs::path& resolved) {
  // Python's notion of a suffix: a dot inside the last component, neither first nor last.
  const std::string name = resolved.filename().string();
  const size_t dot = name.rfind('.');
  const bool has_suffix = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
  return has_suffix ? resolved.parent_path() : resolved;
}

// --- checker -------------------------------------------------------------------------------------

struct PermissionChecker::Pending {
  stdfs::path path;
  std::string mcp_tool;  // set for a question about an MCP tool instead of a path
  // Empty until the first answer. The waiting coroutine tests this, not the notification.
  std::optional<Json> response;
  Notifier answered;
};

// Nanoseconds are compared too, so that two writes within the same second can be told apart.
bool PermissionChecker::FileStamp::operator==(const FileStamp& o) const {
  return exists == o.exists && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && size == o.size &&
         inode == o.inode;
}

PermissionChecker::PermissionChecker(const stdfs::path& workspace, bus::MessageBus& bus)
    : PermissionChecker(workspace, bus, config::get_resource_path("skills")) {}

// Both roots are resolved because is_within is later given resolved candidates; a link in the
// spelling of the workspace would otherwise make its own files look foreign.
PermissionChecker::PermissionChecker(const stdfs::path& workspace, bus::MessageBus& bus,
                                     const stdfs::path& builtin_skills_dir)
    : workspace_(resolve_path(fs::expand_user(workspace.string()))),
      builtin_skills_dir_(resolve_path(builtin_skills_dir)),
      bus_(bus) {}

PermissionChecker::~PermissionChecker() = default;

std::optional<stdfs::path> PermissionChecker::resolve_candidate(std::string_view raw) {
  return resolve_candidate(raw, fs::start_dir());
}

// Blank text and a path that cannot be resolved both give nothing; extract_paths replaces that
// result with "/" for file URLs.
std::optional<stdfs::path> PermissionChecker::resolve_candidate(std::string_view raw, const stdfs::path& base) {
  try {
    const std::string trimmed = text::strip(raw);
    if (trimmed.empty()) return std::nullopt;
    return resolve_candidate_literal(trimmed, base);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Resolves the text as it stands, surrounding blanks included, with ~ expanded and relative paths
// taken from base. A result exists on disk: it is the path itself or its nearest existing
// ancestor.
std::optional<stdfs::path> PermissionChecker::resolve_candidate_literal(std::string_view raw, const stdfs::path& base) {
  try {
    if (raw.empty()) return std::nullopt;
    // resolve_path follows every link of the part that exists; what is left does not exist yet.
    stdfs::path resolved = resolve_path(fs::absolute(fs::expand_user(raw), base));
    // A path that does not exist yet is judged by its nearest existing ancestor, which is where it
    // will be created: write_file makes every missing directory, so a file under a directory that
    // is not there yet (~/.ssh/authorized_keys without ~/.ssh) must not slip past unchecked.
    for (;;) {
      // With /ws/new/a.txt and only /ws present, two rounds fail and drop a.txt and new, and the
      // third returns /ws.
      struct stat st {};
      if (::stat(resolved.c_str(), &st) == 0) return resolved;
      const stdfs::path parent = resolved.parent_path();
      // The root is its own parent, so the climb ends here at the latest.
      if (parent == resolved) return std::nullopt;
      resolved = parent;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Picks likely path arguments out of a shell command without running a shell. A piece between
// separators is examined only if its first word, without directories and in lower case, is in
// PATH_COMMANDS. With cat listed, the piece `/bin/cat -n "a b" c` gives `a b` from the quotes and
// then the plain words `"a`, `b"` and `c`.
std::vector<std::string> PermissionChecker::command_path_candidates(std::string_view command) {
  // The doubled bar stands before the single one, so "||" is taken as one separator.
  static const Regex separators(R"(\s*(?:&&|\|\||;|\|)\s*)");
  static const Regex quoted(R"(["']([^"']+)["'])");
  std::vector<std::string> raw;
  if (text::strip(command).empty()) return raw;
  for (const std::string& part : separators.split(command)) {
    const std::string sub = text::strip(part);
    if (sub.empty()) continue;
    // sub is not blank here, so there is at least one word for front() below.
    const std::vector<std::string> tokens = text::split(sub);
    if (!in(text::lower(last_component(tokens.front())), PATH_COMMANDS)) continue;
    for (std::string& q : quoted.findall(sub)) raw.push_back(std::move(q));
    // Only "-" starts an option here: in a POSIX shell a word beginning with "/" is an absolute
    // path, the most direct way to name a file outside the trusted directories.
    for (size_t i = 1; i < tokens.size(); ++i)
      if (!tokens[i].starts_with('-')) raw.push_back(tokens[i]);
  }
  return raw;
}

std::optional<std::string> PermissionChecker::file_url_path(std::string_view url) {
  // Chromium drops tabs and line breaks anywhere in a typed URL, and blanks and control characters
  // at both ends; the scheme is matched in any case.
  std::string s;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  // The comparison is unsigned because bytes above 0x7F can be negative as plain char and would
  // then count as blanks.
  auto trim = [](std::string& t) {
    size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= 0x20) --e;
    t = t.substr(b, e - b);
  };
  // word has to be given in lower case, as only the characters of t are lowered.
  auto starts_with_word = [](const std::string& t, std::string_view word) {
    if (t.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != word[i]) return false;
    return true;
  };
  trim(s);
  // "view-source:file:///etc/passwd" shows the file as well.
  while (starts_with_word(s, "view-source:")) {
    // Blanks may stand between the prefix and what follows, so the rest is trimmed again before
    // the next test. The loop also takes off a repeated prefix.
    s.erase(0, std::string_view("view-source:").size());
    trim(s);
  }
  if (!starts_with_word(s, "file:")) return std::nullopt;
  std::string rest = s.substr(5);
  // Backslashes are turned before the host test, so that a host written after two of them is
  // recognised below.
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // Cut before decoding: an encoded "%3F" belongs to the file name and does not start a query.
  if (const size_t end = rest.find_first_of("?#"); end != std::string::npos) rest.resize(end);
  // A host part ("file://localhost/etc") is dropped: whatever it names, the path is what is read.
  if (rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    rest = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  }
  std::string path;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is. Decoding happens once, so
    // "%2541" gives "%41" and not "A".
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  // "file:etc/passwd" has no slash after the scheme; its path is taken from the root.
  if (!path.starts_with('/')) path.insert(0, "/");
  return path;
}

// Collects the resolved paths named by a call's arguments. An empty list means check_tool_call has
// nothing to judge and lets the call pass. Which arguments are read depends on the tool, and a
// tool not handled here yields no paths. Relative paths in commands and scripts start from their
// working directory, the others from fs::start_dir().
std::vector<stdfs::path> PermissionChecker::extract_paths(std::string_view tool_name, const Json& arguments) const {
  std::vector<stdfs::path> paths;
  // Keeps the first of equal paths, so one call does not raise the same question twice.
  auto add = [&](std::optional<stdfs::path> p) {
    if (p && std::find(paths.begin(), paths.end(), *p) == paths.end()) paths.push_back(std::move(*p));
  };
  // A path argument is judged trimmed, and also as the tool takes it when that differs: a tool
  // that uses " /ws/x" unchanged touches "<start dir>/ /ws/x", not the workspace.
  auto add_argument = [&](const std::string& raw) {
    add(resolve_candidate(raw));
    const std::string trimmed = text::strip(raw);
    if (trimmed.empty() || trimmed == raw) return;
    try {
      add(resolve_candidate_literal(raw, fs::start_dir()));
    } catch (const std::exception&) {
    }
  };

  if (in(tool_name, PATH_TOOLS)) {
    if (auto path = text_member(arguments, "path")) add_argument(*path);
    return paths;
  }
  if (tool_name == "browser") {
    const std::optional<std::string> action = text_member(arguments, "action");
    if (!action) return paths;
    if (*action == "screenshot" || *action == "pdf") {
      if (auto path = text_member(arguments, "path")) add_argument(*path);
    } else if (*action == "upload") {
      // The tool splits at ";" and trims each piece, as judged here.
      if (auto path = text_member(arguments, "path"))
        for (const std::string& piece : text::split(*path, ";")) add(resolve_candidate(piece));
    } else if (*action == "open" || *action == "navigate") {
      if (auto url = text_member(arguments, "url")) {
        if (auto local = file_url_path(*url)) {
          // A file URL that names no resolvable path (a NUL byte) is judged as the whole disk
          // rather than waved through.
          std::optional<stdfs::path> resolved = resolve_candidate(*local);
          add(resolved ? std::move(resolved) : std::optional<stdfs::path>(stdfs::path("/")));
        }
      }
    }
    return paths;
  }
  if (tool_name == "message") {
    for (const char* key : {"images", "files"}) {
      // text_member makes this test for the other tools; the lists are read directly here.
      if (!arguments.is_object()) break;
      auto it = arguments.find(key);
      if (it == arguments.end() || !it->is_array()) continue;
      for (const Json& entry : *it)
        if (entry.is_string() && !entry.get_ref<const std::string&>().empty()) add_argument(entry.get<std::string>());
    }
    return paths;
  }
  if (tool_name == "vision") {
    if (auto image = text_member(arguments, "image")) add_argument(*image);
    return paths;
  }
  if (!in(tool_name, EXEC_TOOLS)) return paths;

  // Commands and scripts run in their working directory (the workspace unless the call names
  // another), so their relative paths are judged there, not in the back end's own directory.
  const std::optional<std::string> working_dir = text_member(arguments, "working_dir");
  // With working_dir "/srv", the word "data/a.csv" is judged as /srv/data/a.csv; without one it is
  // judged under the workspace.
  const stdfs::path base = working_dir ? fs::absolute(fs::expand_user(*working_dir)) : workspace_;
  if (tool_name == "exec") {
    if (auto command = text_member(arguments, "command"))
      for (const std::string& raw : command_path_candidates(*command)) add(resolve_candidate(raw, base));
  } else if (auto file = text_member(arguments, "file")) {
    add(resolve_candidate(*file, base));
  }
  // The directory itself is judged too, since a command without any path argument still acts
  // there.
  if (working_dir) add(resolve_candidate(*working_dir));
  return paths;
}

// These two roots need no approval. The limit to the workspace accepts them alone, whereas
// is_trusted adds the user's list.
bool PermissionChecker::_inside_workspace_or_skills(const stdfs::path& resolved) const {
  return is_within(resolved, workspace_) || is_within(resolved, builtin_skills_dir_);
}

// The fixed roots are tested first, so a path in the workspace does not cause the list file to be
// looked at.
bool PermissionChecker::is_trusted(const stdfs::path& resolved) {
  if (_inside_workspace_or_skills(resolved)) return true;
  for (const stdfs::path& dir : trusted_directories())
    if (is_within(resolved, dir)) return true;
  return false;
}

PermissionChecker::FileStamp PermissionChecker::_stamp() {
  FileStamp stamp;
  struct stat st {};
  if (::stat(trusted_paths_file().c_str(), &st) == 0) {
    stamp.exists = true;
    stamp.mtime = st.st_mtim;
    stamp.size = static_cast<uintmax_t>(st.st_size);
    stamp.inode = static_cast<uintmax_t>(st.st_ino);
  }
  return stamp;
}

// Returns a reference to the cache itself, so it should not be held across a later call, which may
// clear and refill the list.
const std::vector<stdfs::path>& PermissionChecker::trusted_directories() {
  // Other writers (the desktop settings) replace the file too: a changed modification time, size
  // or inode means it has to be read again.
  const FileStamp stamp = _stamp();
  if (cache_valid_ && stamp == cache_stamp_) return trusted_cache_;
  trusted_cache_.clear();
  cache_stamp_ = stamp;
  // Set before loading, so a file that fails to load is reported once and not read again until its
  // stamp changes or add_trusted_path resets the flag.
  cache_valid_ = true;
  if (!stamp.exists) return trusted_cache_;
  try {
    const Json data = read_trusted_paths();
    for (const Json& entry : data["trusted_directories"]) {
      // The first bad entry ends the load; directories read before it stay in the list.
      if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
        throw std::runtime_error("entry without a path: " + json::dumps(entry));
      trusted_cache_.push_back(resolve_path(entry["path"].get<std::string>()));
    }
  } catch (const std::exception& e) {
    log::warning("Failed to load trusted paths: {}", e.what());
  }
  return trusted_cache_;
}

// Adds the directory chosen by trust_directory_for and writes the list back without nested
// entries. With /a listed, adding /a/b changes nothing; with /a/b listed, adding /a replaces it. A
// failed write throws, which _take_answer catches.
void PermissionChecker::add_trusted_path(const stdfs::path& path) {
  const stdfs::path file = trusted_paths_file();
  fs::ensure_dir(file.parent_path());
  Json data;
  bool unusable = false;
  try {
    data = read_trusted_paths();
  } catch (const std::exception& e) {
    log::warning("Failed to load trusted paths: {}", e.what());
    unusable = true;
    data = Json{{"trusted_directories", Json::array()}};
  }

  const stdfs::path directory = trust_directory_for(resolve_path(path));
  Json& entries = data["trusted_directories"];
  for (const Json& entry : entries) {
    if (auto existing = resolve_entry(entry); existing && is_within(directory, *existing)) return;
  }
  Json kept = Json::array();
  for (Json& entry : entries) {
    auto existing = resolve_entry(entry);
    // The new directory makes entries inside it redundant. Entries that cannot be resolved are
    // kept as they stand.
    if (existing && is_within(*existing, directory)) continue;
    kept.push_back(std::move(entry));
  }
  Json added = Json::object();
  added["path"] = directory.string();
  added["added_at"] = time::now_iso();
  added["source"] = "user_approval";
  kept.push_back(std::move(added));
  // entries refers into data, so this puts the new list in place beside the file's other members.
  entries = std::move(kept);

  // A file we could not read is kept aside rather than overwritten: it is the user's list.
  if (unusable && fs::entry_exists(file)) {
    try {
      const stdfs::path aside = fs::move_aside_corrupt(file);
      log::warning("Unreadable trusted paths file moved to {}", aside.string());
    } catch (const std::exception& e) {
      log::warning("Could not move the unreadable trusted paths file aside: {}", e.what());
    }
  }
  write_trusted_paths(data);
  // Forces a reload even if the new file happens to carry the same stamp.
  cache_valid_ = false;
  log::info("Saved trusted path: {}", directory.string());
}

// Path questions for calls on this channel go straight to the handler instead of over the bus.
// check_tool_call uses it only when both the channel name and the handler are set.
void PermissionChecker::set_question_handler(std::string channel, QuestionHandler handler) {
  handler_channel_ = std::move(channel);
  question_handler_ = std::move(handler);
}

// The order of the tests matters: the owner of an MCP tool is looked up first, then comes the
// limit to the workspace, which no approval lifts, then mode and channel, and a person is asked
// last. A default PermissionDecision lets the call go ahead; the others carry the text of the
// refusal.
awaitable<PermissionDecision> PermissionChecker::check_tool_call(std::string tool_name, Json arguments,
                                                                 std::string channel, std::string chat_id,
                                                                 Questions questions) {
  if (mcp_lookup_) {
    if (auto owner = mcp_lookup_(tool_name)) {
      // Covers the settings under which _check_mcp_call might ask. With the limit to the workspace
      // on, no question arises there, so a background call goes through the normal check.
      if (questions == Questions::refuse && permission_mode_ == "strict" && !restrict_to_workspace_ &&
          !mcp_always_.contains(tool_name)) {
        log::info("Permission for MCP tool {} refused without asking: nobody watches a background task", tool_name);
        co_return PermissionDecision{false, "User denied permission to use MCP tool " + tool_name};
      }
      co_return co_await _check_mcp_call(std::move(tool_name), std::move(*owner), std::move(channel), std::move(chat_id));
    }
  }
  const std::vector<stdfs::path> paths = extract_paths(tool_name, arguments);
  if (paths.empty()) co_return PermissionDecision{};

  if (restrict_to_workspace_) {
    // Trusted directories do not count here, and the first path outside the two roots ends the
    // check.
    for (const stdfs::path& p : paths)
      if (!_inside_workspace_or_skills(p))
        co_return PermissionDecision{false, fmt::format("工作目录限制已开启，禁止访问: {}", p.string())};
    co_return PermissionDecision{};
  }

  // The three ways to reach someone: a question over the bus, the handler, or the chat's asker.
  // The handler has precedence over an asker on the same channel. When none applies, or the mode
  // is not strict, the call passes without a question.
  const bool desktop = channel == "main" && !chat_id.starts_with("team-");
  const bool local = question_handler_ && !handler_channel_.empty() && channel == handler_channel_;
  const bool chat = !local && _asker_for(channel) != nullptr;
  if (permission_mode_ != "strict" || !(desktop || local || chat)) co_return PermissionDecision{};

  for (const stdfs::path& p : paths) {
    // Looked up anew for each path: once a permanent approval of /a/x.txt has put /a on the list,
    // /a/y.txt in the same call raises no second question. A one-time approval covers just its own
    // path.
    if (is_trusted(p)) continue;
    bool approved = false;
    if (questions == Questions::refuse) {
      log::info("Permission for {} refused without asking: nobody watches a background task", p.string());
    } else if (local) {
      approved = co_await _ask_handler(p);
    } else {
      approved = co_await _ask_user(p, channel, chat_id);
    }
    if (!approved) co_return PermissionDecision{false, fmt::format("访问路径 {} 的权限被拒绝", p.string())};
  }
  co_return PermissionDecision{};
}

// Cancellation and a failing handler both count as a refusal, so the tool does not run for want of
// an answer.
awaitable<bool> PermissionChecker::_ask_handler(stdfs::path path) {
  // The handler may be replaced while it waits: the call keeps its own copy.
  QuestionHandler handler = question_handler_;
  std::optional<Json> answer;
  try {
    answer = co_await handler(path, trust_directory_for(path));
  } catch (const Cancelled&) {
    log::info("Permission question for {} cancelled by user interrupt", path.string());
    co_return false;
  } catch (const std::exception& e) {
    log::warning("Permission question for {} failed: {}", path.string(), e.what());
    co_return false;
  }
  // This route has no entry in pending_ and does not pass through handle_response, so a permanent
  // approval is saved from here.
  co_return _take_answer(path, *answer);
}

// Anything but the boolean true under "approved" is a refusal, and "trust_type" matters only
// together with an approval. If saving fails, the approval still holds for this call but is not
// remembered.
bool PermissionChecker::_take_answer(const stdfs::path& path, const Json& answer) {
  const bool approved = answer.is_object() && answer.contains("approved") && answer["approved"].is_boolean() &&
                        answer["approved"].get<bool>();
  const bool permanent = answer.is_object() && answer.contains("trust_type") && answer["trust_type"] == "permanent";
  if (approved && permanent) {
    try {
      add_trusted_path(path);
    } catch (const std::exception& e) {
      log::error("Failed to save trusted path: {}", e.what());
    }
  }
  return approved;
}

ChatAsker* PermissionChecker::_asker_for(const std::string& channel) const {
  auto it = chat_askers_.find(channel);
  return it == chat_askers_.end() ? nullptr : it->second;
}

// A null asker removes the channel's entry. The pointer is stored without ownership, so an asker
// has to be removed before it is destroyed.
void PermissionChecker::set_chat_asker(const std::string& channel, ChatAsker* asker) {
  if (asker) chat_askers_[channel] = asker;
  else chat_askers_.erase(channel);
}

// An id still in use would replace another waiter's entry in pending_, hence the retry.
std::string PermissionChecker::_new_request_id() const {
  std::string request_id = short_id();
  while (pending_.contains(request_id)) request_id = short_id();
  return request_id;
}

// Sends one question and waits for its answer. An empty result stands for a cancelled wait or a
// passed deadline, and both callers treat it as a refusal. A cancellation while the question is
// still being sent is not caught here and reaches the caller, but the entry is removed all the
// same.
awaitable<std::optional<Json>> PermissionChecker::_put_question(std::string request_id, std::shared_ptr<Pending> pending,
                                                               Json event_data, ChatQuestion chat_question,
                                                               std::string channel, std::string chat_id) {
  ChatAsker* asker = _asker_for(channel);
  // Registered before the question goes out, so an answer always finds it; removed however the
  // wait ends, and the chat stops waiting for an answer too.
  pending_[request_id] = pending;
  // The asker is looked up by channel again at the end, since it may have been removed or replaced
  // during the wait and a pointer kept from the start could dangle. The reference to the id stays
  // valid because request_id is a parameter in the coroutine's frame and outlives this local
  // object.
  struct Unregister {
    PermissionChecker& checker;
    const std::string& id;
    std::string channel;
    ~Unregister() {
      checker.pending_.erase(id);
      if (ChatAsker* a = checker._asker_for(channel)) a->permission_settled(id);
    }
  } unregister{*this, request_id, asker ? channel : std::string()};

  auto question_to = [&](std::string to_channel, std::string to_chat, Json data) {
    bus::OutboundMessage question;
    question.channel = std::move(to_channel);
    question.chat_id = std::move(to_chat);
    question.content = "";
    question.metadata = Json::object();
    question.metadata["type"] = "permission_request";
    question.metadata["event_data"] = std::move(data);
    return question;
  };
  if (!asker) {
    co_await bus_.publish_outbound(question_to(channel, chat_id, std::move(event_data)));
  } else {
    // A bot chat: asked there, and shown to the desktop and the phone, which may answer first.
    if (desktop_present_) {
      Json shown = event_data;
      shown["origin"] = channel + ":" + chat_id;
      co_await bus_.publish_outbound(question_to("main", "desktop", std::move(shown)));
    }
    // The same id goes to both places, so whichever answers first settles the one entry.
    chat_question.request_id = request_id;
    chat_question.chat_id = chat_id;
    co_await asker->ask_permission(std::move(chat_question));
  }

  // Zero or a negative value means waiting without a limit.
  const bool limited = question_timeout_.count() > 0;
  // Fixed once, after the question has gone out: waking up without an answer does not extend the
  // time.
  const Clock::time_point deadline = Clock::now() + question_timeout_;
  bool cancelled = false;
  bool timed_out = false;
  try {
    // The stored response ends the wait, not the signal, so an answer given before the wait begins
    // is found at once. One that arrives together with the deadline still counts, because the
    // response is tested again.
    while (!pending->response) {
      if (!limited) {
        co_await pending->answered.wait();
      } else if (!co_await pending->answered.wait_until(deadline) && !pending->response) {
        timed_out = true;
        break;
      }
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    log::info("Permission request {} cancelled by user interrupt", request_id);
    co_return std::nullopt;
  }
  if (timed_out) {
    log::info("Permission request {} unanswered after {} s, refused", request_id, question_timeout_.count());
    co_return std::nullopt;
  }
  co_return *pending->response;
}

// Reports only whether this access is approved. A permanent approval is saved by handle_response
// through _take_answer, so nothing is stored here.
awaitable<bool> PermissionChecker::_ask_user(stdfs::path path, std::string channel, std::string chat_id) {
  const std::string request_id = _new_request_id();
  auto pending = std::make_shared<Pending>();
  pending->path = path;
  Json event_data = Json::object();
  event_data["request_id"] = request_id;
  event_data["path"] = path.string();
  event_data["directory"] = trust_directory_for(path).string();
  ChatQuestion chat;
  chat.path = path.string();
  chat.directory = trust_directory_for(path).string();
  log::info("Permission request {} for {}", request_id, path.string());
  const std::optional<Json> answer =
      co_await _put_question(request_id, pending, std::move(event_data), std::move(chat), channel, chat_id);
  co_return answer && answer->is_object() && answer->contains("approved") && (*answer)["approved"].is_boolean() &&
      (*answer)["approved"].get<bool>();
}

// Judges the call by its server and tool, not by its arguments: no paths are extracted. Under the
// limit to the workspace the owner's trusted flag alone decides, and nobody is asked.
awaitable<PermissionDecision> PermissionChecker::_check_mcp_call(std::string tool_name, McpToolOwner owner,
                                                                 std::string channel, std::string chat_id) {
  if (restrict_to_workspace_) {
    if (owner.trusted) co_return PermissionDecision{};
    co_return PermissionDecision{
        false, fmt::format("工作目录限制已开启，只运行受信任的 MCP 服务器的工具: {} ({})", owner.tool, owner.server)};
  }
  const bool desktop = channel == "main" && !chat_id.starts_with("team-");
  if (permission_mode_ != "strict" || !(desktop || _asker_for(channel))) co_return PermissionDecision{};
  // Keyed by the name the tool is called by, so approving one tool does not extend to the server's
  // others.
  if (mcp_always_.contains(tool_name)) co_return PermissionDecision{};

  const std::string request_id = _new_request_id();
  auto pending = std::make_shared<Pending>();
  // Makes handle_response record a permanent approval for the tool instead of saving a path.
  pending->mcp_tool = tool_name;
  Json event_data = Json::object();
  event_data["request_id"] = request_id;
  event_data["kind"] = "mcp_tool";
  event_data["server"] = owner.server;
  event_data["tool"] = owner.tool;
  event_data["message"] = fmt::format("允许运行 MCP 服务器 {} 的工具 {} 吗？", owner.server, owner.tool);
  ChatQuestion chat;
  chat.server = owner.server;
  chat.tool = owner.tool;
  log::info("Permission request {} for MCP tool {} of server {}", request_id, owner.tool, owner.server);
  const std::optional<Json> given =
      co_await _put_question(request_id, pending, std::move(event_data), std::move(chat), channel, chat_id);
  // A missing answer becomes a null value, which fails the object test below and so counts as a
  // refusal.
  const Json answer = given ? *given : Json();
  const bool approved = answer.is_object() && answer.contains("approved") && answer["approved"] == true;
  if (approved) co_return PermissionDecision{};
  co_return PermissionDecision{false, fmt::format("MCP 服务器 {} 的工具 {} 的调用被拒绝", owner.server, owner.tool)};
}

// Stores the answer for the coroutine waiting in _put_question and wakes it. Permanent approvals
// are recorded here as well, so they do not depend on what the woken coroutine does.
void PermissionChecker::handle_response(const std::string& request_id, const Json& response) {
  auto it = pending_.find(request_id);
  // An entry is gone once its wait has ended, so an answer after the deadline ends up here and
  // changes nothing.
  if (it == pending_.end()) {
    log::warning("Permission response for unknown request {}", request_id);
    return;
  }
  // Holds a reference of its own, because the waiter erases the map entry when it finishes and
  // pending is still used after the notification.
  std::shared_ptr<Pending> pending = it->second;
  // The question reaches the desktop and the phone; the first answer decides.
  if (pending->response) {
    log::warning("Permission request {} already answered", request_id);
    return;
  }
  // Stored before the notification: the woken coroutine looks at the response and would go back to
  // waiting if it were still empty.
  pending->response = response;
  pending->answered.notify_all();
  if (!pending->mcp_tool.empty()) {
    const bool approved = response.is_object() && response.contains("approved") &&
                          response["approved"].is_boolean() && response["approved"].get<bool>();
    const bool permanent =
        response.is_object() && response.contains("trust_type") && response["trust_type"] == "permanent";
    // Unlike a trusted path, this approval is not written to the trusted-paths file.
    if (approved && permanent) mcp_always_.insert(pending->mcp_tool);
    return;
  }
  _take_answer(pending->path, response);
}

}  // namespace tavrel::agent::permissions
