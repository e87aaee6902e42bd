#pragma once

// The dated archive files of a session: one "YYYY-MM-DD.jsonl" per day in the session's archive
// subdirectory, only ever appended to. Compression appends metadata blocks (a "day_metadata" header
// line and the day's messages, ASCII-escaped); the size limit of the live list appends bare records
// (UTF-8).

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::session {

using json::Json;

// Messages grouped by the day of their timestamp, groups in order of first appearance, each keeping
// the messages' order. Messages without a readable timestamp go to `undated_day`.
std::vector<std::pair<std::string, std::vector<Json>>> group_by_day(std::span<const Json> messages,
                                                                   const std::string& undated_day);

// Appends to the file, creating it when missing, and syncs it: archived messages exist nowhere else
// once the live file has been rewritten without them. Throws std::system_error.
void append_to_file(const std::filesystem::path& path, std::string_view content);

// The non-empty keyword lists of the metadata blocks in one day's archive file, in file order. A file
// that is missing, unreadable or not UTF-8 has none; blank and malformed lines are skipped.
std::vector<Json> read_day_keyword_lists(const std::filesystem::path& archive_dir, std::string_view day);

}  // namespace tavrel::session
