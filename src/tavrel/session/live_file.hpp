#pragma once

// The file work of the session store, done on a worker thread (or inline by the blocking forms of
// the store): reading a live file into a session, appending pending archives, and bringing a live
// file up to date either by appending the new message lines and patching the metadata line in place
// or by a whole rewrite through a temporary file. Nothing here touches loop data: jobs carry copies.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/session/session.hpp"

namespace tavrel::session {

// What the store knows a live file holds: the lines of the first `count` records of the session
// `owner` after `meta_line`, `size` bytes in all.
struct LiveFileState {
  std::uint64_t owner = 0;
  size_t count = 0;
  std::string meta_line;
  std::uint64_t size = 0;
  std::string identity;  // created_at and metadata as saved (the loop reads `updated_at` back as now)
};

struct LoadedFile {
  std::shared_ptr<Session> session;  // null: no file
  std::optional<std::string> error;  // the file could not be read or parsed
  std::optional<LiveFileState> state;  // set when the file is exactly what a save would write
  bool dropped_unfinished_line = false;
};

// Reads and parses `path` for the session `key`. Never throws.
LoadedFile load_live_file(const std::filesystem::path& path, const std::string& key);

// One writer at a time per live file, and never an older plan after a newer one: a save whose wait
// was cancelled may still be running when the next save of the file starts.
struct FileGate {
  std::mutex mutex;
  std::uint64_t last_seq = 0;
};

struct SaveJob {
  enum class Kind { none, patch, rewrite };

  std::shared_ptr<FileGate> gate;
  std::uint64_t seq = 0;
  std::filesystem::path path;
  std::filesystem::path archive_dir;
  std::vector<std::pair<std::string, std::vector<Json>>> archive;  // days to append first
  bool move_aside = false;  // the file on disk failed to load: keep it under another name first

  Kind kind = Kind::none;
  std::uint64_t expected_size = 0;  // patch: the file's size as the plan knows it
  std::string appended;             // patch: lines to add at the end
  size_t meta_offset = 0;           // patch: where the changed bytes of the metadata line start
  std::string meta_bytes;           // patch: those bytes
  std::string whole;                // rewrite: the entire file
};

struct SaveOutcome {
  size_t days_written = 0;
  std::optional<std::filesystem::path> moved_aside;
  bool stale = false;       // the file is not what the plan expected: nothing of the live file written
  bool superseded = false;  // a newer save of the file already ran
  std::uint64_t size = 0;   // the live file's size afterwards
  std::exception_ptr error;
};

// Never throws: failures come back in `error` (archive days written before it are counted).
SaveOutcome run_save_job(const SaveJob& job);

}  // namespace tavrel::session
