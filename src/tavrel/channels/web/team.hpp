#pragma once

// Team members: extra named agents the user creates in the desktop application. Each has its own
// workspace under the main workspace's team/ directory and, while a desktop window talks to it, an
// agent loop of its own that belongs to that window (one runtime per window and member). The
// runtimes end with their window: no task, agent or open file outlives it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::session {
class SessionManager;
}

namespace tavrel::channels::web {

using json::Json;

class WebChannel;

// The member store under a workspace. Functions of their own so that tests can reach them
// without a channel.
namespace team {

std::filesystem::path team_dir(const std::filesystem::path& workspace);
// Whether `id` can name a member directory: letters, digits, '-' and '_' only (no separators, no
// dots), at most 64 characters. Anything else is never looked up, so no path is built from it.
bool is_safe_member_id(std::string_view id);
// The members, oldest first; an empty array when members.json is missing or empty. Throws when the
// file cannot be read or holds something other than an array.
Json read_members(const std::filesystem::path& workspace);
// The record with that id, or nothing (also when the file is missing, unreadable or the id unsafe).
std::optional<Json> find_member(const std::filesystem::path& workspace, std::string_view id);
// Creates the member's workspace and files and appends its record; returns the record. Nickname and
// identity must already be trimmed and non-empty.
Json create_member(const std::filesystem::path& workspace, const std::string& nickname, const std::string& identity);
std::filesystem::path member_workspace(const std::filesystem::path& workspace, std::string_view id);

}  // namespace team

class Team {
 public:
  // Writes one frame to the requesting window; throws when the window is gone.
  using Reply = std::function<void(const std::string& frame)>;

  explicit Team(WebChannel& channel);
  ~Team();
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  static bool is_team_request(std::string_view type);

  // Serves one of the four team requests of a window. Failures are answered to the window.
  awaitable<void> handle_request(std::string connection_id, std::optional<std::string> auth_token, std::string type,
                                 Json data, Reply reply);

  // Stops every runtime of a window (its clean-up) and forgets them.
  awaitable<void> _stop_team_runtimes(std::string connection_id);
  // Stops every runtime of every window (the channel stops).
  awaitable<void> stop_all();

  size_t runtime_count() const;
  size_t runtime_count(const std::string& connection_id) const;

 private:
  struct Runtime;

  std::filesystem::path workspace() const;
  Runtime& _get_or_create_team_runtime(const std::string& connection_id, const Json& record);
  std::shared_ptr<session::SessionManager> member_sessions(const std::string& member_id);
  awaitable<void> _forward_team_outbound(std::string connection_id, std::string member_id, Runtime* runtime);
  awaitable<void> _forward_team_progress(std::string connection_id, std::string member_id, Runtime* runtime);
  awaitable<void> stop_runtimes(std::map<std::string, std::unique_ptr<Runtime>> runtimes);

  awaitable<void> on_list(const Reply& reply);
  awaitable<void> on_create(const Json& data, const Reply& reply);
  awaitable<void> on_history(const std::string& connection_id, const Json& data, const Reply& reply);
  awaitable<void> on_send(const std::string& connection_id, const std::optional<std::string>& auth_token,
                          const Json& data, const Reply& reply);

  WebChannel& channel_;
  // connection id -> member id -> runtime
  std::map<std::string, std::map<std::string, std::unique_ptr<Runtime>>> runtimes_;
  // One session store per member, shared by the runtimes of every window that talks to it, so
  // that two windows writing the same member's conversation work on one copy of it.
  std::map<std::string, std::weak_ptr<session::SessionManager>> sessions_;
};

}  // namespace tavrel::channels::web
