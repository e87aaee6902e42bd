#pragma once

// The main channel: the local WebSocket server through which the desktop application talks to the
// assistant. Outbound replies, agent events, tool progress, spoken replies, recognition results and
// history become JSON payloads for the connected windows. The connection handler (web_requests.cpp)
// reads each window's frames and hands each request to the handler its type names in the request
// table (requests/request_table.hpp), one file per feature in requests/.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/core/mime_type.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/speech/stt_manager.hpp"
#include "tavrel/speech/tts_manager.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel::net {
class WsConnection;
class WsServer;
}  // namespace tavrel::net
namespace tavrel::session {
class SessionManager;
}
namespace tavrel::agent::permissions {
class PermissionChecker;
}

namespace tavrel::channels::web {

using json::Json;

class Relay;
class StreamFrames;
class Team;

// One open desktop window: its connection and what the channel keeps for it (the registry holds
// these in order of arrival).
struct DesktopWindow {
  std::shared_ptr<net::WsConnection> websocket;
  // The tasks that work for this window alone (spoken replies); ended with the connection.
  std::unique_ptr<TaskGroup> tasks;
  std::string client_id;
  std::string chat_id;
  std::optional<std::string> auth_token;
  bool stt_active = false;
  std::string stt_last_result;
  double last_partial_time = 0;  // seconds on the monotonic clock
  std::string last_partial_text;
  // The window said "hello" with the capability "stream": it receives the answer's text while it
  // is written (stream_frames.hpp).
  bool stream = false;
};

// "123 B" below 1024 bytes, else "1.5 KB" (one decimal, no larger unit).
std::string format_size(std::uintmax_t bytes);
// Outbound image type by the file name's extension; "image/png" for anything unknown.
std::string outbound_image_mime(const std::filesystem::path& path);
// Whether an interim recognition text goes out: not when the last one went less than 0.05 s ago and
// the new text is fewer than 3 characters longer.
bool partial_due(double now, double last_time, std::string_view text, std::string_view last_text);
using tavrel::guess_mime_type;
// "YYYYMMDD_HHMMSS_fffff" (local time, first five digits of the microseconds): names of stored uploads.
std::string upload_stamp();

class WebChannel : public BaseChannel {
 public:
  WebChannel(WebConfig config, bus::MessageBus& bus, session::SessionManager* sessions);
  ~WebChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  void set_permission_checker(agent::permissions::PermissionChecker* checker) { permission_checker_ = checker; }
  // Loads the speech model that has just been installed (off the loop) and swaps it in.
  awaitable<void> reload_stt();
  // Loads the model found at construction, on a worker; started with the channel.
  awaitable<void> load_stt(std::filesystem::path model);

  // The configured port (0 is taken as 8765).
  int port() const { return port_; }
  // Replaces the speech-recognition manager (tests drive it with a recognizer of their own).
  void set_stt_manager(std::shared_ptr<speech::STTManager> manager) { stt_manager_ = std::move(manager); }
  // The recognition library used for the model found at construction (tests put a stand-in here).
  void set_speech_engine(std::shared_ptr<speech::SpeechEngine> engine) { speech_engine_ = std::move(engine); }

  // History paging for one connection: the newest `limit` entries (before `before` when given).
  awaitable<void> _send_history(std::shared_ptr<net::WsConnection> ws, std::string chat_id, int limit,
                                std::optional<std::string> before);
  // The same walk for the mobile application's conversation ("main:mobile", text only), written to
  // the relay connection through `write`. Nothing without a session store.
  using RelayWriter = std::function<awaitable<void>(std::string)>;
  awaitable<void> _send_mobile_history(RelayWriter write, int limit, std::optional<std::string> before);
  // Delivers a recognition result to the window (on the loop; the recognizer's thread posts here).
  void _send_stt_result(const std::string& client_id, const std::string& text, bool is_final);
  awaitable<void> _handle_tts(std::string text, std::string client_id, std::optional<std::string> message_id);
  // Queues one payload on the connection; never waits for the peer. Throws when the connection is
  // gone or was dropped for not reading.
  void _send_ws_payload(net::WsConnection& ws, const Json& payload);
  // Queues one payload on every window, ignoring failures.
  void _broadcast_json(const Json& payload);
  void _set_feishu_bound_env(bool bound);
  awaitable<void> _refresh_feishu_bound_env();

  // The connection handler: greeting, history, the frame loop and the clean-up.
  awaitable<void> _handle_client(std::shared_ptr<net::WsConnection> ws);

  // Team members and the mobile relay (team.cpp, relay.cpp).
  Team& team() { return *team_; }
  Relay& relay() { return *relay_; }

  // Per-connection state of the handler (requests/connection.hpp).
  struct Connection;
  // The request handlers of one feature each, defined in requests/<feature>.cpp. Members of the
  // channel so that they reach it as its own functions do; the table names them.
  struct ChatHandlers;
  struct SpeechHandlers;
  struct ModelHandlers;
  struct PermissionHandlers;
  struct TeamHandlers;
  struct SkillHandlers;
  struct FeishuHandlers;
  struct WeixinHandlers;
  struct ResourceHandlers;

 private:
  friend class Team;
  friend class Relay;
  std::filesystem::path _workspace() const;

  awaitable<void> _progress_loop();
  // Starts the spoken form of `text` for one window, as a task of that window.
  void _start_tts(const DesktopWindow& client, const std::string& text, const std::string& message_id);
  // The open connection with that id (a window may have gone meanwhile).
  std::shared_ptr<DesktopWindow> _find_client(const std::string& client_id) const;
  std::string _new_message_id();
  std::string _new_client_id();
  Json _history_entries(const std::vector<Json>& messages, bool mobile) const;

  // Frames of the client protocol: a text frame goes to the handler of its type (web_requests.cpp),
  // a binary frame is dictation audio (requests/speech.cpp).
  awaitable<void> _handle_text_frame(Connection& c, const std::string& text);
  awaitable<void> _handle_binary_frame(Connection& c, std::string data);
  void _reply(Connection& c, const Json& payload);

  WebConfig config_;
  session::SessionManager* session_manager_;
  std::string host_;
  int port_;
  std::unique_ptr<net::WsServer> server_;
  // Set by start(): the way back to the loop for the recognizer's and the resource manager's
  // threads, and the channel's own tasks (progress loop, downloads).
  LoopLink link_;
  std::optional<TaskGroup> tasks_;
  // Registry in order of arrival; iterations work on snapshots.
  std::vector<std::shared_ptr<DesktopWindow>> clients_;
  std::unique_ptr<speech::TTSManager> tts_manager_;
  std::shared_ptr<speech::STTManager> stt_manager_;  // shared with worker jobs that stop a recognition
  std::optional<std::filesystem::path> stt_model_at_start_;  // found at construction, loaded by start()
  std::shared_ptr<speech::SpeechEngine> speech_engine_;      // none: the Vosk library
  agent::permissions::PermissionChecker* permission_checker_ = nullptr;
  uint64_t message_counter_ = 0;
  // Replies still coming for a window that has gone (it sent many messages and left) warn once a
  // second, with a count of the rest.
  net::LogLimiter no_client_warnings_;
  std::unique_ptr<Team> team_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<StreamFrames> stream_frames_;
};

}  // namespace tavrel::channels::web
