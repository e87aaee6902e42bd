// The desktop connection handler: greeting, history, the frame loop with every request of the
// client protocol, and the clean-up when the connection ends.

#include <cstdlib>
#include <map>
#include <string_view>

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/channels/web/active_provider.hpp"
#include "tavrel/channels/web/model_check.hpp"
#include "tavrel/channels/web/feishu_requests.hpp"
#include "tavrel/channels/web/relay.hpp"
#include "tavrel/channels/web/skill_requests.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/weixin/desktop_requests.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/websocket_server.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/session/manager.hpp"
#include "tavrel/integrations/resource_manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;

// A read of the window's next frame that runs while a long request is still being served.
struct ReadAhead {
  // Set after `frame` or `error` has been filled in, and before `changed` is notified, so whoever
  // sees it true may take the result.
  bool done = false;
  std::optional<net::WsFrame> frame;  // nothing: the window closed (or `error` says how it ended)
  std::exception_ptr error;
  Notifier changed;  // the read or the request it runs beside ended
};

// Lives in the coroutine frame of _handle_client and is passed by reference to the request
// handlers, which the frame loop awaits one at a time. Callbacks that may run later copy `ws`,
// `client` or `id` instead of holding a reference to this struct.
struct WebChannel::Connection {
  std::shared_ptr<net::WsConnection> ws;
  std::shared_ptr<WebSocketClient> client;
  std::string id;
  Executor ex;
  // A window that sends bad frames in a loop gets one warning of each kind a second, with a count
  // of the rest; keyed by the line's format (a fixed set).
  std::map<std::string_view, net::LogLimiter> warnings;
  // The Feishu requests of this window and their flows.
  std::unique_ptr<FeishuRequests> feishu;
  // Set when a request ended with a read of the next frame under way; the frame loop takes its
  // result before it reads again.
  std::shared_ptr<ReadAhead> ahead;
  // Handle of the task that fills `ahead`. It is handed over together with `ahead` and cleared
  // once the frame loop has seen the read finish.
  Task<void> ahead_task;
};

namespace {

// Python's truth value of a JSON member.
bool truthy(const Json& v) {
  // Null, false, 0, 0.0, "" and empty arrays or objects count as false. The text "0" and the text
  // "false" count as true, because a string is judged by its length alone.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// An absent member and an explicit null give the same result. The value is returned as a copy, so
// it doesn't depend on `data` staying alive.
Json member(const Json& data, const char* name) {
  auto it = data.find(name);
  return it == data.end() ? Json(nullptr) : *it;
}

// The fallback stands in for an absent or null member but not for an empty string, which is
// returned as it is. Other types become their JSON text, so a number 12 is read as "12".
std::string text_member(const Json& data, const char* name, std::string fallback = {}) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

// How a request member is shown in a log line (Python's str of the value).
std::string shown(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  return json::dumps(v);
}

// The window gets its text under "content" here. `_on_stt_start` uses this form both for a
// recognizer that is not ready and for one that fails to start.
Json error_content(const std::string& message) {
  Json p = Json::object();
  p["type"] = "error";
  p["content"] = message;
  p["timestamp"] = time::now_iso();
  return p;
}

Json trusted_list_payload(const Json& directories) {
  Json p = Json::object();
  p["type"] = "trusted_paths_list";
  p["directories"] = directories;
  return p;
}

// Gives callers an object whose "trusted_directories" is an array, whatever the file held, so they
// can index and iterate without checks. Other members of the file are kept and survive when the
// object is written back. An exception from reading passes through to the caller.
Json read_trusted_file_or_empty() {
  Json data;
  if (fs::entry_exists(agent::permissions::trusted_paths_file())) data = agent::permissions::read_trusted_paths();
  if (!data.is_object()) data = Json::object();
  if (!data.contains("trusted_directories") || !data["trusted_directories"].is_array())
    data["trusted_directories"] = Json::array();
  return data;
}

// "Photo.PNG" gives "png", while "scan.bmp" and a name without an extension give "jpg". Of the
// name the window sent, nothing but one of these five endings gets into the stored file name.
std::string upload_extension(const std::string& filename) {
  const std::string ext = text::lower(stdfs::path(filename).extension().string());
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  for (const char* ok : {"jpg", "jpeg", "png", "gif", "webp"})
    if (bare == ok) return bare;
  return "jpg";
}

// A warning or error about one connection, at most one of a kind a second (see Connection::warnings).
template <class... A>
void limited(std::map<std::string_view, net::LogLimiter>& limiters, log::Level level, fmt::format_string<A...> f,
             A&&... a) {
  const fmt::string_view kind = f;
  const auto held = limiters[std::string_view(kind.data(), kind.size())].admit();
  if (!held || !log::enabled(level)) return;
  // Values in the line may come from the peer (a path, an error naming it): a line stays a line.
  std::string line = fmt::format(f, std::forward<A>(a)...);
  if (line.size() > 2000) line = text::prefix(line, 500) + fmt::format("... ({} bytes)", line.size());
  log::write(level, line + net::LogLimiter::note(*held));
}

// The login token given at start (TAVREL_AUTH_TOKEN): where the desktop protocol clears the token,
// it falls back to this one, so that a window opening does not log out every other channel.
std::optional<std::string> standing_auth_token() { return config::settings().auth_token; }

// A variable that is set but empty counts as not set. Either an X11 or a Wayland display is
// enough.
bool graphical_desktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

// For 2024-03-05T14:07:09.012345 the pieces cut from the ISO text give "20240305_140709_" and the
// fraction gives "01234".
std::string upload_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::string iso = time::to_iso(now);  // YYYY-MM-DDTHH:MM:SS[.ffffff]
  // Taken from the clock and not cut from the ISO text, whose fraction may be absent. Padding to
  // six digits must come before the cut to five: 12345 microseconds is "012345" and gives "01234",
  // whereas the unpadded number would give "12345".
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2) + "_" + fmt::format("{:06d}", micros).substr(0, 5);
}

// Throws when the connection is gone. Inside a request handler that ends the request; the frame
// loop logs it and learns from its next read how the connection ended.
void WebChannel::_reply(Connection& c, const Json& payload) { _send_ws_payload(*c.ws, payload); }

std::string WebChannel::_new_client_id() {
  // Unique among open connections: a counter that never repeats while the process runs.
  static uint64_t counter = 0;
  return "web_" + std::to_string(++counter);
}

// Runs for the whole life of a window. Frames are served strictly one after the other: the next
// one is taken when the handler of the last has returned, so a slow request delays the rest of
// that window's requests but not other windows. Normal close, read error and cancellation all
// leave through the same clean-up below the try block.
awaitable<void> WebChannel::_handle_client(std::shared_ptr<net::WsConnection> ws) {
  Connection c;
  c.ws = ws;
  c.ex = co_await asio::this_coro::executor;
  c.id = _new_client_id();
  log::info("New client connected: {} (chat_id: desktop)", c.id);
  c.client = std::make_shared<WebSocketClient>();
  c.client->websocket = ws;
  c.client->client_id = c.id;
  c.client->chat_id = "desktop";
  c.client->tasks = std::make_unique<TaskGroup>(c.ex, "connection " + c.id);
  // From here on broadcasts and `_find_client` reach this window, so other payloads may arrive
  // while its history is still being sent. The matching removal is the last step of the clean-up.
  clients_.push_back(c.client);
  FeishuRequests::Host feishu_host;
  feishu_host.client_id = c.id;
  feishu_host.chat_id = c.client->chat_id;
  // Reads the token at the time of the call, so a Feishu request made after a later "auth" frame
  // sees the new token. The lambda shares ownership of the client and doesn't refer to the
  // connection struct.
  feishu_host.auth_token = [client = c.client] { return client->auth_token; };
  // The result of `send` is not looked at, so unlike `_reply` this doesn't throw when `send`
  // merely reports failure.
  feishu_host.reply = [ws](const Json& payload) { ws->send(json::dumps(payload)); };
  feishu_host.set_bound = [this](bool bound) { _set_feishu_bound_env(bound); };
  feishu_host.hand_in = [this](std::string sender, std::string chat_id, std::string content, Json metadata) {
    return _handle_message(std::move(sender), std::move(chat_id), std::move(content), std::vector<std::string>(),
                           std::move(metadata));
  };
  c.feishu = std::make_unique<FeishuRequests>(std::move(feishu_host));

  // The three variables record how the loop ended: they choose the closing log line, and
  // `cancelled` also decides whether the cancellation is thrown on after the clean-up.
  std::string end_error;
  bool closed_normally = false;
  bool cancelled = false;
  try {
    Json hello = Json::object();
    hello["type"] = "connected";
    hello["client_id"] = c.id;
    hello["content"] = "Connected to tavrel";
    _reply(c, hello);
    co_await _send_history(ws, "desktop", 50, std::nullopt);
    // Every connection starts from the standing token (none unless one was given at start).
    providers::set_auth_token(standing_auth_token());
    c.client->auth_token = standing_auth_token();

    for (;;) {
      std::optional<net::WsFrame> frame;
      // A read left over from a long request was started before anything the loop could read now,
      // so its frame comes first. Starting a second read beside it would leave two readers on one
      // connection.
      if (c.ahead) {
        const std::shared_ptr<ReadAhead> ahead = std::move(c.ahead);
        while (!ahead->done) co_await ahead->changed.wait();
        c.ahead_task = Task<void>();
        // A failed early read ends the connection just as a failing `ws->read()` would, because
        // both throw to the outer try block.
        if (ahead->error) std::rethrow_exception(ahead->error);
        frame = std::move(ahead->frame);
      } else {
        frame = co_await ws->read();
      }
      if (!frame) {
        closed_normally = true;
        break;
      }
      std::string failure;
      // Keeps a failing request from ending the connection: its exception is turned into a log
      // line and the loop goes on. Cancellation is passed on, and errors of the read itself occur
      // outside this block.
      try {
        if (frame->binary) {
          co_await _handle_binary_frame(c, std::move(frame->data));
        } else {
          co_await _handle_text_frame(c, frame->data);
        }
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty()) limited(c.warnings, log::Level::error, "Error handling message from {}: {}", c.id, failure);
    }
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    end_error = e.what();
  }
  // The clean-up has to await several things, so the cancellation is cleared first. It is thrown
  // again at the very end, when the caller can learn of it without any step having been skipped.
  if (cancelled) co_await reset_cancellation();
  std::size_t unreported = 0;
  // Adds up the lines each limiter still holds back. Their count would normally go out with the
  // next admitted line of that kind, which can no longer come.
  for (const auto& [kind, limiter] : c.warnings) unreported += limiter.pending();
  if (unreported > 0) log::warning("Client {}: {} more warnings suppressed before it went away", c.id, unreported);
  if (closed_normally) {
    log::info("Client {} disconnected", c.id);
  } else if (!end_error.empty()) {
    log::error("Error with client {}: {}", c.id, end_error);
  }

  // The window's own tasks and its Feishu flows are ended while the client and the connection
  // struct still exist. Each step has its own deadline of 3 seconds, so the two together may take
  // up to 6 seconds.
  co_await c.client->tasks->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  co_await c.feishu->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  co_await team_->_stop_team_runtimes(c.id);
  if (c.client->stt_active) {
    c.client->stt_active = false;
    // The copy keeps the manager alive while a worker stops it, even if `stt_manager_` is replaced
    // meanwhile. The stop runs on a worker so that the loop doesn't wait for the recognizer.
    auto stt = stt_manager_;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
  }
  // Drops the registry's reference. Code that works on a snapshot may still hold the client, which
  // then lives until that reference goes too.
  std::erase(clients_, c.client);
  log::info("Client {} removed", c.id);
  if (cancelled) throw Cancelled();
}

// Audio is taken when this window has started a recognition and a model is loaded. Without a
// started recognition the data is dropped with a limited warning and no reply; without a model the
// window gets an "stt_error", which shows the percentage if a download state for "vosk" is
// reported.
awaitable<void> WebChannel::_handle_binary_frame(Connection& c, std::string data) {
  if (!c.client->stt_active) {
    limited(c.warnings, log::Level::warning, "Received binary audio but STT not active for {}", c.id);
    co_return;
  }
  if (!stt_manager_->has_model()) {
    Json p = Json::object();
    p["type"] = "stt_error";
    if (auto state = integrations::resource_manager().download_state("vosk")) {
      p["error"] = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
    } else {
      p["error"] = "语音识别未启用";
    }
    _reply(c, p);
    co_return;
  }
  stt_manager_->process_audio_bytes(std::move(data));
}

awaitable<void> WebChannel::_handle_text_frame(Connection& c, const std::string& text) {
  auto parsed = json::try_parse(text);
  if (!parsed) {
    limited(c.warnings, log::Level::warning, "Invalid JSON from client {}", c.id);
    co_return;
  }
  const Json& data = *parsed;
  if (!data.is_object()) throw std::runtime_error("a frame must hold a JSON object");
  const Json type_value = data.contains("type") ? data["type"] : Json("message");
  if (!type_value.is_string()) co_return;
  const std::string type = type_value.get<std::string>();

  if (type == "auth") {
    co_await _on_auth(c, data);
  } else if (type == "logout") {
    providers::set_auth_token(standing_auth_token());
    relay_->clear_token();
    log::info("[logout] Cleared relay token and auth token");
  } else if (type == "message") {
    co_await _on_message(c, data);
  } else if (type == "interrupt") {
    co_await _on_interrupt(c);
  } else if (type == "ping") {
    Json p = Json::object();
    p["type"] = "pong";
    _reply(c, p);
  } else if (type == "load_more_history") {
    const Json before = member(data, "before_timestamp");
    const Json limit = member(data, "limit");
    std::optional<std::string> before_text;
    if (before.is_string() && !before.get<std::string>().empty()) before_text = before.get<std::string>();
    const int n = limit.is_number() ? static_cast<int>(json::require_int(limit, "limit", 0, std::numeric_limits<int>::max())) : 30;
    co_await _send_history(c.ws, "desktop", n, before_text);
  } else if (type == "set_active_provider") {
    try {
      const Json provider = data.contains("provider") && data["provider"].is_object() ? data["provider"] : Json::object();
      providers::write_active_provider(provider);
      const Json model = member(provider, "model");
      log::info("[set_active_provider] Saved: {} / {}", shown(member(provider, "type")),
                truthy(model) ? shown(model) : std::string("default"));
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "[set_active_provider] Error: {}", e.what());
    }
  } else if (type == "get_active_provider") {
    // The file is read off the event loop; the reply never holds the key.
    const Json stored = co_await worker_pool().run([] { return providers::read_active_provider(); });
    _reply(c, active_provider_reply(stored));
  } else if (type == "test_custom_model") {
    co_await _on_test_custom_model(c, data);
  } else if (type == "tts_toggle" || type == "tts_params_update") {
    if (type == "tts_toggle") {
      if (truthy(member(data, "enabled"))) {
        tts_manager_->enable();
      } else {
        tts_manager_->disable();
      }
    }
    const Json voice = member(data, "voice"), rate = member(data, "rate"), volume = member(data, "volume"),
               pitch = member(data, "pitch");
    if (data.contains("voice") && voice.is_string()) tts_manager_->set_voice(voice.get<std::string>());
    auto opt = [](const Json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
      return std::nullopt;
    };
    if (opt(rate) || opt(volume) || opt(pitch)) tts_manager_->set_parameters(opt(rate), opt(volume), opt(pitch));
    if (type == "tts_toggle") {
      log::info("TTS toggled: {} by {}, params: voice={}, rate={}, volume={}, pitch={}",
                text::py_bool(truthy(member(data, "enabled"))), c.id, shown(voice), shown(rate), shown(volume),
                shown(pitch));
    } else {
      log::info("TTS parameters updated by {}: voice={}, rate={}, volume={}, pitch={}", c.id, shown(voice),
                shown(rate), shown(volume), shown(pitch));
    }
  } else if (type == "stt_start") {
    co_await _on_stt_start(c);
  } else if (type == "stt_stop") {
    log::info("STT stop requested by {}", c.id);
    c.client->stt_active = false;
    auto stt = stt_manager_;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
  } else if (type == "permission_response") {
    const Json request_id = member(data, "request_id");
    if (!truthy(request_id)) {
      limited(c.warnings, log::Level::warning, "permission_response missing request_id");
      co_return;
    }
    const std::string id = shown(request_id);
    if (!permission_checker_) {
      limited(c.warnings, log::Level::warning,
              "No permission_checker reference set, cannot handle permission_response for {}", id);
      co_return;
    }
    Json response = Json::object();
    response["approved"] = data.contains("approved") ? data["approved"] : Json(false);
    response["trust_type"] = data.contains("trust_type") ? data["trust_type"] : Json("once");
    response["path"] = data.contains("path") ? data["path"] : Json("");
    permission_checker_->handle_response(id, response);
    log::info("Permission response forwarded: request_id={}, approved={}, trust_type={}", id,
              shown(response["approved"]), shown(response["trust_type"]));
  } else if (type == "get_permission_mode" || type == "set_permission_mode") {
    co_await _on_permission_mode(c, type, data);
  } else if (type == "get_trusted_paths" || type == "add_trusted_path" || type == "remove_trusted_path" ||
             type == "pick_directory") {
    co_await _on_trusted_paths(c, type, data);
  } else if (type == "check_resources" || type == "resource_download" || type == "resource_delete") {
    co_await _on_resource_request(c, type, data);
  } else if (Team::is_team_request(type)) {
    auto ws = c.ws;
    Team::Reply reply = [ws](const std::string& frame) {
      if (!ws->send(frame)) throw std::runtime_error(ws->failure().empty() ? "connection closed" : ws->failure());
    };
    co_await team_->handle_request(c.id, c.client->auth_token, type, data, std::move(reply));
  } else if (is_skill_request(type)) {
    co_await _on_skill_request(c, type, data);
  } else if (FeishuRequests::is_feishu_request(type)) {
    co_await c.feishu->handle(type, data);
  } else if (type.starts_with("weixin_")) {
    std::optional<Json> answer = co_await weixin::handle_desktop_request(type, data);
    if (answer) _reply(c, *answer);
  }
  // Any other type is ignored without reply.
}

namespace {

// Reads a single frame and leaves the outcome in `ahead`, which is shared so that it survives
// whichever of the two sides ends first. Errors are stored and not thrown, because they belong to
// the frame loop.
awaitable<void> read_ahead(std::shared_ptr<net::WsConnection> ws, std::shared_ptr<ReadAhead> ahead) {
  try {
    ahead->frame = co_await ws->read();
  } catch (const Cancelled&) {
    // Marks the read as done with neither frame nor error, so a waiter isn't left hanging. To that
    // waiter it looks the same as a closed window.
    ahead->done = true;
    ahead->changed.notify_all();
    throw;
  } catch (...) {
    ahead->error = std::current_exception();
  }
  ahead->done = true;
  ahead->changed.notify_all();
}

// The destructor of the local object notifies on every way out, be it a normal end, an exception
// or cancellation. `done` is left alone, since it speaks of the read and not of the job.
awaitable<void> then_notify(awaitable<void> job, std::shared_ptr<ReadAhead> ahead) {
  struct Notify {
    ReadAhead* ahead;
    ~Notify() { ahead->changed.notify_all(); }
  } notify{ahead.get()};
  co_await std::move(job);
}

}  // namespace

awaitable<void> WebChannel::_on_skill_request(Connection& c, const std::string& type, const Json& data) {
  auto ws = c.ws;
  // Owns a reference to the connection, so it stays usable for as long as the skill request keeps
  // it.
  ReplyFn reply = [ws](const Json& payload) { ws->send(json::dumps(payload)); };
  if (type != "install_skill") {
    co_await handle_skill_request(type, data, c.id, _workspace(), std::move(reply), *tasks_);
    co_return;
  }
  // An installation can take minutes. The window's further frames wait for it, but the window is
  // still watched: a frame that arrives meanwhile is kept for the frame loop, and a window that
  // closes cancels the installation.
  auto ahead = std::make_shared<ReadAhead>();
  // The job and the read run side by side and signal through the same notifier. The loop below
  // therefore wakes for either one and has to check which of them ended.
  auto job = Task<void>::spawn(
      c.ex, then_notify(handle_skill_request(type, data, c.id, _workspace(), std::move(reply), *tasks_), ahead));
  auto reading = Task<void>::spawn(c.ex, read_ahead(ws, ahead));
  bool cancelled = false;
  bool window_gone = false;
  try {
    while (!job.done()) {
      // A finished read without a frame means the window closed or the read failed. A finished
      // read with a frame changes nothing here: the frame stays in `ahead` and the installation
      // goes on. `window_gone` keeps the cancellation and its log line from being repeated on each
      // later wake-up.
      if (ahead->done && !ahead->frame && !window_gone) {
        window_gone = true;
        log::info("[install_skill] Window {} went away, cancelling the installation", c.id);
        job.cancel();
      }
      // Timed as well: a job cancelled before it ever ran has no one left to notify.
      if (!job.done()) co_await ahead->changed.wait_until(Clock::now() + std::chrono::seconds(1));
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // Needed before waiting again, because this coroutine has itself been cancelled. The
    // installation gets up to 3 seconds to stop, and then the cancellation is passed on to the
    // frame loop.
    co_await reset_cancellation();
    job.cancel();
    co_await job.wait_until(Clock::now() + std::chrono::seconds(3));
    throw Cancelled();
  }
  try {
    // The job has already ended, so this collects its outcome. A cancellation found here is the
    // one requested above when the window went away. It is swallowed so that the frame loop can
    // learn of the closed window from the stored read.
    co_await job.wait();
  } catch (const Cancelled&) {
  }
  // Handed over even if the read is still waiting for a frame. The frame loop then waits for this
  // read and doesn't start another.
  c.ahead = std::move(ahead);
  c.ahead_task = std::move(reading);
}

// Stores the token for this window and for the whole process before connecting the relay, so it is
// in place while that connection is being made. An absent, empty or non-string token puts both
// back to the standing token.
awaitable<void> WebChannel::_on_auth(Connection& c, const Json& data) {
  const Json token = member(data, "token");
  if (token.is_string() && !token.get<std::string>().empty()) {
    c.client->auth_token = token.get<std::string>();
    providers::set_auth_token(token.get<std::string>());
    log::info("收到认证 token，已保存到客户端 {}", c.id);
    co_await relay_->_connect_relay(token.get<std::string>());
  } else {
    c.client->auth_token = standing_auth_token();
    providers::set_auth_token(standing_auth_token());
    log::info("客户端 {} 未提供 token，切换为游客模式", c.id);
  }
  co_return;
}

awaitable<void> WebChannel::_on_message(Connection& c, const Json& data) {
  const std::string content = text_member(data, "content");
  const std::string sender = text_member(data, "sender_id", c.id);
  const Json media = data.contains("media") && data["media"].is_array() ? data["media"] : Json::array();
  const size_t n = media.size();
  // The first 200 characters and the length: the log is no second copy of every conversation, and
  // a 10 MiB message is not a 10 MiB line.
  const std::size_t length = text::length(content);
  log::info("Received message from {}{}: content='{}{}', length={}, media_count={}", text::prefix(sender, 200),
            text::length(sender) > 200 ? "..." : "", text::prefix(content, 200), length > 200 ? "..." : "", length, n);

  std::vector<std::string> paths;
  size_t failed = 0;
  const stdfs::path workspace =
      session_manager_ ? session_manager_->workspace() : fs::home_dir() / ".tavrel" / "workspace";
  for (size_t i = 0; i < n; ++i) {
    const Json& item = media[i];
    if (!item.is_object() || item.value("type", Json()) != Json("image")) continue;
    try {
      const Json file_path = member(item, "filePath");
      const Json b64 = member(item, "data");
      if (truthy(file_path)) {
        const std::string p = shown(file_path);
        if (stdfs::exists(p)) {
          paths.push_back(p);
          log::info("Using local image {}/{}: {} (no copy needed)", i + 1, n, p);
        } else {
          limited(c.warnings, log::Level::error, "Local file not found: {}", text::prefix(p, 500));
          ++failed;
        }
      } else if (truthy(b64)) {
        const stdfs::path uploads = workspace / "uploads";
        fs::ensure_dir(uploads);
        const std::string filename = text_member(item, "filename", "image_" + std::to_string(i) + ".jpg");
        const stdfs::path target =
            uploads / ("upload_" + upload_stamp() + "_" + std::to_string(i) + "." + upload_extension(filename));
        const std::string bytes = base64::decode(shown(b64));
        fs::write_file_atomic(target, bytes, fs::Access::keep, false);
        paths.push_back(target.string());
        log::info("Saved uploaded image {}/{} to {} (original: {})", i + 1, n, target.string(), filename);
      } else {
        limited(c.warnings, log::Level::error, "No data or filePath in media item {}", i + 1);
        ++failed;
      }
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error processing image {}/{}: {}", i + 1, n, e.what());
      ++failed;
    }
  }
  log::info("Final media_paths: {} images saved, {} failed", paths.size(), failed);

  if (content.empty() && paths.empty()) {
    limited(c.warnings, log::Level::warning, "Message ignored: no content and no valid media_paths (tried {} images)",
            n);
    if (n > 0) {
      Json p = Json::object();
      p["type"] = "message";
      p["content"] = fmt::format("图片上传失败（{}张图片均失败），请检查图片格式或重试", n);
      p["timestamp"] = time::now_iso();
      _reply(c, p);
    }
    co_return;
  }
  Json metadata = Json::object();
  metadata["client_id"] = c.id;
  metadata["auth_token"] = c.client->auth_token ? Json(*c.client->auth_token) : Json(nullptr);
  metadata["target_model"] = member(data, "target_model");
  metadata["custom_provider"] = member(data, "custom_provider");
  co_await _handle_message(sender, "desktop", content, std::move(paths), std::move(metadata));
}

// An interrupt takes the same way as a chat message and is told apart by its fixed content and the
// "interrupt" flag in the metadata.
awaitable<void> WebChannel::_on_interrupt(Connection& c) {
  log::info("Interrupt signal received from {}", c.id);
  Json metadata = Json::object();
  metadata["client_id"] = c.id;
  metadata["interrupt"] = true;
  std::vector<std::string> no_media;
  co_await _handle_message(c.id, "desktop", bus::INTERRUPT_CONTENT, std::move(no_media), std::move(metadata));
  log::info("Sent interrupt signal to message bus");
}

awaitable<void> WebChannel::_on_test_custom_model(Connection& c, const Json& data) {
  // Members that are absent or null are passed as empty strings. The type is set after the check
  // returns, so it replaces any "type" the result may have had.
  Json result = co_await check_custom_model(text_member(data, "api_base"), text_member(data, "api_key"),
                                            text_member(data, "model"));
  result["type"] = "test_custom_model_result";
  _reply(c, result);
}

awaitable<void> WebChannel::_on_stt_start(Connection& c) {
  log::info("STT start requested by {}", c.id);
  if (!stt_manager_->is_enabled()) {
    std::string message;
    if (auto state = integrations::resource_manager().download_state("vosk")) {
      message = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
    } else {
      message = "语音识别未启用，请先下载Vosk模型";
    }
    limited(c.warnings, log::Level::warning, "STT not ready: {}", message);
    _reply(c, error_content(message));
    co_return;
  }
  auto stt = stt_manager_;
  if (c.client->stt_active) {
    log::info("STT already active, stopping previous session for {}", c.id);
    c.client->stt_active = false;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
    co_await sleep_for(std::chrono::milliseconds(100));
  }
  c.client->stt_active = true;
  // Results arrive on the recognition thread; they are delivered on this loop. The recognition is
  // stopped before the window or the channel goes away, and stop() lets posted results run first.
  const std::string id = c.id;
  bool started = stt->start_recognition([this, link = link_, id](const std::string& text, bool is_final) {
    link.post([this, id, text, is_final] { _send_stt_result(id, text, is_final); });
  });
  if (!started) {
    c.client->stt_active = false;
    _reply(c, error_content("启动语音识别失败"));
  }
}

awaitable<void> WebChannel::_on_permission_mode(Connection& c, const std::string& type, const Json& data) {
  Json reply = Json::object();
  if (type == "get_permission_mode") {
    try {
      const auto cfg = config::load_config();
      reply["type"] = "permission_mode";
      reply["mode"] = cfg.tools.restrict_to_workspace ? std::string("restrict") : cfg.tools.permission_mode;
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting permission mode: {}", e.what());
      co_return;
    }
  } else {
    try {
      std::string mode = text_member(data, "mode", "open");
      if (mode != "open" && mode != "strict" && mode != "restrict") mode = "open";
      auto cfg = config::load_config();
      if (mode == "restrict") {
        cfg.tools.restrict_to_workspace = true;
        cfg.tools.permission_mode = "open";
      } else {
        cfg.tools.restrict_to_workspace = false;
        cfg.tools.permission_mode = mode;
      }
      config::save_config(cfg);
      reply["type"] = "permission_mode_saved";
      reply["mode"] = mode;
      log::info("Permission mode set to: {} (restrict_to_workspace={})", mode,
                text::py_bool(cfg.tools.restrict_to_workspace));
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error saving permission mode: {}", e.what());
      co_return;
    }
  }
  _reply(c, reply);
}

// Has to follow each write of the trusted paths file, since the checker keeps a cached list.
// Without a checker there is nothing to do.
void WebChannel::_trusted_paths_changed() {
  if (permission_checker_) permission_checker_->invalidate_trusted_cache();
}

awaitable<void> WebChannel::_on_trusted_paths(Connection& c, const std::string& type, const Json& data) {
  using agent::tools::is_within;
  using agent::tools::resolve_path;

  // Adds a directory; the reply, or null when nothing is to be sent.
  auto add = [this](const std::string& raw) -> Json {
    Json file = read_trusted_file_or_empty();
    fs::ensure_dir(fs::home_dir() / ".tavrel");
    const stdfs::path directory = resolve_path(raw);
    Json& entries = file["trusted_directories"];
    for (const Json& entry : entries) {
      const std::string existing = entry.is_object() ? entry.value("path", "") : "";
      if (!existing.empty() && is_within(directory, existing)) {
        Json reply = trusted_list_payload(entries);
        reply["message"] = fmt::format("该目录已在受信目录 {} 的范围内，无需单独添加", existing);
        return reply;
      }
    }
    Json kept = Json::array();
    for (const Json& entry : entries) {
      const std::string existing = entry.is_object() ? entry.value("path", "") : "";
      if (!existing.empty() && is_within(existing, directory)) continue;
      kept.push_back(entry);
    }
    Json added = Json::object();
    added["path"] = directory.string();
    added["added_at"] = time::now_iso();
    added["source"] = "manual";
    kept.push_back(std::move(added));
    file["trusted_directories"] = kept;
    agent::permissions::write_trusted_paths(file);
    _trusted_paths_changed();
    return trusted_list_payload(kept);
  };

  if (type == "get_trusted_paths") {
    Json list = Json::array();
    try {
      list = read_trusted_file_or_empty()["trusted_directories"];
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting trusted paths: {}", e.what());
      list = Json::array();
    }
    _reply(c, trusted_list_payload(list));
  } else if (type == "add_trusted_path") {
    const std::string path = text::strip(text_member(data, "path"));
    if (path.empty()) co_return;
    Json reply;
    try {
      reply = add(path);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error adding trusted path: {}", e.what());
      co_return;
    }
    _reply(c, reply);
  } else if (type == "remove_trusted_path") {
    const std::string path = text::strip(text_member(data, "path"));
    if (path.empty() || !fs::entry_exists(agent::permissions::trusted_paths_file())) co_return;
    Json reply;
    try {
      Json file = read_trusted_file_or_empty();
      const std::string target = resolve_path(path).string();
      Json kept = Json::array();
      for (const Json& entry : file["trusted_directories"]) {
        if (entry.is_object() && entry.value("path", "") == target) continue;
        kept.push_back(entry);
      }
      file["trusted_directories"] = kept;
      agent::permissions::write_trusted_paths(file);
      _trusted_paths_changed();
      reply = trusted_list_payload(kept);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error removing trusted path: {}", e.what());
      co_return;
    }
    _reply(c, reply);
  } else {  // pick_directory
    std::string failure;
    Json reply;
    try {
      std::vector<std::string> argv;
      if (!graphical_desktop()) throw std::runtime_error("no graphical desktop is available");
      if (find_executable("zenity")) {
        argv = {"zenity", "--file-selection", "--directory", "--modal", "--title=选择受信目录"};
      } else if (find_executable("kdialog")) {
        argv = {"kdialog", "--getexistingdirectory", fs::home_dir().string(), "--title", "选择受信目录"};
      } else {
        throw std::runtime_error("no folder dialog program (zenity or kdialog) is installed");
      }
      // The dialog is a child process: the loop keeps serving while the user chooses.
      auto result = co_await run_process(argv);
      const std::string chosen = text::strip(result.out);
      if (result.exit_code == 0 && !chosen.empty()) reply = add(chosen);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      Json p = Json::object();
      p["type"] = "error";
      p["message"] = "选择目录失败: " + failure;
      _reply(c, p);
    } else if (!reply.is_null()) {
      _reply(c, reply);
    }
  }
}

awaitable<void> WebChannel::_on_resource_request(Connection& c, const std::string& type, const Json& data) {
  auto& resources = integrations::resource_manager();
  if (type == "check_resources") {
    Json p = Json::object();
    p["type"] = "resources_status";
    p["resources"] = resources.check_all_resources();
    _reply(c, p);
    co_return;
  }
  const std::string name = text_member(data, "name");
  if (type == "resource_delete") {
    Json p = Json::object();
    p["type"] = "resource_deleted";
    p["name"] = name;
    Json answer = resources.delete_resource(name);
    // The members of the answer are copied in last and replace those set above when the names are
    // equal.
    for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
    _reply(c, p);
    co_return;
  }
  if (truthy(member(data, "cancel"))) {
    Json p = Json::object();
    p["type"] = "resource_progress";
    p["name"] = name;
    p["status"] = "cancelled";
    Json answer = resources.cancel_download(name);
    // The "cancelled" status above is thus a default: an answer that brings its own "status"
    // overrides it.
    for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
    _reply(c, p);
    co_return;
  }
  // The download belongs to the channel (its progress goes to every window); its own replies go
  // to this window while it is open.
  // Not capturing: the coroutine outlives this function's lambda object.
  auto run = [](WebChannel* self, std::string client_id, std::string name) -> awaitable<void> {
    // `client_id` is a parameter of the coroutine and lives in its frame, so the reference stays
    // valid across the download. The window is looked up for each reply, and a reply to a window
    // that has gone is dropped.
    auto reply = [self, &client_id](const Json& payload) {
      if (auto client = self->_find_client(client_id)) client->websocket->send(json::dumps(payload));
    };
    Json started = Json::object();
    started["type"] = "resource_progress";
    started["name"] = name;
    started["status"] = "downloading";
    started["percent"] = 0;
    reply(started);
    Json answer = co_await integrations::resource_manager().download_resource(name);
    // A failure is reported to this window here. A download that ends without an error sends
    // nothing further from this coroutine.
    if (answer.contains("error")) {
      Json failed = Json::object();
      failed["type"] = "resource_progress";
      failed["name"] = name;
      failed["status"] = "error";
      failed["error"] = answer["error"];
      reply(failed);
    }
  };
  // Spawned among the channel's tasks and not the window's. The frame loop can go on at once, and
  // closing the window doesn't end the download.
  tasks_->spawn(run(this, c.id, name), "resource download " + name);
}

}  // namespace tavrel::channels::web
