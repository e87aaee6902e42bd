/*
 * Keeps the team members' records and directories on disk and runs, for each pair of window and
 * member, a private bus with an agent loop and two forwarders. History and send requests both go
 * through _get_or_create_team_runtime, which starts that set on first use. A sent message enters
 * the member's bus, and the forwarders wrap what the agent puts out into frames for the window.
 * The forwarders hold raw pointers to their runtime, so _stop_team_runtimes or stop_all must join
 * the tasks before a runtime is destroyed.
 */
#include "tavrel/channels/web/team.hpp"

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/websocket_server.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;

namespace team {

stdfs::path team_dir(const stdfs::path& workspace) { return workspace / "team"; }

// Spelled-out ASCII ranges keep the answer independent of the locale. "team-1a2b3c4d" passes;
// "../x" fails at its first dot.
bool is_safe_member_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Joins the path without checking `id` or touching the disk. The callers here pass an id that
// find_member accepted or create_member generated.
stdfs::path member_workspace(const stdfs::path& workspace, std::string_view id) {
  return team_dir(workspace) / "members" / std::string(id) / "workspace";
}

Json read_members(const stdfs::path& workspace) {
  auto text = fs::read_file(team_dir(workspace) / "members.json");
  // A missing or blank file counts as an empty list, so the first member can be created without
  // preparing the file.
  if (!text || text::strip(*text).empty()) return Json::array();
  Json members = json::parse(text::sanitize_utf8(*text));
  if (!members.is_array()) throw std::runtime_error("members.json does not hold a list");
  return members;
}

std::optional<Json> find_member(const stdfs::path& workspace, std::string_view id) {
  if (!is_safe_member_id(id)) return std::nullopt;
  try {
    for (const Json& record : read_members(workspace)) {
      // Each step is checked before the next, so an entry that is no object or has no text id is
      // passed over instead of ending the search. The first match wins and is returned as a copy.
      if (record.is_object() && record.contains("id") && record["id"].is_string() &&
          record["id"].get_ref<const std::string&>() == id)
        return record;
    }
  } catch (const std::exception& e) {
    log::warning("[team] Cannot read members.json: {}", e.what());
  }
  return std::nullopt;
}

Json create_member(const stdfs::path& workspace, const std::string& nickname, const std::string& identity) {
  const stdfs::path dir = fs::ensure_dir(team_dir(workspace));
  fs::ensure_dir(dir / "members");
  // Read before the new member's own directory is made: a members.json that does not hold a list
  // throws here, and neither the file nor the members' directories are changed.
  Json members = read_members(workspace);
  std::string id;
  // A fresh id never names an existing directory (8 hex digits can repeat, rarely).
  for (int attempt = 0; attempt < 16; ++attempt) {
    id = "team-" + short_id();
    if (!fs::entry_exists(dir / "members" / id)) break;
  }
  const stdfs::path home = member_workspace(workspace, id);
  fs::ensure_dir(home / "memory");
  fs::ensure_dir(home / "skills");
  fs::write_file_atomic(home / "IDENTITY.md",
                        "# Identity\n\n## Nickname\n" + nickname + "\n\n## Identity\n" + identity +
                            "\n\n## Internal\n- member_id: " + id + "\n- member_type: team\n");
  fs::write_file_atomic(home / "USER.md", "# User\n\n## 关于你\n\n请在这里描述这个成员服务的用户信息。\n");
  Json record = Json::object();
  record["id"] = id;
  record["nickname"] = nickname;
  record["identity"] = identity;
  record["workspace"] = fs::absolute(home, workspace).string();
  record["created_at"] = time::now_iso();
  members.push_back(record);
  json::DumpOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = false;
  // The list is written last. If an earlier step fails, a directory without a record may stay
  // behind, but no record names a member whose files were not written.
  fs::write_file_atomic(dir / "members.json", json::dumps(members, opt));
  return record;
}

}  // namespace team

// The member order matters, because destruction runs backwards: the tasks go first, then the agent
// they run, and last the sessions and the bus that the agent was built with.
struct Team::Runtime {
  bus::MessageBus bus;
  std::shared_ptr<session::SessionManager> sessions;
  std::unique_ptr<agent::AgentLoop> agent;
  // The agent loop and the two forwarders.
  std::unique_ptr<TaskGroup> tasks;
};

namespace {

std::string unescaped(const Json& payload) {
  json::DumpOptions opt;
  opt.ensure_ascii = false;
  return json::dumps(payload, opt);
}

Json error_payload(const std::string& content) {
  Json p = Json::object();
  p["type"] = "error";
  p["content"] = content;
  p["timestamp"] = time::now_iso();
  return p;
}

// A request member as trimmed text; absent or null counts as empty.
std::string trimmed_member(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  // A value of another type, such as the number 5, throws; the catch block of the calling on_*
  // method turns that into an error reply.
  if (!it->is_string()) throw std::invalid_argument(fmt::format("'{}' must be a text", name));
  return text::strip(it->get<std::string>());
}

}  // namespace

Team::Team(WebChannel& channel) : channel_(channel) {}

// A destructor cannot co_await, so it can do no more than report the windows still listed.
// stop_all has to finish before the channel goes.
Team::~Team() {
  if (!runtimes_.empty()) log::error("[team] {} windows still had member runtimes when the channel went away", runtimes_.size());
}

// These names and the branches of handle_request must stay in step: a type that gets there without
// a branch is dropped with no reply.
bool Team::is_team_request(std::string_view type) {
  return type == "team_list_members" || type == "team_create_member" || type == "team_member_history" ||
         type == "team_member_send";
}

stdfs::path Team::workspace() const { return channel_._workspace(); }

size_t Team::runtime_count() const {
  // Adds up the members instead of counting windows, since a window's inner map can be empty when
  // its first runtime failed to start.
  size_t n = 0;
  for (const auto& [id, members] : runtimes_) n += members.size();
  return n;
}

size_t Team::runtime_count(const std::string& connection_id) const {
  auto it = runtimes_.find(connection_id);
  return it == runtimes_.end() ? 0 : it->second.size();
}

// The arguments are taken by value so that they live in this coroutine's frame; the on_* methods
// hold references to them across their waits.
awaitable<void> Team::handle_request(std::string connection_id, std::optional<std::string> auth_token, std::string type,
                                     Json data, Reply reply) {
  if (type == "team_list_members") {
    co_await on_list(reply);
  } else if (type == "team_create_member") {
    co_await on_create(data, reply);
  } else if (type == "team_member_history") {
    co_await on_history(connection_id, data, reply);
  } else if (type == "team_member_send") {
    co_await on_send(connection_id, auth_token, data, reply);
  }
}

awaitable<void> Team::on_list(const Reply& reply) {
  Json payload;
  try {
    const stdfs::path ws = workspace();
    fs::ensure_dir(team::team_dir(ws));
    payload = Json::object();
    payload["type"] = "team_members";
    payload["members"] = team::read_members(ws);
    payload["timestamp"] = time::now_iso();
  } catch (const std::exception& e) {
    log::error("[team_list_members] Error: {}", e.what());
    payload = error_payload(std::string("获取团队成员失败: ") + e.what());
  }
  // Called outside the try block: when the window is gone, the exception goes to the caller and is
  // not answered with a second frame. The other handlers keep to the same order.
  reply(unescaped(payload));
  co_return;
}

awaitable<void> Team::on_create(const Json& data, const Reply& reply) {
  Json payload;
  try {
    const std::string nickname = trimmed_member(data, "nickname");
    const std::string identity = trimmed_member(data, "identity");
    if (nickname.empty()) {
      payload = error_payload("创建失败：请填写成员昵称");
    } else if (identity.empty()) {
      payload = error_payload("创建失败：请填写成员身份描述");
    } else {
      const stdfs::path ws = workspace();
      Json record = team::create_member(ws, nickname, identity);
      log::info("[team] Created member {} ({})", record["id"].get<std::string>(), nickname);
      payload = Json::object();
      payload["type"] = "team_member_created";
      payload["member"] = std::move(record);
      // Read back from disk after the write, so the window gets the list as it is now stored, the
      // new member included.
      payload["members"] = team::read_members(ws);
      payload["timestamp"] = time::now_iso();
    }
  } catch (const std::exception& e) {
    log::error("[team_create_member] Error: {}", e.what());
    payload = error_payload(std::string("创建团队成员失败: ") + e.what());
  }
  reply(unescaped(payload));
  co_return;
}

awaitable<void> Team::on_history(const std::string& connection_id, const Json& data, const Reply& reply) {
  Json payload;
  try {
    const std::string member_id = trimmed_member(data, "member_id");
    std::optional<Json> record;
    // The lookup gives nothing for an unknown id and for one with forbidden characters alike, so
    // both end in the same "member does not exist" answer.
    if (!member_id.empty()) record = team::find_member(workspace(), member_id);
    if (member_id.empty()) {
      payload = error_payload("获取成员历史失败：缺少 member_id");
    } else if (!record) {
      payload = error_payload("获取成员历史失败：成员不存在 " + member_id);
    } else {
      // Asking for the history already starts the member's agent for this window, and the messages
      // are read through the session store that this agent uses.
      Runtime& runtime = _get_or_create_team_runtime(connection_id, *record);
      // A shared copy of its own keeps the store alive during the wait below, even if the window
      // closes and its runtimes are stopped meanwhile.
      auto sessions = runtime.sessions;
      // The key joins "main" and the member id, the same two values on_send sets as channel and
      // chat id.
      auto session = co_await sessions->async_get_or_create("main:" + member_id);
      Json messages = Json::array();
      for (const Json& m : session->messages) messages.push_back(m);
      payload = Json::object();
      payload["type"] = "team_member_history";
      payload["member_id"] = member_id;
      payload["messages"] = std::move(messages);
      payload["timestamp"] = time::now_iso();
    }
  } catch (const std::exception& e) {
    log::error("[team_member_history] Error: {}", e.what());
    payload = error_payload(std::string("获取成员历史失败: ") + e.what());
  }
  reply(unescaped(payload));
  co_return;
}

// A direct reply is sent when the request is refused or fails. On success nothing is sent from
// here: the message goes to the member's bus, and the window hears from the two forwarders.
awaitable<void> Team::on_send(const std::string& connection_id, const std::optional<std::string>& auth_token,
                              const Json& data, const Reply& reply) {
  std::optional<Json> answer;
  Runtime* runtime = nullptr;
  bus::InboundMessage msg;
  try {
    const std::string member_id = trimmed_member(data, "member_id");
    const std::string content = trimmed_member(data, "content");
    std::optional<Json> record;
    if (!member_id.empty() && !content.empty()) record = team::find_member(workspace(), member_id);
    if (member_id.empty()) {
      answer = error_payload("发送失败：缺少 member_id");
    } else if (content.empty()) {
      answer = error_payload("发送失败：消息内容为空");
    } else if (!record) {
      answer = error_payload("发送失败：成员不存在 " + member_id);
    } else {
      runtime = &_get_or_create_team_runtime(connection_id, *record);
      msg.channel = "main";
      msg.sender_id = connection_id;
      msg.chat_id = member_id;
      msg.content = content;
      msg.metadata["client_id"] = connection_id;
      // The key is set even without a token, then holding null, so a reader of the metadata finds
      // it in both cases.
      msg.metadata["auth_token"] = auth_token ? Json(*auth_token) : Json(nullptr);
      msg.metadata["team_member_id"] = member_id;
    }
  } catch (const std::exception& e) {
    log::error("[team_member_send] Error: {}", e.what());
    answer = error_payload(std::string("发送失败: ") + e.what());
  }
  if (answer) {
    reply(unescaped(*answer));
    co_return;
  }
  // The member's own bus: the main channel's allow-list does not apply here.
  co_await runtime->bus.publish_inbound(std::move(msg));
}

// Clears out entries whose store has gone, then returns the live store of this member or makes
// one. The map holds weak pointers, so a store ends with its last user: two windows on one member
// share it, and after both have left the next call builds a new one.
std::shared_ptr<session::SessionManager> Team::member_sessions(const std::string& member_id) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expired() ? sessions_.erase(it) : std::next(it);
  }
  if (auto shared = sessions_[member_id].lock()) return shared;
  auto made = std::make_shared<session::SessionManager>(team::member_workspace(workspace(), member_id));
  sessions_[member_id] = made;
  return made;
}

Team::Runtime& Team::_get_or_create_team_runtime(const std::string& connection_id, const Json& record) {
  const std::string member_id = record["id"].get<std::string>();
  // There is no co_await from here to the emplace at the end, so no other coroutine on the loop
  // can create the same runtime in between.
  auto& members = runtimes_[connection_id];
  if (auto it = members.find(member_id); it != members.end()) return *it->second;

  // The record's own `workspace` is not trusted for where the agent may write: the member's
  // workspace is always the one under team/members/ named by its (checked) id.
  const stdfs::path home = team::member_workspace(workspace(), member_id);
  fs::ensure_dir(home);
  // Settings are read when a runtime starts; nothing here passes a later change on to an agent
  // that is already running.
  const config::Config cfg = config::load_config();
  auto runtime = std::make_unique<Runtime>();
  runtime->sessions = member_sessions(member_id);
  agent::AgentLoopOptions options;
  options.model = "openai/tavrel";
  options.exec_config = cfg.tools.exec;
  options.web_search = cfg.tools.web.search;
  options.vision = cfg.tools.vision;
  options.restrict_to_workspace = cfg.tools.restrict_to_workspace;
  options.max_iterations = cfg.agents.defaults.max_tool_iterations;
  options.session_manager = runtime->sessions;
  runtime->agent = std::make_unique<agent::AgentLoop>(runtime->bus, std::make_shared<providers::CompletionProvider>(),
                                                      home, options);
  runtime->tasks = std::make_unique<TaskGroup>(channel_.link_.executor(), "member " + member_id + " of " + connection_id);
  // The pointer stays valid when the unique_ptr moves into the map below, since the Runtime object
  // itself stays where it is.
  Runtime* raw = runtime.get();
  runtime->tasks->spawn(raw->agent->run(), "agent");
  runtime->tasks->spawn(_forward_team_outbound(connection_id, member_id, raw), "outbound");
  runtime->tasks->spawn(_forward_team_progress(connection_id, member_id, raw), "progress");
  log::info("[team] Started agent of member {} for {}", member_id, connection_id);
  return *members.emplace(member_id, std::move(runtime)).first->second;
}

// Takes answers off the member's bus until the window is gone, sending fails or the task is
// cancelled. The strings are taken by value because the coroutine outlives the call that spawned
// it.
awaitable<void> Team::_forward_team_outbound(std::string connection_id, std::string member_id, Runtime* runtime) {
  std::string failure;
  try {
    for (;;) {
      bus::OutboundMessage msg = co_await runtime->bus.consume_outbound();
      // Looked up again for each message, since the window may have left during the wait. A
      // message taken off the bus after that is dropped.
      auto client = channel_._find_client(connection_id);
      if (!client) break;
      Json payload = Json::object();
      payload["type"] = "team_chat_message";
      payload["member_id"] = member_id;
      payload["content"] = msg.content;
      payload["timestamp"] = time::now_iso();
      if (msg.is_error) payload["is_error"] = true;
      channel_._send_ws_payload(*client->websocket, payload);
    }
  } catch (const Cancelled&) {
    // Passed on and not logged as an error: being cancelled is the normal end of this task when
    // its window closes.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("[_forward_team_outbound] Error for member {}: {}", member_id, failure);
}

// Works like the outbound forwarder but on the progress queue. The two are separate tasks, so each
// keeps the order of its own queue while nothing fixes the order between an answer and a progress
// frame.
awaitable<void> Team::_forward_team_progress(std::string connection_id, std::string member_id, Runtime* runtime) {
  std::string failure;
  try {
    for (;;) {
      bus::ToolProgressEvent event = co_await runtime->bus.consume_progress();
      auto client = channel_._find_client(connection_id);
      if (!client) break;
      Json payload = Json::object();
      payload["type"] = "team_tool_progress";
      payload["member_id"] = member_id;
      payload["tool_name"] = event.tool_name;
      payload["status"] = event.status;
      payload["content"] = event.content;
      payload["timestamp"] = time::now_iso();
      channel_._send_ws_payload(*client->websocket, payload);
      log::debug("Sent tool progress to {} for member {}: {} - {}", connection_id, member_id, event.tool_name,
                 event.status);
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("[_forward_team_progress] Error for member {}: {}", member_id, failure);
}

// Owns the runtimes through its by-value parameter, so they stay alive while their tasks are
// joined and are destroyed when it ends. Members are stopped one after another with 5 seconds
// each, so three that do not react can take about 15 seconds.
awaitable<void> Team::stop_runtimes(std::map<std::string, std::unique_ptr<Runtime>> runtimes) {
  for (auto& [member_id, runtime] : runtimes) {
    runtime->agent->stop();
    // Cancelling ends a turn in flight where it waits (model call, tool); queued messages go with
    // the bus.
    if (!co_await runtime->tasks->cancel_and_join(Clock::now() + std::chrono::seconds(5)))
      log::error("[team] Member {} did not stop in time", member_id);
  }
}

awaitable<void> Team::_stop_team_runtimes(std::string connection_id) {
  auto it = runtimes_.find(connection_id);
  if (it == runtimes_.end()) co_return;
  // Taken out of the map before the first wait. A request that arrives while the agents stop does
  // not find a runtime on its way out, and the iterator is not used after a wait.
  auto runtimes = std::move(it->second);
  runtimes_.erase(it);
  const size_t n = runtimes.size();
  co_await stop_runtimes(std::move(runtimes));
  log::info("[team] Stopped {} member agents of {}", n, connection_id);
}

awaitable<void> Team::stop_all() {
  // Moved to a local for the same reason: runtimes_ is already empty while the loop waits for one
  // window after another.
  auto all = std::move(runtimes_);
  runtimes_.clear();
  for (auto& [connection_id, runtimes] : all) co_await stop_runtimes(std::move(runtimes));
}

}  // namespace tavrel::channels::web
