/*
 * Serves the desktop windows over a WebSocket server and sends them answers, tool progress, stored
 * history, speech audio and recognised text. send() and _progress_loop are the two feeds from the
 * bus: each picks the windows by chat id, asks StreamFrames for the id of a streamed text, drops a
 * window whose write fails and then hands the item to the relay. start() prepares the loop link
 * and the task group before the callbacks and the server that need them, and stop() takes these
 * down again. The speech model is located in the constructor but loaded by a task once the channel
 * runs.
 */
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/web/web_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/asio/use_awaitable.hpp>

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/channels/web/chat_page.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/channels/web/relay.hpp"
#include "tavrel/channels/web/stream_frames.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"
#include "tavrel/net/upgrade_policy.hpp"
#include "tavrel/net/websocket_server.hpp"
#include "tavrel/session/manager.hpp"
#include "tavrel/config/paths.hpp"
#include "tavrel/resources/resource_manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;

namespace {

// For measuring intervals, such as the gap between two partial speech results; a single value
// means nothing by itself.
double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Event types delivered as they are, without a message id.
bool is_event_type(const std::string& type) {
  // Matched by exact text. In send() such a type also means that the message's content, error flag
  // and reply reference are left out of the frame and nothing is spoken.
  static const char* const kEvents[] = {"compression_started", "compression_completed", "compression_failed",
                                        "rate_limit_retry",    "feishu_scope_required", "permission_request"};
  for (const char* e : kEvents)
    if (type == e) return true;
  return false;
}

// How long a window may take to accept one frame before it is closed. TAVREL_DESKTOP_WRITE_TIMEOUT_MS
// shortens it for tests that stall a window on purpose.
std::chrono::milliseconds desktop_write_timeout() {
  const char* value = std::getenv("TAVREL_DESKTOP_WRITE_TIMEOUT_MS");
  if (value && *value) {
    char* end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    // The whole value must be a number above zero: "250" gives 250 ms, while "250ms", "0" and "-5"
    // are reported and the default of 10 seconds applies. An empty value counts as not set.
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    log::warning("Ignoring TAVREL_DESKTOP_WRITE_TIMEOUT_MS={}: not a positive number of milliseconds", value);
  }
  return std::chrono::seconds(10);
}

// Goes by model first and by place second, so a preferred model in the last place wins over a less
// preferred one in the resources directory. It checks that the path exists, not that a model in it
// can be loaded.
std::optional<stdfs::path> find_stt_model(bool resources_only) {
  const stdfs::path base = resources::resource_manager()._get_resources_base_dir();
  for (const char* name : speech::STT_MODEL_PRIORITY) {
    std::vector<stdfs::path> candidates{base / "models" / name};
    if (!resources_only) {
      candidates.push_back(config::get_resource_path(std::string("models/") + name));
      candidates.push_back(fs::start_dir() / "models" / name);  // "the working directory": where we started
    }
    for (const auto& dir : candidates) {
      std::error_code ec;
      // The overload with an error code treats a path that cannot be examined as missing, where
      // the other one would throw and end the search.
      if (stdfs::exists(dir, ec)) {
        log::info("Found Vosk model: {} at {}", name, dir.string());
        return dir;
      }
    }
  }
  return std::nullopt;
}

Json file_entry(const stdfs::path& path) {
  Json entry = Json::object();
  entry["type"] = "file";
  entry["filePath"] = path.string();
  entry["filename"] = path.filename().string();
  // file_size throws for a path that does not exist, so the callers test for that first. The frame
  // carries the path and the size, not the content.
  entry["size"] = format_size(stdfs::file_size(path));
  return entry;
}

// Puts the whole image into the frame. Base64 turns 3 bytes into 4 characters, so a 3 MB picture
// adds about 4 MB of text. Throws when the file cannot be read.
Json inline_image(const stdfs::path& path, const std::string& mime) {
  auto bytes = fs::read_file(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  Json entry = Json::object();
  entry["type"] = "image";
  entry["mime"] = mime;
  entry["data"] = base64::encode(*bytes);
  entry["filename"] = path.filename().string();
  return entry;
}

// The newest `limit` entries (before `before` when given), oldest first, as a history payload.
// Whether a stored message makes a history entry.
bool shown_in_history(const Json& m, bool mobile) {
  if (!m.is_object()) return false;
  if (m.value("auto_generated", false) == true) return false;
  const std::string role = m.value("role", "");
  if (role != "user" && role != "assistant") return false;
  auto content = m.find("content");
  // Content that is missing, is not text or holds nothing but whitespace counts as blank.
  const bool blank = content == m.end() || !content->is_string() || text::strip(content->get<std::string>()).empty();
  // Entries for the mobile side carry no media or files, so a message with attachments alone would
  // show up empty there and is left out.
  if (mobile) return !blank;
  auto non_empty_list = [&](const char* name) {
    auto it = m.find(name);
    return it != m.end() && it->is_array() && !it->empty();
  };
  return !blank || non_empty_list("media") || non_empty_list("files");
}

struct HistoryWindow {
  std::vector<Json> page;  // oldest first
  // Set when at least one more message that could be shown lies before the oldest one in `page`.
  bool has_more = false;
};

// The messages of one history page: those before `before` (by timestamp text, when given), the
// newest `limit` of them. Walks back from the newest message and reads no further than it needs
// (unless the page has room for more). Nothing when the conversation has no entry to show at all.
std::optional<HistoryWindow> history_window(const session::MessageList& messages, bool mobile, int limit,
                                            const std::optional<std::string>& before) {
  // Limits below 1 show nothing but still say whether there is more.
  const size_t keep = limit > 0 ? static_cast<size_t>(limit) : 0;
  HistoryWindow window;
  bool any = false;
  // Testing before the decrement lets an unsigned index run from size - 1 down to 0, and an empty
  // list gives no pass at all.
  for (size_t i = messages.size(); i-- > 0;) {
    Json m = messages.record(i);
    if (!shown_in_history(m, mobile)) continue;
    // Set before the timestamp test. A request for entries older than the oldest one therefore
    // yields an empty page, which tells the window that it has reached the start, and not nullopt.
    any = true;
    if (before) {
      auto ts = m.find("timestamp");
      const std::string stamp = ts != m.end() && ts->is_string() ? ts->get<std::string>() : std::string();
      // Plain text comparison, which follows time as long as the stamps share one ISO format and
      // offset. A message with exactly the `before` stamp is left out, and one without a stamp
      // counts as "", older than any other.
      if (!(stamp < *before)) continue;
    }
    // Tested before adding, so has_more rests on an entry really found. With limit 2 and the
    // entries a, b, c from old to new, c and b fill the page, a sets has_more, and the reversal
    // below returns b, c. With limit 0 the first match sets it at once.
    if (window.page.size() == keep) {
      window.has_more = true;
      break;
    }
    window.page.push_back(std::move(m));
  }
  if (!any) return std::nullopt;
  std::reverse(window.page.begin(), window.page.end());
  return window;
}

Json history_payload(Json entries, bool has_more, const std::optional<std::string>& before) {
  Json payload = Json::object();
  // The type tells the window whether this is the first page or an older one it asked for with
  // `before`.
  payload["type"] = before ? "load_more_history" : "history";
  payload["messages"] = std::move(entries);
  payload["has_more"] = has_more;
  return payload;
}

}  // namespace

// Below 1024 the exact count is shown, above it kilobytes with one decimal and no larger unit:
// 1023 gives "1023 B", 1536 gives "1.5 KB" and 1048576 gives "1024.0 KB".
std::string format_size(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const double kb = static_cast<double>(bytes) / 1024.0;
  // Python's round(x, 1) on the value, then its str(): always one decimal here.
  return fmt::format("{:.1f} KB", std::nearbyint(kb * 10.0) / 10.0);
}

// A partial result is held back when it is both early and hardly longer than the last one sent.
// With 4 characters sent 20 ms ago, a text of 6 waits and one of 7 goes out; once 50 ms have
// passed, any text does.
bool partial_due(double now, double last_time, std::string_view text, std::string_view last_text) {
  return !(now - last_time < 0.05 && text::length(text) < text::length(last_text) + 3);
}

// Judges by the extension alone, in any letter case. An unknown or missing one is labelled PNG,
// because send() passes each entry of `media` on as an image.
std::string outbound_image_mime(const stdfs::path& path) {
  const std::string ext = text::lower(path.extension().string());
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".svg") return "image/svg+xml";
  return "image/png";
}

WebChannel::WebChannel(WebConfig config, bus::MessageBus& bus, session::SessionManager* sessions)
    : BaseChannel("main", config.allow_from, bus),
      config_(std::move(config)),
      session_manager_(sessions),
      host_(config_.host.empty() ? "127.0.0.1" : config_.host),
      port_(config_.port == 0 ? 8765 : static_cast<int>(config_.port)) {
  ::setenv("TAVREL_FEISHU_BOUND", "0", 1);
  team_ = std::make_unique<Team>(*this);
  relay_ = std::make_unique<Relay>(*this, config::settings().relay_url);
  // Streamed messages draw their ids from the same counter as plain ones, so the two cannot clash.
  // The lambda keeps `this`, so it must not be called once the channel is gone.
  stream_frames_ = std::make_unique<StreamFrames>(bus, [this] { return _new_message_id(); });
  speech::TTSConfig tts;
  tts.enabled = config_.tts_enabled;
  tts_manager_ = std::make_unique<speech::TTSManager>(tts);
  log::info("TTS initialized: enabled={}, parameters controlled by frontend", text::py_bool(config_.tts_enabled));

  auto model = find_stt_model(false);
  speech::STTConfig stt;
  stt.model_path = model;
  stt.sample_rate = 16000;
  if (model) {
    // Loading a model takes seconds and opens the recognition library: it is done on a worker once
    // the channel has started, so that the gateway listens at once. Until it is loaded, speech
    // requests are answered as without a model.
    stt_manager_ = speech::STTManager::pending(stt);
    // Remembered for start(), which spawns the load when this is set.
    stt_model_at_start_ = model;
  } else {
    stt_manager_ = std::make_shared<speech::STTManager>(stt);
    // Once per process, naming where the model was looked for: the resources directory first, where
    // the automatic download puts it.
    static bool told = false;
    if (!told) {
      told = true;
      const stdfs::path base = resources::resource_manager()._get_resources_base_dir();
      const std::string expected = (base / "models" / speech::STT_MODEL_NAME).string();
      std::string searched;
      // These are the three places find_stt_model(false) looks in; the list has to follow when
      // that function changes, or the message misleads.
      for (const stdfs::path& dir : {base / "models", config::get_resource_path("models"), fs::start_dir() / "models"})
        searched += (searched.empty() ? "" : ", ") + dir.string();
      log::warning("============================================================");
      log::warning("STT: Vosk model not found!");
      log::warning("Model will be downloaded automatically on first use.");
      log::warning("To install it by hand:");
      log::warning("  1. Get vosk-model-small-cn-0.22 (42MB) from the Vosk model list");
      log::warning("  2. Extract it to models/vosk-model-small-cn-0.22/ in the resources directory {}", base.string());
      log::warning("Expected location: {}", expected);
      log::warning("Searched: {}", searched);
      log::warning("============================================================");
    }
  }
}

WebChannel::~WebChannel() {
  // tasks_ is set by start(), which also registers the callbacks, so a channel that was never
  // started leaves the shared resource manager alone. The callbacks hold `this` and must not
  // remain after it.
  if (tasks_) {
    resources::resource_manager().set_ws_callback(nullptr);
    resources::resource_manager().set_on_resource_ready(nullptr);
  }
}

// Without a session manager the workspace falls back to the one under the home directory, which
// _send_history then uses as well.
stdfs::path WebChannel::_workspace() const {
  return session_manager_ ? session_manager_->workspace() : fs::home_dir() / ".tavrel" / "workspace";
}

// Callers that have waited look the window up by id again instead of trusting an older pointer;
// null tells them that it has left.
std::shared_ptr<DesktopWindow> WebChannel::_find_client(const std::string& client_id) const {
  for (const auto& c : clients_)
    if (c->client_id == client_id) return c;
  return nullptr;
}

// The counter keeps the ids of one channel apart even when two are made in the same instant; the
// time sets them apart from those of another run.
std::string WebChannel::_new_message_id() {
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return "msg_" + std::to_string(++message_counter_) + "_" + json::float_repr(now);
}

awaitable<void> WebChannel::start() {
  running_ = true;
  // Settled before the server listens, so the first window already meets the environment variable
  // with its current value.
  co_await _refresh_feishu_bound_env();
  log::info("Starting WebSocket server on ws://{}:{}", host_, port_);
  const Executor ex = co_await asio::this_coro::executor;
  // Needed before anything below: the callbacks copy this link, and team runtimes take their
  // executor from it.
  link_ = LoopLink(ex);
  tasks_.emplace(ex, "main channel");

  // Both are called on download threads; their work is done on the loop.
  resources::resource_manager().set_ws_callback([this, link = link_](const Json& notice) {
    if (!link.post([this, notice] { _broadcast_json(notice); }))
      log::warning("[ResourceManager] broadcast failed: {}", "the event loop has stopped");
  });
  resources::resource_manager().set_on_resource_ready([this, link = link_](const std::string& name) {
    if (name != "vosk") return;
    link.post([this] {
      if (tasks_) tasks_->spawn(reload_stt(), "speech model reload");
    });
  });

  // The spawned task outlives this local lambda, so the lambda must not capture anything: captures
  // live in the closure object and not in the coroutine's frame. A failed download is logged and
  // the channel goes on without it.
  auto download = []() -> awaitable<void> {
    try {
      co_await resources::resource_manager().download_missing_resources();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::error("[ResourceManager] download_missing_resources failed: {}", e.what());
    }
  };
  if (stt_model_at_start_) tasks_->spawn(load_stt(*stt_model_at_start_), "speech model load");
  tasks_->spawn(download(), "resource downloads");
  // The loop tests running_ before its first pass, which is why the flag is set at the top of
  // start().
  tasks_->spawn(_progress_loop(), "progress loop");

  net::WsServerOptions options;
  options.host = host_;
  options.port = static_cast<uint16_t>(port_);
  options.ping_interval = std::chrono::seconds(20);
  options.ping_timeout = std::chrono::seconds(20);
  // 10 * 1024 * 1024 bytes for one incoming message. Base64 data grows by a third, so a frame
  // holds less than 7.5 MiB of raw audio or image.
  options.max_message_bytes = 10485760;
  options.allowed_origins = config_.allowed_origins;
  options.write_timeout = desktop_write_timeout();
  options.allow_remote = config_.allow_remote;
  if (config_.chat_page) options.page_handler = serve_chat_page;
  server_ = std::make_unique<net::WsServer>(
      ex, options, [this](std::shared_ptr<net::WsConnection> ws) { return _handle_client(std::move(ws)); });
  std::string failure;
  try {
    server_->listen();
    // The page's own origins contain the port, so they are set once listen() has succeeded and the
    // server can name it.
    if (config_.chat_page) server_->set_page_origins(net::own_page_origins(server_->port()));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Resetting running_ also lets the progress loop spawned above end: it wakes at least once a
  // second and tests the flag. The error goes on to the caller, so start() returns normally only
  // when the server listens.
  if (!failure.empty()) {
    log::error("Failed to start WebSocket server: {}", failure);
    running_ = false;
    server_.reset();
    throw std::runtime_error(failure);
  }
  log::info("WebSocket server started on ws://{}:{}", host_, port_);
  if (!net::is_loopback_host(host_)) {
    if (config_.allow_remote) {
      log::warning("channels.web.allowRemote is true: any machine that reaches {}:{} may use this gateway "
                   "(SSH forwarding to 127.0.0.1 is the safer way)", host_, port_);
    } else {
      log::info("Listening on {}: connections from other machines are refused unless channels.web.allowRemote "
                "is true; SSH forwarding to 127.0.0.1 is the safer way", host_);
    }
  }
  if (config_.chat_page) log::info("Chat page: http://{}:{}/", host_, server_->port());
}

awaitable<void> WebChannel::stop() {
  log::info("Stopping WebSocket server...");
  running_ = false;
  if (tasks_) {
    // Removed first, so that download threads post no new work for a channel that is being taken
    // down.
    resources::resource_manager().set_ws_callback(nullptr);
    resources::resource_manager().set_on_resource_ready(nullptr);
  }
  // Every connection task ends its handler, whose clean-up ends the window's own tasks and removes
  // it from the registry; then the server's connections are closed.
  if (server_) co_await server_->close();
  clients_.clear();
  // Catches member runtimes that no window's clean-up has stopped. It has to come before the Team
  // is destroyed, as its destructor cannot wait for tasks.
  co_await team_->stop_all();
  co_await relay_->_disconnect_relay();
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  // Work that other threads posted before their callbacks were removed runs now, while the
  // channel is still there.
  if (tasks_) co_await asio::post(link_.executor(), asio::use_awaitable);
  log::info("WebSocket server stopped");
}

// Turns a refused write into an exception, so callers handle it in the same catch block as their
// other errors. A connection without a recorded failure is reported as simply closed.
void WebChannel::_send_ws_payload(net::WsConnection& ws, const Json& payload) {
  if (!ws.send(json::dumps(payload))) {
    const std::string& why = ws.failure();
    throw std::runtime_error(why.empty() ? std::string("connection closed") : why);
  }
}

void WebChannel::_broadcast_json(const Json& payload) {
  // Serialised once for all windows. A failed send is ignored here; the window is dropped when the
  // next answer or progress frame for it fails.
  const std::string text = json::dumps(payload);
  auto snapshot = clients_;
  for (auto& client : snapshot) client->websocket->send(text);
}

void WebChannel::_start_tts(const DesktopWindow& client, const std::string& text, const std::string& message_id) {
  // Spawned in the window's own task group, so the synthesis ends with the window and does not
  // hold up the sender.
  if (client.tasks) client.tasks->spawn(_handle_tts(text, client.client_id, message_id), "tts");
}

awaitable<void> WebChannel::send(const bus::OutboundMessage& msg) {
  int delivered = 0;
  // The loop runs over a copy because a failed write erases the window from clients_, which would
  // invalidate the iteration. The copied shared pointers also keep the windows alive until the
  // loop is done.
  auto snapshot = clients_;
  // Taken once for all windows: end() forgets the id it returns, so a call inside the loop would
  // give it to the first streaming window and nothing to the next.
  const std::optional<std::string> streamed_id = msg.stream_id ? stream_frames_->end(*msg.stream_id) : std::nullopt;
  for (auto& client : snapshot) {
    if (client->chat_id != msg.chat_id) continue;
    std::string failure;
    try {
      std::string event_type;
      if (msg.metadata.is_object() && !msg.metadata.empty()) {
        auto it = msg.metadata.find("type");
        if (it != msg.metadata.end() && it->is_string()) event_type = it->get<std::string>();
      }
      Json payload = Json::object();
      std::optional<std::string> message_id;
      if (is_event_type(event_type)) {
        payload["type"] = event_type;
        payload["timestamp"] = time::now_iso();
        // The fields of event_data are placed at the top level after type and timestamp, so a
        // field with one of these two names replaces the value set above.
        auto data = msg.metadata.find("event_data");
        if (data != msg.metadata.end() && data->is_object())
          for (auto it = data->begin(); it != data->end(); ++it) payload[it.key()] = it.value();
      } else {
        // A streaming window gets the id its deltas carried, which lets it replace the partial
        // text. Other windows, and streams of which no delta went out, get a fresh id.
        message_id = client->stream && streamed_id ? *streamed_id : _new_message_id();
        payload["type"] = "message";
        payload["content"] = msg.content;
        payload["timestamp"] = time::now_iso();
        payload["message_id"] = *message_id;
        if (msg.is_error) payload["is_error"] = true;
        if (msg.reply_to) payload["reply_to"] = *msg.reply_to;
      }
      Json media = Json::array();
      for (const auto& item : msg.media) {
        const stdfs::path path(item);
        std::error_code ec;
        if (!stdfs::exists(path, ec)) {
          log::error("Media file not found: {}", item);
          continue;
        }
        // Caught for each image, so one that cannot be read is left out while the text and the
        // other attachments still go.
        try {
          media.push_back(inline_image(path, outbound_image_mime(path)));
        } catch (const std::exception& e) {
          log::error("Error encoding image {}: {}", item, e.what());
        }
      }
      if (!media.empty()) payload["media"] = std::move(media);
      Json files = Json::array();
      for (const auto& item : msg.files) {
        const stdfs::path path(item);
        std::error_code ec;
        if (!stdfs::exists(path, ec)) {
          log::error("File not found: {}", item);
          continue;
        }
        files.push_back(file_entry(path));
      }
      if (!files.empty()) payload["files"] = std::move(files);

      _send_ws_payload(*client->websocket, payload);
      ++delivered;
      // message_id is empty for events, so they are not spoken. Speech starts after the write
      // succeeded and carries the same id, so the audio refers to a message that was sent to the
      // window.
      if (message_id && tts_manager_->is_enabled() && !msg.is_error && !msg.content.empty())
        _start_tts(*client, msg.content, *message_id);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log::error("Error sending to connection {}: {}", client->client_id, failure);
      // Taking the window out of the registry keeps later answers and progress from trying it
      // again; the other windows of the chat are still served.
      std::erase(clients_, client);
    }
  }
  if (delivered == 0) {
    // admit() yields a value when a warning may be written now, and that value goes into the note
    // at the end of the line. A chat without a window therefore does not have to log once per
    // message.
    if (auto held = no_client_warnings_.admit())
      log::warning("No active client found for chat_id {}{}", msg.chat_id, net::LogLimiter::note(*held));
  }
  // Reached whether or not a desktop window took the message.
  relay_->forward_outbound(msg);
  co_return;
}

// Takes the window's id and not the window, because synthesis can outlast it. The text is taken by
// value for the same reason.
awaitable<void> WebChannel::_handle_tts(std::string text, std::string client_id, std::optional<std::string> message_id) {
  std::optional<stdfs::path> file;
  std::string failure;
  try {
    file = co_await tts_manager_->text_to_speech_async(text);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("Error in TTS handling: {}", failure);
    co_return;
  }
  std::error_code ec;
  // No file means that there is nothing to send or to clean up, so the method ends before the part
  // that removes it.
  if (!file || !stdfs::exists(*file, ec)) {
    log::warning("TTS generation failed or file not found: {}", file ? file->string() : "None");
    co_return;
  }
  try {
    auto bytes = fs::read_file(*file);
    if (!bytes) throw std::runtime_error("cannot read " + file->string());
    Json payload = Json::object();
    payload["type"] = "tts";
    payload["audio"] = base64::encode(*bytes);
    payload["text"] = text;
    payload["message_id"] = message_id ? Json(*message_id) : Json(nullptr);
    payload["timestamp"] = time::now_iso();
    // When the window has left, the audio is dropped without an error and the file is still
    // removed below.
    if (auto target = _find_client(client_id)) _send_ws_payload(*target->websocket, payload);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error in TTS handling: {}", failure);
  // The file is ours once synthesised: removed whether it could be sent or not.
  std::error_code rm;
  // remove() returns false without an error when the file has already gone; the warning is kept
  // for a removal that really failed.
  if (!stdfs::remove(*file, rm) && rm) log::warning("Failed to clean up TTS file {}: {}", file->string(), rm.message());
}

awaitable<void> WebChannel::_progress_loop() {
  while (running_) {
    std::string failure;
    try {
      // The wait is limited to a second so that running_ is tested again even when no progress
      // arrives.
      auto event = co_await bus_.consume_progress_for(std::chrono::seconds(1));
      if (!event || event->channel != "main") continue;
      auto snapshot = clients_;
      if (event->status == bus::TEXT_DELTA_STATUS) {  // for the streaming windows only
        stream_frames_->send_delta(*event, snapshot);
        continue;
      }
      // An event that is not a delta ends the stream it names. One with an empty stream id gets
      // nullopt from end(), and each window then receives a fresh message id.
      const std::optional<std::string> streamed_id = stream_frames_->end(event->stream_id);
      for (auto& client : snapshot) {
        if (client->chat_id != event->chat_id) continue;
        const std::string message_id = client->stream && streamed_id ? *streamed_id : _new_message_id();
        Json payload = Json::object();
        payload["type"] = "tool_progress";
        payload["tool_name"] = event->tool_name;
        payload["status"] = event->status;
        payload["content"] = event->content;
        payload["timestamp"] = time::now_iso();
        payload["message_id"] = message_id;
        // Caught for each window, so a failed write neither keeps the event from the other windows
        // nor from the relay.
        std::string write_failure;
        try {
          _send_ws_payload(*client->websocket, payload);
        } catch (const std::exception& e) {
          write_failure = e.what();
        }
        if (!write_failure.empty()) {
          log::error("Error sending progress to {}: {}", client->client_id, write_failure);
          std::erase(clients_, client);
          continue;
        }
        // Of the progress events, the model's "thinking" text is the one spoken; the output of
        // other tools stays silent.
        if (tts_manager_->is_enabled() && !event->content.empty() && event->tool_name == "thinking") {
          log::info("[TTS] Triggering TTS for thinking content: {}...", text::prefix(event->content, 50));
          _start_tts(*client, event->content, message_id);
        }
      }
      relay_->forward_progress(*event);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // An error costs the event at hand and not the loop, which goes on with the next one.
    if (!failure.empty()) log::error("Error in progress dispatcher: {}", failure);
  }
}

Json WebChannel::_history_entries(const std::vector<Json>& messages, bool mobile) const {
  const stdfs::path workspace =
      session_manager_ ? session_manager_->workspace() : fs::home_dir() / ".tavrel" / "workspace";
  const stdfs::path uploads = workspace / "uploads";
  std::error_code ec;
  // Resolved once for all messages and compared below with each image's resolved path. If it
  // cannot be resolved it is empty, and images are then sent as paths instead of inline.
  const stdfs::path uploads_real = stdfs::weakly_canonical(uploads, ec);
  Json entries = Json::array();
  for (const Json& m : messages) {
    if (!shown_in_history(m, mobile)) continue;
    const std::string role = m.value("role", "");
    const Json content = m.contains("content") ? m["content"] : Json("");
    const Json media_in = m.value("media", Json::array());
    const Json files_in = m.value("files", Json::array());
    const bool has_media = media_in.is_array() && !media_in.empty();
    const bool has_files = files_in.is_array() && !files_in.empty();

    Json entry = Json::object();
    entry["role"] = role;
    entry["content"] = content;
    entry["timestamp"] = m.contains("timestamp") && m["timestamp"].is_string() ? m["timestamp"] : Json("");
    if (!mobile) {
      Json media = Json::array();
      if (has_media) {
        for (const Json& item : media_in) {
          if (!item.is_string()) continue;
          const stdfs::path path(item.get<std::string>());
          if (!stdfs::exists(path, ec)) {
            log::warning("Media file not found: {}", path.string());
            continue;
          }
          const std::string mime = guess_mime_type(path);
          // Entries of `media` whose type is not an image are left out of the page; only `files`
          // carries other kinds.
          if (mime.rfind("image/", 0) != 0) continue;
          // Symbolic links and ".." are resolved before the comparison, so a path such as
          // uploads/../notes.png does not count as lying in uploads.
          const stdfs::path real = stdfs::weakly_canonical(path, ec);
          // Images inside the uploads directory travel as base64 data; for one outside it the
          // frame names the path and type and leaves its content out.
          if (!uploads_real.empty() && agent::tools::is_within(real, uploads_real)) {
            media.push_back(inline_image(path, mime));
          } else {
            Json ref = Json::object();
            ref["type"] = "image";
            ref["mime"] = mime;
            ref["filePath"] = path.string();
            ref["filename"] = path.filename().string();
            media.push_back(std::move(ref));
          }
        }
      }
      Json files = Json::array();
      if (has_files) {
        for (const Json& item : files_in) {
          if (!item.is_string()) continue;
          const stdfs::path path(item.get<std::string>());
          if (!stdfs::exists(path, ec)) {
            log::warning("File not found: {}", path.string());
            continue;
          }
          files.push_back(file_entry(path));
        }
      }
      if (!media.empty()) entry["media"] = std::move(media);
      if (!files.empty()) entry["files"] = std::move(files);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

awaitable<void> WebChannel::_send_history(std::shared_ptr<net::WsConnection> ws, std::string chat_id, int limit,
                                          std::optional<std::string> before) {
  std::string failure;
  try {
    // Declared outside the `if` so that a store made here lives until the page is sent; `store`
    // points to it without owning it.
    std::unique_ptr<session::SessionManager> temporary;
    session::SessionManager* store = session_manager_;
    if (!store) {
      temporary = std::make_unique<session::SessionManager>(fs::home_dir() / ".tavrel" / "workspace");
      store = temporary.get();
    }
    auto session = co_await store->async_get_or_create(name_ + ":" + chat_id);
    // A conversation with nothing to show gets no frame at all. A page beyond the oldest entry is
    // different: it is sent with an empty list and has_more false.
    if (session->messages.empty()) co_return;
    auto window = history_window(session->messages, false, limit, before);
    if (!window) co_return;
    Json payload = history_payload(_history_entries(window->page, false), window->has_more, before);
    const size_t n = payload["messages"].size();
    const bool has_more = payload["has_more"].get<bool>();
    _send_ws_payload(*ws, payload);
    log::info("Sent {} history messages to client (has_more={})", n, text::py_bool(has_more));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending history: {}", failure);
}

// The phone's counterpart of _send_history: it reads the one conversation "main:mobile", leaves
// attachments out and goes through the relay's writer, which has to be awaited. Without a session
// manager it sends nothing, where the desktop version opens a temporary store.
awaitable<void> WebChannel::_send_mobile_history(RelayWriter write, int limit, std::optional<std::string> before) {
  if (!session_manager_) co_return;
  std::string failure;
  try {
    auto session = co_await session_manager_->async_get_or_create("main:mobile");
    if (session->messages.empty()) co_return;
    auto window = history_window(session->messages, true, limit, before);
    if (!window) co_return;
    Json payload = history_payload(_history_entries(window->page, true), window->has_more, before);
    const size_t n = payload["messages"].size();
    const bool has_more = payload["has_more"].get<bool>();
    std::string frame = json::dumps(payload);
    co_await write(std::move(frame));
    log::info("[relay] Sent {} history messages to mobile (has_more={})", n, text::py_bool(has_more));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("[relay] Error sending mobile history: {}", failure);
}

void WebChannel::_send_stt_result(const std::string& client_id, const std::string& text, bool is_final) {
  auto client = _find_client(client_id);
  if (!client) return;
  // A final result is stored and sent without throttling, as no later result would make up for one
  // held back.
  if (is_final) {
    client->stt_last_result = text;
  } else {
    const double now = monotonic_seconds();
    // The stored time and text change only when a partial passes this test, so the next one is
    // measured against the last that went out and small additions add up until they are due.
    if (!partial_due(now, client->last_partial_time, text, client->last_partial_text)) return;
    client->last_partial_time = now;
    client->last_partial_text = text;
  }
  try {
    Json payload = Json::object();
    payload["type"] = is_final ? "stt_final" : "stt_partial";
    payload["text"] = text;
    payload["timestamp"] = time::now_iso();
    _send_ws_payload(*client->websocket, payload);
  } catch (const std::exception& e) {
    log::error("Failed to send STT result: {}", e.what());
  }
}

awaitable<void> WebChannel::load_stt(stdfs::path model) {
  speech::STTConfig stt;
  stt.model_path = model;
  stt.sample_rate = 16000;
  // An engine set on the channel takes precedence; otherwise Vosk is used.
  std::shared_ptr<speech::SpeechEngine> engine = speech_engine_ ? speech_engine_ : speech::vosk_engine();
  auto loaded = co_await speech::STTManager::load(stt, std::move(engine));
  // A reload after a download may have put a model in place meanwhile; it stays.
  if (stt_manager_->has_model()) co_return;
  // The pointer is replaced as a whole after the wait: requests see the pending manager or the
  // loaded one, and a holder of the old one keeps it until done.
  stt_manager_ = std::move(loaded);
  log::info("STT initialized successfully with model: {}", model.string());
}

awaitable<void> WebChannel::reload_stt() {
  // Looks in the resources directory alone, since this runs after a download has finished there.
  // Without a model in it the present manager stays.
  auto model = find_stt_model(true);
  if (!model) co_return;
  speech::STTConfig stt;
  stt.model_path = model;
  stt.sample_rate = 16000;
  // Loading a model takes up to seconds: it happens on a worker, and the loop goes on meanwhile.
  auto loaded = co_await speech::STTManager::load(stt);
  // A recognition on the old manager ends here: its window is told nothing more and may start again.
  for (auto& c : clients_) c->stt_active = false;
  // Unlike load_stt, this replaces a manager that already has a model, so the downloaded one takes
  // over.
  stt_manager_ = std::move(loaded);
  log::info("STT reloaded successfully with model: {}", model->string());
}

void WebChannel::_set_feishu_bound_env(bool bound) { ::setenv("TAVREL_FEISHU_BOUND", bound ? "1" : "0", 1); }

// Any failure to learn the status, or a status without "is_bound", counts as not bound. It is
// logged nowhere and does not keep the channel from starting.
awaitable<void> WebChannel::_refresh_feishu_bound_env() {
  bool bound = false;
  try {
    Json status = co_await lark_cli::get_binding_status(false);
    bound = status.value("is_bound", false) == true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    bound = false;
  }
  _set_feishu_bound_env(bound);
}

}  // namespace tavrel::channels::web
