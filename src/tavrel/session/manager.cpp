#include "tavrel/session/manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/session/archive.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/utils/paths.hpp"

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

// list_sessions reads no further into a file than this when looking for its metadata line.
constexpr size_t MAX_METADATA_LINE = size_t{4} << 20;

json::DumpOptions utf8_lines() {
  json::DumpOptions opt;
  opt.ensure_ascii = false;
  return opt;
}

}  // namespace

SessionManager::SessionManager(std::filesystem::path workspace)
    : workspace_(std::move(workspace)),
      sessions_dir_(utils::get_sessions_path()),
      history_dir_(fs::ensure_dir(sessions_dir_ / "history")) {}

std::filesystem::path SessionManager::session_path(const std::string& key) const {
  return sessions_dir_ / (session_file_key(key) + ".jsonl");
}

std::shared_ptr<Session> SessionManager::get_or_create(const std::string& key) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  std::shared_ptr<Session> session;
  try {
    session = load_(key);
  } catch (const std::exception& e) {
    log::warning("Failed to load session {}: {}", key, e.what());
    unreadable_files_.insert(session_file_key(key));
  }
  if (!session) session = std::make_shared<Session>(key);
  cache_[key] = session;
  return session;
}

std::shared_ptr<Session> SessionManager::load_(const std::string& key) {
  // Only tavrel writes session files: anything but a regular file there (a FIFO, a symbolic link)
  // fails the load like a file that cannot be parsed.
  auto content = fs::read_file(session_path(key), fs::Follow::no_links);
  if (!content) return nullptr;

  std::vector<Json> messages;
  messages.reserve(static_cast<size_t>(std::count(content->begin(), content->end(), '\n')));
  Json metadata = Json::object();
  std::optional<TimePoint> created_at;
  std::string_view rest = *content;
  std::string stripped;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = strip_line(rest.substr(0, nl), stripped);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    Json value = json::parse(line);
    if (!value.is_object()) throw std::runtime_error("line is not a JSON object: " + text::prefix(line, 80));
    auto type = value.find("_type");
    if (type != value.end() && *type == "metadata") {
      auto meta = value.find("metadata");
      metadata = meta != value.end() ? std::move(*meta) : Json::object();
      auto created = value.find("created_at");
      if (created != value.end() && !created->is_null() && !(created->is_string() && created->get_ref<const std::string&>().empty())) {
        auto tp = created->is_string() ? time::parse_iso(created->get_ref<const std::string&>()) : std::nullopt;
        if (!tp) throw std::runtime_error("Invalid isoformat string: " + json::dumps(*created));
        created_at = *tp;
      }
      continue;
    }
    messages.push_back(std::move(value));
  }
  const auto now = time::SysClock::now();
  return std::make_shared<Session>(key, std::move(messages), created_at.value_or(now), now, std::move(metadata));
}

std::string SessionManager::serialize(const Session& session) {
  Json head = Json::object();
  head["_type"] = "metadata";
  head["created_at"] = time::to_iso(session.created_at);
  head["updated_at"] = time::to_iso(session.updated_at);
  head["metadata"] = session.metadata;
  std::string out = json::dumps(head);
  out += '\n';
  for (const Json& msg : session.messages) {
    out += json::dumps(msg);
    out += '\n';
  }
  return out;
}

void SessionManager::save(const std::shared_ptr<Session>& session) {
  Session& s = *session;
  if (!s.pending_archive_.empty()) {
    const auto dir = fs::ensure_dir(history_dir_ / session_file_key(s.key));
    const size_t days = s.pending_archive_.size();
    // Each day leaves the pending map as soon as it is written, so a failure on a later day does not
    // append the earlier ones twice when the save is retried.
    while (!s.pending_archive_.empty()) {
      auto& [day, list] = s.pending_archive_.front();
      std::string lines;
      for (const Json& msg : list) {
        lines += json::dumps(msg, utf8_lines());
        lines += '\n';
      }
      const std::string name = day + ".jsonl";
      append_to_file(dir / name, lines);
      log::info("Archived {} messages to {}", list.size(), name);
      s.pending_archive_.erase(s.pending_archive_.begin());
    }
    log::info("Session {}: archived {} days of messages", s.key, days);
  }

  const auto path = session_path(s.key);
  const std::string file_key = session_file_key(s.key);
  if (unreadable_files_.count(file_key)) {
    if (fs::entry_exists(path)) {
      auto aside = fs::move_aside_corrupt(path);
      log::warning("Session {}: kept the unreadable session file as {}", s.key, aside.string());
    }
    unreadable_files_.erase(file_key);
  }
  // Saved several times a turn: the rename keeps the file whole; a sync per save would cost more
  // than the save itself.
  fs::write_file_atomic(path, serialize(s), fs::Access::keep, false);
  cache_[s.key] = session;
}

bool SessionManager::delete_session(const std::string& key) {
  cache_.erase(key);
  const auto path = session_path(key);
  unreadable_files_.erase(session_file_key(key));
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return false;
  return std::filesystem::remove(path);
}

std::vector<SessionInfo> SessionManager::list_sessions() const {
  std::vector<SessionInfo> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sessions_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with('.') || path.extension() != ".jsonl") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    try {
      auto line = fs::read_first_line(path, MAX_METADATA_LINE, fs::Follow::no_links);
      if (!line || !text::is_valid_utf8(*line)) continue;
      const std::string first = text::strip(*line);
      if (first.empty()) continue;
      auto value = json::try_parse(first);
      if (!value || !value->is_object()) continue;
      auto type = value->find("_type");
      if (type == value->end() || *type != "metadata") continue;
      auto as_text = [&](const char* member) {
        auto m = value->find(member);
        return m != value->end() && m->is_string() ? m->get<std::string>() : std::string();
      };
      std::string key = path.stem().string();
      std::replace(key.begin(), key.end(), '_', ':');
      out.push_back(SessionInfo{std::move(key), as_text("created_at"), as_text("updated_at"), path});
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace tavrel::session
