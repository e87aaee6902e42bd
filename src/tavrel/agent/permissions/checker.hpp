#pragma once

// Decides, before the agent loop runs a tool call, whether the call may touch the paths it names:
// allowed, refused, or put to the desktop user as a question on the bus, answered through
// `handle_response`. An approval "for always" adds the directory to ~/.tavrel/trusted_paths.json,
// which the desktop settings edit as well; every check honours the file's current content.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::bus {
class MessageBus;
}

namespace tavrel::agent::permissions {

using json::Json;

enum class PermissionResult { ALLOW, DENY, ASK };
// "allow", "deny", "ask"
std::string_view to_string(PermissionResult result);

// The outcome of a check: allowed, or refused with the reason shown to user and model.
struct PermissionDecision {
  bool allowed = true;
  std::string reason;
};

// Tools whose `path` argument names a path, and tools that run commands or scripts.
inline constexpr std::string_view PATH_TOOLS[] = {"read_file", "write_file", "edit_file", "list_dir"};
inline constexpr std::string_view EXEC_TOOLS[] = {"exec", "run_python"};
// Tools that read or write files through other arguments, judged by the same rules:
//   browser   `path` of "screenshot" and "pdf" (written), the ";"-separated `path` of "upload"
//             (read), and the `url` of "open" and "navigate" when it is a file: URL (read)
//   message   every entry of `images` and `files` (read)
//   vision    `image` (read)
inline constexpr std::string_view ATTACHMENT_TOOLS[] = {"browser", "message", "vision"};

// Whether a check may put its questions to a user. A background run (a sub-agent) has nobody
// watching it: its questions are refused at once.
enum class Questions { ask, refuse };

// Puts one question to a user who sits somewhere other than the desktop application (the terminal
// chat): the path and the directory an approval for always would trust. Yields the answer in the
// form `handle_response` takes ({"approved": bool, "trust_type": "once" | "permanent"}).
using QuestionHandler =
    std::function<awaitable<Json>(std::filesystem::path path, std::filesystem::path directory)>;
// A question as a chat of a bot channel shows it.
struct ChatQuestion {
  std::string request_id;
  std::string chat_id;
  std::string path;       // the path asked about; empty for an MCP tool
  std::string directory;  // what an approval for always trusts
  std::string server;     // MCP: the server and tool asked about
  std::string tool;
};

// A channel that puts the questions of its turns in the chat they came from (the bot channels). The
// answer comes back through `handle_response`; the desktop and the phone are asked as well and the
// first answer decides.
class ChatAsker {
 public:
  virtual ~ChatAsker() = default;
  // Puts the question in its chat. Failures are the channel's to log.
  virtual awaitable<void> ask_permission(ChatQuestion question) = 0;
  // The question is settled (answered anywhere, timed out or abandoned): an answer in the chat no
  // longer counts.
  virtual void permission_settled(const std::string& request_id) = 0;
};

// Commands whose arguments are taken as paths (compared in lower case).
inline constexpr std::string_view PATH_COMMANDS[] = {
    "7z",   "awk",  "cat",  "cd",   "chmod",    "chown", "copy", "cp",   "cut",   "del",  "diff",
    "dir",  "file", "find", "git",  "grep",     "head",  "less", "ls",   "mkdir", "more", "move",
    "mv",   "ren",  "rg",   "rm",   "rmdir",    "robocopy", "sed", "sort", "stat", "tail", "tar",
    "touch", "tr",  "type", "uniq", "unzip",    "wc",    "xcopy", "zip"};

// ~/.tavrel/trusted_paths.json, read and written by the checker and by the desktop settings.
std::filesystem::path trusted_paths_file();
// The file's top-level object; {"trusted_directories": []} when it does not exist. Throws when it
// cannot be read or parsed, or is not an object whose `trusted_directories` is a list.
Json read_trusted_paths();
// Writes the whole file (indent 2, UTF-8 text) through a temporary file and a rename, creating
// ~/.tavrel when missing.
void write_trusted_paths(const Json& data);
// The directory an approval for always trusts: the path's parent when its last component has an
// extension ("notes.txt"), else the path itself.
std::filesystem::path trust_directory_for(const std::filesystem::path& resolved);

// The MCP server a registered tool comes from (its tools are named mcp__{server}__{tool}).
struct McpToolOwner {
  std::string server;
  std::string tool;
  bool trusted = false;  // the server's `trusted` setting
};
// Which server a tool name belongs to; nothing for tools that are not an MCP server's.
using McpToolLookup = std::function<std::optional<McpToolOwner>(std::string_view tool_name)>;

class PermissionChecker {
 public:
  // `workspace` is made absolute and resolved; mode "open", no restriction. The built-in skills
  // directory is the one installed beside the program unless given.
  PermissionChecker(const std::filesystem::path& workspace, bus::MessageBus& bus);
  PermissionChecker(const std::filesystem::path& workspace, bus::MessageBus& bus,
                    const std::filesystem::path& builtin_skills_dir);
  ~PermissionChecker();
  PermissionChecker(const PermissionChecker&) = delete;
  PermissionChecker& operator=(const PermissionChecker&) = delete;

  // "open" (default) or "strict"; any other value behaves as "open". The desktop settings change
  // mode and restriction while the agent runs: each check uses the values of the moment.
  void set_permission_mode(std::string mode) { permission_mode_ = std::move(mode); }
  const std::string& permission_mode() const { return permission_mode_; }
  void set_restrict_to_workspace(bool on) { restrict_to_workspace_ = on; }
  bool restrict_to_workspace() const { return restrict_to_workspace_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::filesystem::path& builtin_skills_dir() const { return builtin_skills_dir_; }

  // Strict-mode questions about the calls of `channel` go to `handler` instead of the desktop
  // application (the terminal chat asks on its terminal). One channel at most.
  void set_question_handler(std::string channel, QuestionHandler handler);

  // Strict-mode questions about the calls of a turn on `channel` are put in its chat as well as to
  // the desktop application. nullptr removes the channel.
  void set_chat_asker(const std::string& channel, ChatAsker* asker);
  // Whether the desktop application's channel runs here (a bot server may have none): questions of
  // bot chats are then shown there too.
  void set_desktop(bool present) { desktop_present_ = present; }
  // A question nobody answers within this time is refused; zero waits without a limit.
  void set_question_timeout(std::chrono::seconds limit) { question_timeout_ = limit; }

  // May wait for the user's answers (without a time limit unless one is set), one question at a time. A cancelled
  // wait is a refusal (the call returns normally). With `Questions::refuse` every path that would
  // be asked about is refused without asking.
  awaitable<PermissionDecision> check_tool_call(std::string tool_name, Json arguments, std::string channel,
                                                std::string chat_id, Questions questions = Questions::ask);

  // The user's answer: `approved` (only true approves), `trust_type` ("permanent" also trusts the
  // question's directory for good; anything else approves this question only). The `path` the
  // application echoes is not used: the question's own path is. Unknown ids are ignored.
  void handle_response(const std::string& request_id, const Json& response);

  // The resolved paths a call names, in order, without repeats.
  std::vector<std::filesystem::path> extract_paths(std::string_view tool_name, const Json& arguments) const;
  // The raw paths of a shell command line (before resolution).
  static std::vector<std::string> command_path_candidates(std::string_view command);
  // The local path a browser loads for `url` (percent-decoded), when the URL is a file: URL, also
  // behind "view-source:" and in the spellings Chromium accepts (any case, stray blanks, tabs and
  // line breaks, backslashes, a host part); nothing for every other URL.
  static std::optional<std::string> file_url_path(std::string_view url);
  // A raw path resolved against the directory the process started in (or `base` for relative paths):
  // the path when it exists, else its nearest existing ancestor (symbolic links resolved), where it
  // would be created; nothing when it cannot be resolved (a link loop, a NUL character).
  static std::optional<std::filesystem::path> resolve_candidate(std::string_view raw);
  static std::optional<std::filesystem::path> resolve_candidate(std::string_view raw, const std::filesystem::path& base);
  // The same without trimming: the path exactly as a tool that takes it unchanged would use it.
  static std::optional<std::filesystem::path> resolve_candidate_literal(std::string_view raw,
                                                                        const std::filesystem::path& base);

  // Inside the workspace, the built-in skills, or a trusted directory.
  bool is_trusted(const std::filesystem::path& resolved);
  // The trusted directories as resolved from the file, re-read whenever the file changed.
  const std::vector<std::filesystem::path>& trusted_directories();
  // Forces the next check to read the file again (the desktop settings call it after each change).
  void invalidate_trusted_cache() { cache_valid_ = false; }

  // Adds the directory for `path` to the file unless it is already covered; entries it covers are
  // replaced. Logs "Saved trusted path: {directory}".
  void add_trusted_path(const std::filesystem::path& path);

  // Questions waiting for an answer.
  size_t pending_count() const { return pending_.size(); }

  // MCP tools: while restricted to the workspace only the tools of trusted servers run; in strict
  // mode the desktop user is asked before a tool runs, once per call or for always (for that tool,
  // until the gateway stops), or refuses it; in open mode they run.
  void set_mcp_lookup(McpToolLookup lookup) { mcp_lookup_ = std::move(lookup); }

 private:
  struct Pending;
  struct FileStamp {
    bool exists = false;
    timespec mtime{};
    uintmax_t size = 0;
    uintmax_t inode = 0;
    bool operator==(const FileStamp& o) const;
  };

  awaitable<bool> _ask_user(std::filesystem::path path, std::string channel, std::string chat_id);
  // Registers the question, publishes it (to the chat's channel for the desktop, to the chat and the
  // desktop for a bot chat) and waits. The answer, or nothing when cancelled or timed out.
  awaitable<std::optional<Json>> _put_question(std::string request_id, std::shared_ptr<Pending> pending,
                                               Json event_data, ChatQuestion chat_question, std::string channel,
                                               std::string chat_id);
  ChatAsker* _asker_for(const std::string& channel) const;
  std::string _new_request_id() const;
  awaitable<bool> _ask_handler(std::filesystem::path path);
  // Saves the question's directory for good when the answer approves "permanent"; true when it approves.
  bool _take_answer(const std::filesystem::path& path, const Json& answer);
  awaitable<PermissionDecision> _check_mcp_call(std::string tool_name, McpToolOwner owner, std::string channel,
                                                std::string chat_id);
  bool _inside_workspace_or_skills(const std::filesystem::path& resolved) const;
  static FileStamp _stamp();

  std::filesystem::path workspace_;
  std::filesystem::path builtin_skills_dir_;
  bus::MessageBus& bus_;
  std::string permission_mode_ = "open";
  bool restrict_to_workspace_ = false;

  std::vector<std::filesystem::path> trusted_cache_;
  bool cache_valid_ = false;
  FileStamp cache_stamp_;

  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::string handler_channel_;
  QuestionHandler question_handler_;
  std::map<std::string, ChatAsker*> chat_askers_;
  bool desktop_present_ = true;
  std::chrono::seconds question_timeout_{0};

  McpToolLookup mcp_lookup_;
  std::set<std::string> mcp_always_;  // MCP tools approved for always
};

}  // namespace tavrel::agent::permissions
