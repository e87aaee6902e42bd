/*
 * Sorts messages into days for archiving, appends text to archive files and reads keyword lists
 * back from them. Grouping works in memory and touches no file. Reading is tolerant, returning an
 * empty list when a file cannot be used, whereas append errors reach the caller.
 */
#include "tavrel/session/archive.hpp"


#include <unordered_map>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/session/day.hpp"

namespace tavrel::session {

std::vector<std::pair<std::string, std::vector<Json>>> group_by_day(std::span<const Json> messages,
                                                                   const std::string& undated_day) {
  std::vector<std::pair<std::string, std::vector<Json>>> groups;
  std::unordered_map<std::string, size_t> index;
  for (const Json& msg : messages) {
    std::string day = message_day(msg).value_or(undated_day);
    // The map stores positions, not pointers, because growing the vector would invalidate
    // pointers. Days 5, 4, 5 give two groups: day 5 with the first and third message, then day 4.
    auto [it, added] = index.try_emplace(day, groups.size());
    if (added) groups.emplace_back(std::move(day), std::vector<Json>{});
    groups[it->second].second.push_back(msg);
  }
  return groups;
}

void append_to_file(const std::filesystem::path& path, std::string_view content) { fs::append_file(path, content); }

std::vector<Json> read_day_keyword_lists(const std::filesystem::path& archive_dir, std::string_view day) {
  std::vector<Json> lists;
  std::optional<std::string> content;
  try {
    content = fs::read_file(archive_dir / (std::string(day) + ".jsonl"));
  } catch (const std::exception&) {
    return lists;
  }
  if (!content || !text::is_valid_utf8(*content)) return lists;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Advances before the checks below, since their continue would otherwise repeat the same line
    // forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Message lines far outnumber headers; a header always spells out its type.
    if (line.find("day_metadata") == std::string_view::npos) continue;
    auto value = json::try_parse(text::strip(line));
    if (!value || !value->is_object()) continue;
    auto type = value->find("_type");
    // The text search above also lets through messages that merely mention the word; this check on
    // the parsed type decides.
    if (type == value->end() || *type != "day_metadata") continue;
    auto keywords = value->find("keywords");
    if (keywords == value->end() || !keywords->is_array() || keywords->empty()) continue;
    lists.push_back(std::move(*keywords));
  }
  return lists;
}

}  // namespace tavrel::session
