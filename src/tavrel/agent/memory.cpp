#include "tavrel/agent/memory.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <stdexcept>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::agent {
namespace {

using json::Json;

// Missing files read as empty text; anything else that goes wrong is the caller's to see.
std::string read_text(const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  if (!content) return {};
  if (!text::is_valid_utf8(*content)) throw std::runtime_error("'utf-8' codec can't decode " + path.string());
  return std::move(*content);
}

// int() of one part of a "Y-M-D" key: surrounding white space and a sign are allowed.
std::optional<long> parse_int(std::string_view part) {
  std::string s = text::strip(part);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  long out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return negative ? -out : out;
}

// "MM-DD" of a day key that splits at "-" into year, month and day of a real date.
std::optional<std::string> day_label(std::string_view key) {
  auto parts = text::split(key, "-");
  if (parts.size() != 3) return std::nullopt;
  auto y = parse_int(parts[0]), m = parse_int(parts[1]), d = parse_int(parts[2]);
  if (!y || !m || !d || *y < 1 || *y > 9999 || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!day.ok()) return std::nullopt;
  return session::format_day(day).substr(5);
}

std::string chat_dir_name(const std::string& channel, const std::string& chat_id) {
  // The same name compression writes summaries under for the session "{channel}:{chat_id}".
  return session::summary_dir_name(channel + ":" + chat_id);
}

}  // namespace

MemoryStore::MemoryStore(std::filesystem::path workspace)
    : workspace_(std::move(workspace)),
      memory_dir_(fs::ensure_dir(workspace_ / "memory")),
      memory_file_(memory_dir_ / "MEMORY.md") {}

std::string MemoryStore::read_chat_summary_(const std::string& channel, const std::string& chat_id,
                                            const std::string& day) const {
  const auto dir = fs::ensure_dir(memory_dir_ / chat_dir_name(channel, chat_id));
  return read_text(dir / (day + ".md"));
}

std::string MemoryStore::get_memory_context(const std::optional<std::string>& channel,
                                            const std::optional<std::string>& chat_id,
                                            const session::Session* session) const {
  std::vector<std::string> parts;
  if (std::string long_term = read_long_term(); !long_term.empty()) parts.push_back(std::move(long_term));

  if (channel && !channel->empty() && chat_id && !chat_id->empty()) {
    const auto now = time::SysClock::now();
    const std::string yesterday = time::to_date(now - std::chrono::hours(24));
    if (std::string s = read_chat_summary_(*channel, *chat_id, yesterday); !s.empty())
      parts.push_back("# Yesterday's summary\n\n" + s);
    if (std::string s = read_chat_summary_(*channel, *chat_id, time::to_date(now)); !s.empty())
      parts.push_back("# Today's summary\n\n" + s);
  }

  if (session && session->metadata.is_object() && !session->metadata.empty()) {
    auto it = session->metadata.find("keywords");
    if (it != session->metadata.end()) {
      if (std::string section = format_keyword_section(*it); !section.empty())
        parts.push_back("# Past memory fragments\n\n" + section);
    }
  }
  return text::join(parts, "\n\n");
}

std::string MemoryStore::format_keyword_section(const Json& index) {
  if (!index.is_object()) return {};

  std::map<std::string, std::vector<std::string>, std::greater<>> recent;  // label -> keywords, labels descending
  if (auto days = index.find("days"); days != index.end() && days->is_object()) {
    for (auto it = days->begin(); it != days->end(); ++it) {
      if (!it->is_array() || it->empty()) continue;
      auto label = day_label(it.key());
      if (!label) continue;
      auto& keywords = recent[*label];
      for (const Json& kw : *it) {
        if (!kw.is_string() || kw.get_ref<const std::string&>().empty()) continue;
        const auto& s = kw.get_ref<const std::string&>();
        if (std::find(keywords.begin(), keywords.end(), s) == keywords.end()) keywords.push_back(s);
      }
    }
  }

  std::map<std::string, std::vector<std::string>, std::greater<>> older;
  if (auto months = index.find("months"); months != index.end() && months->is_object()) {
    for (auto it = months->begin(); it != months->end(); ++it) {
      if (!it->is_array() || it->empty()) continue;
      auto& keywords = older[it.key()];
      for (const Json& kw : *it)
        if (kw.is_string()) keywords.push_back(kw.get<std::string>());
    }
  }

  std::vector<std::string> lines;
  if (!recent.empty()) {
    lines.push_back("## 近期记忆（按日期MM-DD排列）");
    for (const auto& [label, keywords] : recent) lines.push_back(label + ": " + text::join(keywords, ","));
  }
  if (!older.empty()) {
    lines.push_back("## 早期记忆（按月份YYYY-MM排列）");
    for (const auto& [month, keywords] : older) lines.push_back(month + ": " + text::join(keywords, ","));
  }
  return text::join(lines, "\n");
}

std::string MemoryStore::read_long_term() const { return read_text(memory_file_); }

void MemoryStore::write_long_term(std::string_view content) const { fs::write_file_atomic(memory_file_, content); }

std::filesystem::path MemoryStore::get_today_file() const { return memory_dir_ / (time::today_date() + ".md"); }

std::string MemoryStore::read_today() const { return read_text(get_today_file()); }

void MemoryStore::append_today(std::string_view content) const {
  const auto path = get_today_file();
  std::string text_out;
  if (auto old = fs::read_file(path)) {
    text_out = std::move(*old) + "\n" + std::string(content);
  } else {
    text_out = "# " + time::today_date() + "\n\n" + std::string(content);
  }
  fs::write_file_atomic(path, text_out);
}

std::string MemoryStore::get_recent_memories(int days) const {
  const auto today = std::chrono::sys_days(session::local_today());
  std::vector<std::string> notes;
  for (int i = 0; i < days; ++i) {
    const auto path = memory_dir_ / (session::format_day(std::chrono::year_month_day(today - std::chrono::days(i))) + ".md");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    notes.push_back(read_text(path));
  }
  return text::join(notes, "\n\n---\n\n");
}

std::vector<std::filesystem::path> MemoryStore::list_memory_files() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  if (!std::filesystem::is_directory(memory_dir_, ec)) return files;
  for (std::filesystem::directory_iterator it(memory_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // The glob "????-??-??.md": any ten characters with dashes at the fifth and eighth.
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".md") || name.starts_with('.')) continue;
    const std::u32string stem = text::to_u32(std::string_view(name).substr(0, name.size() - 3));
    if (stem.size() != 10 || stem[4] != U'-' || stem[7] != U'-') continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() > b.filename(); });
  return files;
}

}  // namespace tavrel::agent
