#pragma once

// Names on disk derived from a session key. Keys come partly from outside (chat ids of WeChat users,
// e-mail senders...), so every name built here is a single path component: it can never climb out
// of the directory it is joined to.

#include <string>
#include <string_view>
#include <utility>

namespace tavrel::session {

// Name of a session's live file (plus ".jsonl") and of its archive subdirectory: colons become
// underscores, then the file-name-unsafe characters do too. main:desktop -> main_desktop.
// Not reversible: main:a_b and main_a:b share a file.
std::string session_file_key(std::string_view key);

// "channel:chat id", split at the first colon; throws std::invalid_argument "Invalid session key: {key}".
std::pair<std::string, std::string> parse_session_key(std::string_view key);

// Directory of a chat's daily summaries under the workspace's memory directory: the key with its
// colons as underscores (main:desktop -> main_desktop). Path separators become underscores as well.
std::string summary_dir_name(std::string_view key);

}  // namespace tavrel::session
