#pragma once

// One conversation: the persisted message list (what the live file holds, with large tool results
// and arguments shortened) and the rich tail, an in-memory companion holding fuller versions of the
// newest messages so the model sees whole tool results of the last turns while the file stays small.
//
// Rich-tail invariant: its last entry belongs to the last persisted message, its second-to-last to
// the second-to-last, and so on; it holds at most RICH_RECENT_MESSAGES entries and never more than
// `messages`. Code that changes `messages` directly must restore it; appending goes through
// append_message().

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/session/message_list.hpp"

namespace tavrel::providers {
class LLMProvider;
}

namespace tavrel::session {

using json::Json;
using TimePoint = time::SysClock::time_point;

struct KeywordLimits {
  std::size_t recent_month = 10;       // a day at most 30 days old; also a day rebuilt from the archive
  std::size_t last_month = 6;          // a day 31 to 60 days old
  std::size_t two_months_ago = 3;      // a day 61 to 90 days old
  std::size_t month_aggregation = 15;  // a month
};

// Messages waiting to be appended to the archive file of their day at the next save, days in the
// order they were first archived.
using PendingArchive = std::vector<std::pair<std::string, std::vector<Json>>>;

// The conversation as a model request reads it, frozen: a worker thread may build the request from
// it while the loop goes on changing the session. The persisted records are their live-file lines:
// the message list's own text, shared (the list writes a copy if it changes meanwhile); only the
// rich versions are copies.
struct HistorySnapshot {
  std::vector<std::shared_ptr<const std::string>> chunks;  // lines of records [0, size), each ended by "\n"
  size_t size = 0;
  std::vector<Json> rich;  // the rich versions of the newest rich.size() records
};

class Session {
 public:
  static constexpr std::int64_t TOKEN_COMPRESSION_THRESHOLD = 120000;
  static constexpr std::size_t SESSION_KEEP_MESSAGES = 100;
  static constexpr std::size_t RICH_RECENT_MESSAGES = 30;
  static constexpr int COMPRESSION_COOLDOWN_ROUNDS = 20;
  static constexpr std::size_t RICH_TOOL_RESULT_CHARS = 50000;
  static constexpr std::size_t MAX_MESSAGES = 200;
  static constexpr KeywordLimits KEYWORD_LIMITS{};

  explicit Session(std::string key);
  // A loaded session: the rich tail starts as copies of the newest persisted messages.
  Session(std::string key, std::vector<Json> messages);
  Session(std::string key, std::vector<Json> messages, TimePoint created_at, TimePoint updated_at,
          Json metadata = Json::object());
  Session(std::string key, MessageList messages, TimePoint created_at, TimePoint updated_at,
          Json metadata = Json::object());

  std::string key;
  MessageList messages;  // persisted list, oldest first, held as its live-file lines
  TimePoint created_at;
  TimePoint updated_at;
  Json metadata = Json::object();  // free-form; "keywords" holds the keyword index

  // Appends copies of the message and of its rich version (the message itself when `rich_message` is
  // null or empty) and keeps the rich tail at its newest 30. Leaves `updated_at` alone; does not save.
  void append_message(const Json& message, const Json& rich_message = Json());
  void append_messages(const std::vector<Json>& messages);
  // Pairwise; lists of different lengths throw std::invalid_argument and append nothing.
  void append_messages(const std::vector<Json>& messages, const std::vector<Json>& rich_messages);

  // Appends {role, content, timestamp: now, ...fields} (fields come last and may override), sets
  // `updated_at`, and beyond MAX_MESSAGES moves all days but today and the latest earlier day to the
  // pending archive.
  void add_message(std::string_view role, std::string_view content, const Json& fields = Json::object());

  // The messages for the model, newest in their rich form, without leading orphaned tool results and
  // with only the members a chat request carries. `max_messages` 0 takes all.
  Json get_history(std::size_t max_messages = 0) const;

  // What get_history() reads, frozen (see HistorySnapshot): it copies only the rich tail. Called
  // where the session is used (the loop, or the worker that loads it before handing it over).
  HistorySnapshot history_snapshot() const;
  // get_history() of the session as it was when `snapshot` was taken, moving from the snapshot.
  // Touches no session, so it runs on any thread.
  static Json history_from(HistorySnapshot snapshot);

  // Empties the conversation and the rich tail and ends any cooldown; metadata, created_at and the
  // pending archive stay.
  void clear();

  // --- compression and its recovery cycle ---

  // Moves all but the newest SESSION_KEEP_MESSAGES messages to the archive after asking the model
  // for today's summary and per-day keywords. Throws on failure with `messages` unchanged. Does not
  // save. `provider` may be null: the messages are archived without keywords.
  awaitable<void> compress_session(std::optional<std::filesystem::path> workspace, providers::LLMProvider* provider);

  bool reduce_recent_rich_messages_half();
  bool clear_recent_rich_messages();
  bool should_run_threshold_compression() const;
  void start_compression_cooldown();
  // "reduce_half", "clear" or "grow", applying the step.
  std::string advance_threshold_cooldown_stage();
  void advance_compression_cooldown();
  int compression_cooldown_remaining() const { return compression_cooldown_remaining_; }
  int threshold_cooldown_stage() const { return threshold_cooldown_stage_; }

  const std::vector<Json>& recent_rich_messages() const { return rich_(); }
  const PendingArchive& pending_archive() const { return pending_archive_; }

  // ~/.tavrel/sessions/history/<file key>
  std::filesystem::path archive_dir() const;

  // Heap bytes held (the persisted lines, parsed records, rich tail and pending archive), estimated.
  size_t memory_bytes() const;
  // Frees the parsed form of the persisted records and of the rich tail (whose entries mostly equal
  // their persisted messages); both are parsed again on the next read. Returns what was freed, for
  // the caller to destroy where it likes.
  std::vector<Json> drop_parsed();

 private:
  friend class SessionManager;
  friend class Compressor;

  void archive_by_date_();
  void trim_rich_tail_();
  std::vector<Json>& rich_();
  const std::vector<Json>& rich_() const;

  static std::uint64_t next_id_();

  std::uint64_t id_ = next_id_();  // tells apart two objects of one key (the store's file states)
  PendingArchive pending_archive_;
  mutable std::vector<Json> recent_rich_messages_;
  // The rich tail while dropped: each entry's line, or "" for one equal to its persisted message.
  mutable std::vector<std::string> rich_lines_;
  mutable bool rich_dropped_ = false;
  size_t rich_first_ = 0;           // index of the message that the first dropped entry belongs to
  std::uint64_t rich_version_ = 0;  // the message list's version then
  int compression_cooldown_remaining_ = 0;
  int threshold_cooldown_stage_ = 0;
};

}  // namespace tavrel::session
