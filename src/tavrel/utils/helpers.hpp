#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::utils {

// Creates the directory with parents when missing and returns it.
std::filesystem::path ensure_dir(const std::filesystem::path& path);

// Local date "YYYY-MM-DD" and local ISO 8601 date-time without zone.
std::string today_date();
std::string timestamp();

// `s` itself when it has at most `max_len` characters, else its head and `suffix`, `max_len` in all.
std::string truncate_string(std::string_view s, size_t max_len = 100, std::string_view suffix = "...");

// Characters that are unsafe in file names become "_"; surrounding white space is removed.
std::string safe_filename(std::string_view name);

// "channel:chat id", split at the first colon; throws std::invalid_argument "Invalid session key: {key}".
std::pair<std::string, std::string> parse_session_key(std::string_view key);

}  // namespace tavrel::utils
