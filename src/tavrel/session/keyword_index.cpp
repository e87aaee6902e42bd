/*
 * Keeps ranked keyword lists in a session's metadata, by day for recent dates and by month for
 * older ones. An update re-ranks each given day from its archived lists, falling back to the
 * passed list when the archive yields none. It then refines the index by age, trimming recent days
 * and folding days older than 90 into their month. Both paths rank through aggregate_keywords and
 * write to the metadata held by reference.
 */
#include "tavrel/session/keyword_index.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/session/archive.hpp"

namespace tavrel::session {
namespace {

Json to_json(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Creates or repairs the three members. Done before any reference into the index is taken: adding a
// member to an ordered object moves the others.
void ensure_members(Json& index) {
  for (const char* name : {"days", "weeks", "months"}) {
    Json& m = index[name];
    if (!m.is_object()) m = Json::object();
  }
}

// The whole text must be a number: "12x", an empty text and a value too large for int are all
// refused.
bool parse_int(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// For the lists [a, b] and [b, c], b earns 9 + 10 = 19, a 10 and c 9, so the order is b, a, c. A
// word repeated within one list also adds up.
std::vector<std::string> aggregate_keywords(const std::vector<Json>& lists, size_t limit) {
  std::unordered_map<std::string, long> points;
  for (const Json& list : lists) {
    if (!list.is_array()) continue;
    long position = 0;
    for (const Json& kw : list) {
      if (kw.is_string() && !kw.get_ref<const std::string&>().empty())
        points[kw.get_ref<const std::string&>()] += std::max(1L, 10 - position);
      // Skipped entries still use up a position: in ["", "x"], x earns 9.
      ++position;
    }
  }
  // The map has no fixed order, so the tie rule in the sort is what makes the result repeatable.
  std::vector<std::pair<std::string, long>> ranked(points.begin(), points.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Byte order of UTF-8 is code-point order.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(std::move(ranked[i].first));
  return out;
}

std::vector<std::string> aggregate_keywords(const Json& list, size_t limit) {
  return aggregate_keywords(std::vector<Json>{list}, limit);
}

// Holds a reference to the metadata, which must outlive the index.
KeywordIndex::KeywordIndex(Json& metadata, std::filesystem::path archive_dir, KeywordLimits limits)
    : metadata_(metadata), archive_dir_(std::move(archive_dir)), limits_(limits) {}

std::vector<std::string> KeywordIndex::read_day(std::string_view day) const {
  // Only real dates name archive files; anything else (model output) must not become a path.
  if (!parse_day(day)) return {};
  auto lists = read_day_keyword_lists(archive_dir_, day);
  if (lists.empty()) return {};
  return aggregate_keywords(lists, limits_.recent_month);
}

// Pools the lists of the whole month before ranking, so points add up across days. A text such as
// "2025-12-01" has three parts and gives an empty result.
std::vector<std::string> KeywordIndex::read_month(std::string_view month) const {
  auto parts = text::split(month, "-");
  int year = 0, number = 0;
  if (parts.size() != 2 || !parse_int(text::strip(parts[0]), year) || !parse_int(text::strip(parts[1]), number))
    return {};
  const std::chrono::year_month ym{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(number))};
  if (!ym.ok() || year < 1 || year > 9999) return {};
  // The calendar supplies the month's length, leap years included: 28 for 2026-02 and 29 for
  // 2028-02.
  const unsigned last = static_cast<unsigned>(std::chrono::year_month_day_last(ym.year(), std::chrono::month_day_last(ym.month())).day());
  std::vector<Json> lists;
  for (unsigned d = 1; d <= last; ++d) {
    auto day_lists = read_day_keyword_lists(archive_dir_, format_day(Day(ym.year(), ym.month(), std::chrono::day(d))));
    for (auto& l : day_lists) lists.push_back(std::move(l));
  }
  if (lists.empty()) return {};
  return aggregate_keywords(lists, limits_.month_aggregation);
}

void KeywordIndex::update(const Json& keywords_by_day) { update(keywords_by_day, local_today()); }

void KeywordIndex::update(const Json& keywords_by_day, Day today) {
  if (!keywords_by_day.is_object() || keywords_by_day.empty()) return;
  // Metadata or an index of the wrong type is replaced by an empty object, as member access on it
  // would throw.
  if (!metadata_.is_object()) metadata_ = Json::object();
  Json& index = metadata_["keywords"];
  if (!index.is_object()) index = Json::object();
  ensure_members(index);
  Json& days = index["days"];

  for (auto it = keywords_by_day.begin(); it != keywords_by_day.end(); ++it) {
    auto archived = read_day(it.key());
    // Replaces the day's entry instead of adding to it. The archive already holds the older lists,
    // so merging would count them twice.
    days[it.key()] = to_json(archived.empty() ? aggregate_keywords(it.value(), limits_.recent_month) : archived);
  }
  refine_(today);
}

void KeywordIndex::refine_(Day today) {
  Json& index = metadata_["keywords"];
  // Repeated here so that the references taken below stay valid: no member is added to the index
  // after this point.
  ensure_members(index);
  Json& days = index["days"];
  if (days.empty()) return;
  Json& months = index["months"];

  std::vector<std::string> old_days;
  std::vector<std::string> old_months;
  for (auto it = days.begin(); it != days.end(); ++it) {
    auto day = parse_day(it.key());
    if (!day) continue;
    const long age = age_in_days(*day, today);
    // With today at 2026-03-20, 2025-12-19 is 91 days old and goes to month 2025-12, while
    // 2025-12-20 is 90 and keeps its own entry.
    if (age > 90) {
      old_days.push_back(it.key());
      std::string month = it.key().substr(0, 7);
      if (std::find(old_months.begin(), old_months.end(), month) == old_months.end()) old_months.push_back(month);
      continue;
    }
    // The limit follows age: up to 30 days, 31 to 60, and 61 to 90.
    const size_t limit = age <= 30 ? limits_.recent_month : age <= 60 ? limits_.last_month : limits_.two_months_ago;
    Json& list = it.value();
    if (!list.is_array()) {
      list = Json::array();
    } else if (list.size() > limit) {
      // Stored lists are in rank order, so the cut removes the lowest ranked.
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(limit), list.end());
    }
  }
  size_t rebuilt = 0;
  for (const auto& month : old_months) {
    // Reads every day of the month, including those still listed under days, so a month on the
    // 90-day border is already complete.
    auto list = read_month(month);
    if (list.empty()) continue;
    months[month] = to_json(list);
    ++rebuilt;
  }
  // Done after the walk, because erasing during it would invalidate the iterator.
  for (const auto& day : old_days) days.erase(day);
  if (!old_months.empty()) log::info("Refined keywords: re-aggregated {} months from history files", rebuilt);
}

}  // namespace tavrel::session
