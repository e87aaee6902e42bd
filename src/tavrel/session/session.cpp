#include "tavrel/session/session.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <unordered_set>

#include "tavrel/core/log.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::session {
namespace {

bool is_empty_record(const Json& j) { return j.is_null() || ((j.is_object() || j.is_array()) && j.empty()); }

}  // namespace

Session::Session(std::string key_) : key(std::move(key_)), created_at(time::SysClock::now()), updated_at(created_at) {}

Session::Session(std::string key_, std::vector<Json> messages_)
    : Session(std::move(key_), std::move(messages_), time::SysClock::now(), time::SysClock::now()) {}

Session::Session(std::string key_, std::vector<Json> messages_, TimePoint created, TimePoint updated, Json metadata_)
    : Session(std::move(key_), MessageList(std::move(messages_)), created, updated, std::move(metadata_)) {}

Session::Session(std::string key_, MessageList messages_, TimePoint created, TimePoint updated, Json metadata_)
    : key(std::move(key_)),
      messages(std::move(messages_)),
      created_at(created),
      updated_at(updated),
      metadata(metadata_.is_null() ? Json::object() : std::move(metadata_)) {
  const size_t n = std::min(messages.size(), RICH_RECENT_MESSAGES);
  rich_().assign(messages.end() - static_cast<std::ptrdiff_t>(n), messages.end());
}

std::uint64_t Session::next_id_() {
  static std::atomic<std::uint64_t> next{1};  // sessions are loaded on worker threads too
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Session::append_message(const Json& message, const Json& rich_message) {
  auto& rich = rich_();
  messages.push_back(message);
  rich.push_back(is_empty_record(rich_message) ? message : rich_message);
  if (rich_().size() > RICH_RECENT_MESSAGES) {
    const auto excess = static_cast<std::ptrdiff_t>(rich_().size() - RICH_RECENT_MESSAGES);
    rich_().erase(rich_().begin(), rich_().begin() + excess);
  }
}

void Session::append_messages(const std::vector<Json>& list) { append_messages(list, list); }

void Session::append_messages(const std::vector<Json>& list, const std::vector<Json>& rich_list) {
  if (list.size() != rich_list.size())
    throw std::invalid_argument("messages and rich_messages must have the same length");
  for (size_t i = 0; i < list.size(); ++i) append_message(list[i], rich_list[i]);
}

void Session::add_message(std::string_view role, std::string_view content, const Json& fields) {
  Json record = Json::object();
  record["role"] = role;
  record["content"] = content;
  record["timestamp"] = time::now_iso();
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
  append_message(record);
  updated_at = time::SysClock::now();
  if (messages.size() > MAX_MESSAGES) {
    log::info("Session {}: reached {} messages, triggering archive", key, messages.size());
    archive_by_date_();
  }
}

namespace {

// The history view of one record: only the members a chat request carries. Moves from an rvalue.
template <class J>
Json history_view(J&& msg) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(6);  // the members below, without regrowing
  if (!msg.is_object()) {
    out["role"] = nullptr;
    out["content"] = "";
    return out;
  }
  auto take = [&](const char* name, const Json* absent) {
    auto it = msg.find(name);
    if (it == msg.end()) {
      if (absent) out[name] = *absent;
      return;
    }
    if constexpr (std::is_rvalue_reference_v<J&&>) {
      out[name] = std::move(*it);
    } else {
      out[name] = *it;
    }
  };
  const bool tool = str_member(msg, "role") == "tool";
  static const Json null_role, empty_content("");
  take("role", &null_role);
  take("content", &empty_content);
  take("tool_calls", nullptr);
  take("media", nullptr);
  if (tool) {
    take("tool_call_id", nullptr);
    take("name", nullptr);
  }
  take("reasoning_content", nullptr);
  return out;
}

// The history of `taken` records read through `source(i)` (a reference or a value): leading tool
// results, whose calls are no longer there, left out.
template <class Source>
Json history_of(size_t taken, Source&& source) {
  Json history = Json::array();
  auto& list = history.get_ref<Json::array_t&>();
  list.reserve(taken);
  bool leading = true;
  for (size_t i = 0; i < taken; ++i) {
    decltype(auto) msg = source(i);
    if (leading && str_member(msg, "role") == "tool") {
      if (log::enabled(log::Level::debug)) {
        std::string_view name = str_member(msg, "name");
        log::debug("Removing orphaned tool message from start: {}", name.empty() ? "unknown" : name);
      }
      continue;
    }
    leading = false;
    list.push_back(history_view(std::forward<decltype(msg)>(msg)));
  }
  return history;
}

}  // namespace

Json Session::get_history(size_t max_messages) const {
  const size_t total = messages.size();
  const size_t taken = max_messages > 0 && total > max_messages ? max_messages : total;
  const size_t first = total - taken;
  const size_t overlap = std::min(taken, rich_().size());
  const size_t rich_first = rich_().size() - overlap;
  return history_of(taken, [&](size_t i) -> const Json& {  // i counts from the first message taken
    return i >= taken - overlap ? rich_()[rich_first + (i - (taken - overlap))] : messages[first + i];
  });
}

HistorySnapshot Session::history_snapshot() const {
  HistorySnapshot snap;
  // The list's own text, shared: the list writes a copy if it changes while this is held.
  if (auto text = messages.shared_text(); text && !text->empty()) snap.chunks.push_back(std::move(text));
  snap.size = messages.size();
  snap.rich = rich_();
  return snap;
}

Json Session::history_from(HistorySnapshot snapshot) {
  const size_t total = snapshot.size;
  const size_t overlap = std::min(total, snapshot.rich.size());
  const size_t rich_first = snapshot.rich.size() - overlap;
  const size_t from_lines = total - overlap;
  size_t chunk = 0, pos = 0;
  return history_of(total, [&](size_t i) -> Json {  // called for i = 0, 1, 2, ... in order
    if (i >= from_lines) return std::move(snapshot.rich[rich_first + (i - from_lines)]);
    const std::string* text = snapshot.chunks[chunk].get();
    if (pos >= text->size()) {
      text = snapshot.chunks[++chunk].get();
      pos = 0;
    }
    const size_t end = text->find('\n', pos);
    const std::string_view line = std::string_view(*text).substr(pos, end - pos);
    pos = end + 1;
    return json::parse(line);
  });
}

void Session::clear() {
  messages.clear();
  rich_().clear();
  compression_cooldown_remaining_ = 0;
  threshold_cooldown_stage_ = 0;
  updated_at = time::SysClock::now();
}

void Session::trim_rich_tail_() {
  if (messages.empty()) {
    rich_().clear();
    return;
  }
  const size_t limit = std::min(messages.size(), RICH_RECENT_MESSAGES);
  if (rich_().size() > limit) {
    const auto excess = static_cast<std::ptrdiff_t>(rich_().size() - limit);
    rich_().erase(rich_().begin(), rich_().begin() + excess);
  }
}

void Session::archive_by_date_() {
  if (messages.empty()) return;
  const std::string today = time::today_date();
  const size_t n = messages.size();

  std::vector<std::string> day_of(n);
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  for (size_t i = 0; i < n; ++i) {
    day_of[i] = message_day(messages[i]).value_or(today);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == day_of[i]; });
    if (it == groups.end()) {
      groups.emplace_back(day_of[i], std::vector<size_t>{});
      it = groups.end() - 1;
    }
    it->second.push_back(i);
  }

  std::string previous;  // the latest day before today that has messages
  for (const auto& [day, _] : groups)
    if (day < today && day > previous) previous = day;
  auto kept = [&](const std::string& day) { return day == today || (!previous.empty() && day == previous); };

  std::vector<Json> remaining;
  std::vector<size_t> origin;  // index in the old list of each remaining message
  for (auto& [day, indices] : groups) {
    if (kept(day)) {
      for (size_t i : indices) {
        remaining.push_back(messages[i]);
        origin.push_back(i);
      }
      continue;
    }
    auto pending = std::find_if(pending_archive_.begin(), pending_archive_.end(),
                                [&](const auto& p) { return p.first == day; });
    if (pending == pending_archive_.end()) {
      pending_archive_.emplace_back(day, std::vector<Json>{});
      pending = pending_archive_.end() - 1;
    }
    for (size_t i : indices) pending->second.push_back(messages[i]);
  }

  // The rich tail stays aligned with the messages it belongs to: when a later day was archived (the
  // clock went back) or groups were reordered, plain trimming would pair rich versions with the wrong
  // messages, so keep only the newest remaining messages whose rich versions are still known.
  const size_t rich_first = n - rich_().size();
  std::vector<Json> rich;
  for (size_t j = remaining.size(); j-- > 0 && rich.size() < RICH_RECENT_MESSAGES;) {
    if (origin[j] < rich_first) break;
    rich.push_back(std::move(rich_()[origin[j] - rich_first]));
  }
  std::reverse(rich.begin(), rich.end());
  messages.assign(std::move(remaining));
  rich_() = std::move(rich);
  trim_rich_tail_();
}

bool Session::reduce_recent_rich_messages_half() {
  if (rich_().empty()) return false;
  const size_t before = rich_().size();
  const size_t after = before / 2;
  rich_().erase(rich_().begin(),
                              rich_().begin() + static_cast<std::ptrdiff_t>(before - after));
  log::info("Session {}: reduced rich tail from {} to {} messages", key, before, after);
  return true;
}

bool Session::clear_recent_rich_messages() {
  if (rich_().empty()) return false;
  const size_t count = rich_().size();
  rich_().clear();
  log::info("Session {}: cleared rich tail ({} messages)", key, count);
  return true;
}

bool Session::should_run_threshold_compression() const { return compression_cooldown_remaining_ <= 0; }

void Session::start_compression_cooldown() {
  compression_cooldown_remaining_ = COMPRESSION_COOLDOWN_ROUNDS;
  threshold_cooldown_stage_ = 0;
  log::info("Session {}: started compression cooldown for {} rounds", key, compression_cooldown_remaining_);
}

std::string Session::advance_threshold_cooldown_stage() {
  switch (threshold_cooldown_stage_) {
    case 0:
      reduce_recent_rich_messages_half();
      threshold_cooldown_stage_ = 1;
      return "reduce_half";
    case 1:
      clear_recent_rich_messages();
      threshold_cooldown_stage_ = 2;
      return "clear";
    default:
      threshold_cooldown_stage_ = 0;
      return "grow";
  }
}

void Session::advance_compression_cooldown() {
  if (compression_cooldown_remaining_ <= 0) return;
  if (--compression_cooldown_remaining_ == 0) {
    log::info("Session {}: compression cooldown ended", key);
    threshold_cooldown_stage_ = 0;
  }
}

namespace {

// Heap bytes of a parsed value: nodes, member names and strings, with allocator headers.
size_t approx_bytes(const Json& j) {
  constexpr size_t node = sizeof(Json) + 16;
  switch (j.type()) {
    case Json::value_t::string:
      return node + j.get_ref<const std::string&>().capacity() + 16;
    case Json::value_t::array: {
      size_t n = node + 32;
      for (const Json& e : j) n += approx_bytes(e);
      return n;
    }
    case Json::value_t::object: {
      size_t n = node + 32;
      for (auto it = j.begin(); it != j.end(); ++it) n += sizeof(std::string) + it.key().capacity() + approx_bytes(*it);
      return n;
    }
    default:
      return node;
  }
}

}  // namespace

std::vector<Json>& Session::rich_() {
  return const_cast<std::vector<Json>&>(std::as_const(*this).rich_());
}

const std::vector<Json>& Session::rich_() const {
  if (rich_dropped_) {
    recent_rich_messages_.clear();
    if (messages.version() == rich_version_ && rich_first_ + rich_lines_.size() <= messages.size()) {
      recent_rich_messages_.reserve(rich_lines_.size());
      for (size_t j = 0; j < rich_lines_.size(); ++j)
        recent_rich_messages_.push_back(rich_lines_[j].empty() ? messages.record(rich_first_ + j) : json::parse(rich_lines_[j]));
    } else {
      // The list was replaced meanwhile: start again from its newest records, as a loaded session does.
      const size_t n = std::min(messages.size(), RICH_RECENT_MESSAGES);
      for (size_t i = messages.size() - n; i < messages.size(); ++i) recent_rich_messages_.push_back(messages.record(i));
    }
    rich_lines_.clear();
    rich_lines_.shrink_to_fit();
    rich_dropped_ = false;
  }
  return recent_rich_messages_;
}

std::vector<Json> Session::drop_parsed() {
  if (!rich_dropped_ && !recent_rich_messages_.empty()) {
    const size_t first = messages.size() - recent_rich_messages_.size();
    rich_first_ = first;
    rich_version_ = messages.version();
    rich_lines_.clear();
    rich_lines_.reserve(recent_rich_messages_.size());
    for (size_t j = 0; j < recent_rich_messages_.size(); ++j) {
      std::string line = record_line(recent_rich_messages_[j]);
      rich_lines_.push_back(line == messages.line(first + j) ? std::string() : std::move(line));
    }
    rich_dropped_ = true;
  }
  std::vector<Json> freed = messages.drop_parsed();
  for (Json& m : recent_rich_messages_) freed.push_back(std::move(m));
  recent_rich_messages_.clear();
  recent_rich_messages_.shrink_to_fit();
  return freed;
}

size_t Session::memory_bytes() const {
  size_t n = sizeof(Session) + key.capacity() + messages.memory_bytes() + approx_bytes(metadata);
  for (const Json& m : recent_rich_messages_) n += approx_bytes(m);
  for (const std::string& line : rich_lines_) n += sizeof(std::string) + (line.capacity() > 15 ? line.capacity() + 16 : 0);
  for (const auto& [day, list] : pending_archive_)
    for (const Json& m : list) n += approx_bytes(m);
  return n;
}

std::filesystem::path Session::archive_dir() const {
  return config::get_sessions_path() / "history" / session_file_key(key);
}

}  // namespace tavrel::session
