#pragma once

// What a session talked about when: ranked keyword lists per day for the last three months and per
// month for older times, kept in the session's metadata under "keywords" as
// {"days": {"YYYY-MM-DD": [...]}, "weeks": {}, "months": {"YYYY-MM": [...]}}.
// Compression feeds it; lists shrink with age, and months are rebuilt from the keyword blocks of the
// archive files, so a month reflects everything ever extracted for it.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::session {

class KeywordIndex {
 public:
  // Works on `metadata` in place; `archive_dir` is the session's archive subdirectory.
  KeywordIndex(Json& metadata, std::filesystem::path archive_dir, KeywordLimits limits = Session::KEYWORD_LIMITS);

  // Takes a compression result's {day: [keywords]} map (called after that compression's archive
  // blocks were written) and refines the index by age relative to `today`. An empty map changes nothing.
  void update(const Json& keywords_by_day, Day today);
  void update(const Json& keywords_by_day);

  // A day's aggregated keywords from its archive file, limited to `recent_month`; empty when none.
  std::vector<std::string> read_day(std::string_view day) const;
  // A month's ("YYYY-MM") aggregated keywords over its days' archive files, limited to
  // `month_aggregation`; empty when none.
  std::vector<std::string> read_month(std::string_view month) const;

 private:
  void refine_(Day today);

  Json& metadata_;
  std::filesystem::path archive_dir_;
  KeywordLimits limits_;
};

// Ranks keywords over several lists: a keyword earns max(1, 10 - position) points per occurrence
// (position from 0); the highest total comes first, ties in ascending text order; entries that are not
// non-empty text are skipped. Each element of `lists` is one list (non-lists are ignored).
std::vector<std::string> aggregate_keywords(const std::vector<Json>& lists, std::size_t limit);
// One list on its own.
std::vector<std::string> aggregate_keywords(const Json& list, std::size_t limit);

}  // namespace tavrel::session
