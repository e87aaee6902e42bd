#pragma once

// "recall": keyword search over the conversations that compression moved into dated archive files
// (every session's), plus the live file of the conversation whose turn runs. Years of chats are
// hundreds of megabytes, so files are scanned on the worker pool, two at a time, with a streaming
// reader: each line is checked as JSON by a skimming pass that only decodes the members it needs,
// and only the lines shown in the answer are read a second time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent::tools {

// Calendar days since 1970-01-01 (negative before).
int64_t days_from_civil(int year, int month, int day);
// A strict "YYYY-MM-DD" naming a real date, as days; nullopt otherwise.
std::optional<int64_t> parse_day(std::string_view text);

// Inclusive bounds in days; an absent bound is open.
struct RecallDateRange {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};
// "-7d", "-1m" (30 days a month), "-7", "A:B", "A"; anything else (empty included) has no limits.
// An offset reaching before the calendar's start leaves the start open.
RecallDateRange parse_recall_date(std::string_view value, int64_t today);

// The characters of rendered rows kept per file and per answer. The agent loop hands the model the
// first 100,000 characters of a result, so text past this budget would never be read.
inline constexpr size_t RECALL_RENDER_BUDGET = 120000;
// Lines longer than this are skipped as malformed.
inline constexpr size_t RECALL_MAX_LINE_BYTES = 64u << 20;

struct RecallQuery {
  std::vector<std::string> keywords;  // non-empty; matched as case-sensitive substrings
  bool require_all = false;
  size_t context_lines = 3;
  size_t max_results = 100;
  size_t max_line_bytes = RECALL_MAX_LINE_BYTES;  // longer lines are skipped as malformed
};

// One shown record: its rendered lines, in order.
struct RecallInterval {
  size_t start = 0;
  size_t end = 0;  // exclusive
  std::vector<size_t> matches;
  std::vector<std::string> rows;
  bool rows_cut = false;  // the rendering budget ran out inside this record
};

struct RecallFileResult {
  size_t messages = 0;   // searchable messages in the file
  size_t matches = 0;
  size_t intervals = 0;  // all of them; only the first max_results are in `shown`
  std::vector<RecallInterval> shown;
  size_t skipped_lines = 0;  // malformed, invalid UTF-8 or overlong
};

// Searches one file (blocking; meant for a worker thread). A file that cannot be opened, or is not
// a regular file, yields an empty result; a stop request ends the scan early.
RecallFileResult search_recall_file(const std::filesystem::path& path, const RecallQuery& query,
                                    std::stop_token stop);

// The files a search covers, sorted by path: the archive files of every session inside the range,
// then (when the range ends today and a key is given) the live file of that session.
std::vector<std::filesystem::path> collect_recall_files(const std::filesystem::path& sessions_dir,
                                                        const RecallDateRange& range, int64_t today,
                                                        const std::optional<std::string>& session_key);

class RecallTool : public Tool {
 public:
  explicit RecallTool(std::filesystem::path sessions_dir);

  std::string name() const override { return "recall"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  std::filesystem::path sessions_dir_;
};

}  // namespace tavrel::agent::tools
