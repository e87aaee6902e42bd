#pragma once

// Keeps every session in memory while the process runs and persists each as a JSON-lines live file
// under ~/.tavrel/sessions, with dated archive files under ~/.tavrel/sessions/history/<file key>/.
//
// Live file: a metadata line {"_type": "metadata", "created_at", "updated_at", "metadata"} then one
// line per persisted message, ASCII-escaped, ", " and ": " separators, "\n" after every line.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tavrel/session/session.hpp"

namespace tavrel::session {

struct SessionInfo {
  std::string key;  // file name with every "_" read as ":", an approximation of the session key
  std::string created_at;
  std::string updated_at;
  std::filesystem::path path;
};

class SessionManager {
 public:
  // The workspace is remembered for callers; the files live under ~/.tavrel whatever it is.
  explicit SessionManager(std::filesystem::path workspace);

  // The cached session, else the one in its live file, else a new empty one (not written until
  // saved). A live file that cannot be parsed gives an empty session too, and is moved aside to
  // "<name>.corrupt-<time>" when that session is first saved.
  std::shared_ptr<Session> get_or_create(const std::string& key);

  // Appends pending archives, then replaces the live file atomically, then caches the session.
  // Throws on write errors (the session stays as it was, pending archives not yet written stay pending).
  void save(const std::shared_ptr<Session>& session);

  // Forgets the session and deletes its live file (not its archive); true when a file was deleted.
  bool delete_session(const std::string& key);

  // Sessions with a readable metadata line, newest `updated_at` first.
  std::vector<SessionInfo> list_sessions() const;

  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& sessions_dir() const { return sessions_dir_; }
  const std::filesystem::path& history_dir() const { return history_dir_; }
  std::filesystem::path session_path(const std::string& key) const;

  // The live file's text for a session (what save() writes).
  static std::string serialize(const Session& session);

 private:
  std::shared_ptr<Session> load_(const std::string& key);

  std::filesystem::path workspace_;
  std::filesystem::path sessions_dir_;
  std::filesystem::path history_dir_;
  std::map<std::string, std::shared_ptr<Session>> cache_;
  std::set<std::string> unreadable_files_;  // file keys whose live file failed to load and is still on disk
};

}  // namespace tavrel::session
