#pragma once

// Keeps sessions in memory (a cache bounded by bytes) and persists each as a JSON-lines live file
// under ~/.tavrel/sessions, with dated archive files under ~/.tavrel/sessions/history/<file key>/.
//
// Live file: a metadata line {"_type": "metadata", "created_at", "updated_at", "metadata"} then one
// line per persisted message, ASCII-escaped, ", " and ": " separators, "\n" after every line.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tavrel/core/loop.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::session {

struct SessionInfo {
  std::string key;  // file name with every "_" read as ":", an approximation of the session key
  std::string created_at;
  std::string updated_at;
  std::filesystem::path path;
};

struct FileGate;
struct LiveFileState;
struct SavePlan;
struct SaveOutcome;
struct LoadedFile;

class SessionManager {
 public:
  static constexpr size_t DEFAULT_CACHE_BYTES = size_t{64} << 20;

  // The workspace is remembered for callers; the files live under ~/.tavrel whatever it is. The
  // cache holds about `cache_bytes` of sessions: idle, saved ones beyond it are forgotten first
  // (their parsed records, then the sessions) and read back from their files when needed again.
  explicit SessionManager(std::filesystem::path workspace, size_t cache_bytes = DEFAULT_CACHE_BYTES);
  ~SessionManager();

  // On the event loop: the file work runs on the worker pool and the caller awaits it.
  //
  // The cached session, else the one in its live file, else a new empty one (not written until
  // saved). A live file that cannot be parsed gives an empty session too, and is moved aside to
  // "<name>.corrupt-<time>" when that session is first saved.
  awaitable<std::shared_ptr<Session>> async_get_or_create(std::string key);
  // Appends pending archives, then brings the live file up to date (appending what was added and
  // patching the metadata line, or replacing the whole file atomically), then caches the session.
  // When it returns, every record is in the file (a killed process keeps it). Throws on write errors
  // (the session stays as it was, pending archives not yet written stay pending).
  awaitable<void> async_save(std::shared_ptr<Session> session);

  // The same, doing the file work on the calling thread: for code that runs off the event loop
  // (one-shot commands, tests).
  std::shared_ptr<Session> get_or_create(const std::string& key);
  void save(const std::shared_ptr<Session>& session);

  // Forgets the session and deletes its live file (not its archive); true when a file was deleted.
  bool delete_session(const std::string& key);

  // Sessions with a readable metadata line, newest `updated_at` first.
  std::vector<SessionInfo> list_sessions() const;

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  const std::filesystem::path& history_dir() const { return history_dir_; }
  std::filesystem::path session_path(const std::string& key) const;

  // The live file's text for a session (what a save leaves on disk).
  static std::string serialize(const Session& session);

  // The cache: sessions held and their estimated bytes.
  size_t cached_sessions() const;
  size_t cached_bytes() const;
  size_t cache_limit() const;

 private:
  struct Impl;
  std::shared_ptr<Session> adopt_(const std::string& key, LoadedFile loaded);
  SavePlan plan_save_(Session& session, bool force_rewrite);
  // False when the plan was stale and the save must be planned again as a rewrite.
  bool finish_save_(const std::shared_ptr<Session>& session, const SavePlan& plan, SaveOutcome& outcome);
  void cache_(const std::shared_ptr<Session>& session);

  std::filesystem::path workspace_;
  std::filesystem::path sessions_dir_;
  std::filesystem::path history_dir_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::session
