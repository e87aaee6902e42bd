#pragma once

// The agent's continuity across sessions, as plain Markdown in the workspace's memory directory: the
// long-term memory file the model curates, the per-chat daily summaries compression writes
// (memory/<chat>/<YYYY-MM-DD>.md) and optional global daily notes (memory/<YYYY-MM-DD>.md). Its main
// job is the memory section of the system prompt.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::session {
class Session;
}

namespace tavrel::agent {

class MemoryStore {
 public:
  // Creates <workspace>/memory when missing.
  explicit MemoryStore(std::filesystem::path workspace);

  // Long-term memory, yesterday's and today's summary of the chat (both only with a channel and a
  // chat id) and the session's past memory fragments, each when non-empty, separated by a blank line.
  // Empty when there is nothing to show. File-system errors (including text that is not UTF-8) throw.
  std::string get_memory_context(const std::optional<std::string>& channel = std::nullopt,
                                 const std::optional<std::string>& chat_id = std::nullopt,
                                 const session::Session* session = nullptr) const;

  std::string read_long_term() const;
  void write_long_term(std::string_view content) const;

  std::filesystem::path get_today_file() const;
  std::string read_today() const;
  // Adds to today's global note; a new note starts with "# YYYY-MM-DD" and a blank line.
  void append_today(std::string_view content) const;

  // Global notes of today and the days before (`days` in all), newest first, joined by "\n\n---\n\n".
  std::string get_recent_memories(int days = 7) const;
  // Global note files ("????-??-??.md"), newest first.
  std::vector<std::filesystem::path> list_memory_files() const;

  // The "近期记忆" / "早期记忆" lines for a keyword index; empty when it has no usable entry.
  static std::string format_keyword_section(const json::Json& keyword_index);

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& memory_dir() const { return memory_dir_; }
  const std::filesystem::path& memory_file() const { return memory_file_; }

 private:
  std::string read_chat_summary_(const std::string& channel, const std::string& chat_id, const std::string& day) const;

  std::filesystem::path workspace_;
  std::filesystem::path memory_dir_;
  std::filesystem::path memory_file_;
};

}  // namespace tavrel::agent
