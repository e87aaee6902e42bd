#include "tavrel/channels/web/relay.hpp"

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/bus/events.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/websocket_client.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;

namespace {

// A frame member as text: absent or null gives `fallback`, other non-texts their JSON.
std::string text_of(const Json& data, const char* name, const std::string& fallback) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

// The frame is taken by value so that it lives in the coroutine while the send waits; the client
// is only pointed at and must outlive the write.
awaitable<void> write_on(net::WebSocketClient* ws, std::string frame) { co_await ws->send_text(std::move(frame)); }

}  // namespace

std::string relay_endpoint_for_log(std::string_view endpoint) {
  // npos is the largest value, so min picks whichever mark comes first and keeps the whole text
  // when neither is present.
  std::string_view base = endpoint.substr(0, std::min(endpoint.find('?'), endpoint.find('#')));
  // user:password@ in the authority is left out too.
  const size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(base.find('/', start), base.size());
    // Searching backwards, and only up to the first slash, removes a password that itself holds an
    // '@' and leaves an '@' in the path alone.
    const size_t at = base.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos)
      return std::string(base.substr(0, start)) + std::string(base.substr(start + at + 1));
  }
  return std::string(base);
}

std::string relay_address(std::string_view endpoint, std::string_view token) {
  // A fragment has to go first, because a query appended after '#' would belong to the fragment.
  // With token "abc", "relay/ws?v=1#top" becomes "relay/ws?v=1&token=abc&source=backend"; without
  // "?v=1" the joint is '?'.
  std::string_view base = endpoint.substr(0, endpoint.find('#'));
  const char joint = base.find('?') == std::string_view::npos ? '?' : '&';
  return std::string(base) + joint + "token=" + text::percent_encode(token) + "&source=backend";
}

Relay::Relay(WebChannel& channel, std::string endpoint, RelayTimings timings)
    : channel_(channel),
      endpoint_(std::move(endpoint)),
      endpoint_for_log_(relay_endpoint_for_log(endpoint_)),
      timings_(timings) {}

// A destructor cannot wait for a coroutine, so a task left running is only reported here.
Relay::~Relay() {
  if (task_ && task_->size() > 0) log::error("[relay] Connection task still running when the relay went away");
}

// The token is stored before the early return, so logging in again with the same token after
// clear_token restores it without reopening the connection.
awaitable<void> Relay::_connect_relay(std::string token) {
  token_ = token;
  if (task_ && task_->size() > 0 && task_token_ == token) co_return;
  // If login A takes number 1 and waits below while login B takes number 2, A wakes, finds 2 and
  // returns without starting a task.
  const uint64_t generation = ++generation_;
  // At most one relay connection: the old task has ended before the new one starts.
  if (auto old = std::move(task_)) co_await old->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  // A later login (or a stop) that came in meanwhile decides instead.
  if (generation != generation_) co_return;
  const Executor ex = co_await asio::this_coro::executor;
  task_ = std::make_unique<TaskGroup>(ex, "relay");
  task_token_ = token;
  task_->spawn(_run(std::move(token)), "relay connection");
}

awaitable<void> Relay::_disconnect_relay() {
  // A _connect_relay still waiting for its old task sees the new number and gives up, so it cannot
  // reopen the relay after this stop.
  ++generation_;
  task_token_.reset();
  auto old = std::move(task_);
  if (old) co_await old->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  connection_ = nullptr;
  log::info("[relay] Disconnected");
}

awaitable<void> Relay::_run(std::string token) {
  const std::string address = relay_address(endpoint_, token);
  bool cancelled = false;
  try {
    while (channel_.is_running()) {
      log::info("[relay] Connecting to {} ...", endpoint_for_log_);
      std::string failure;
      {
        net::WebSocketClient ws;
        bool closing = false;
        try {
          net::WebSocketOptions options;
          options.connect_timeout = timings_.connect_timeout;
          options.idle_timeout = timings_.idle_timeout;
          options.max_message_size = timings_.max_message_size;
          co_await ws.connect(address, options);
          connection_ = &ws;
          log::info("[relay] Connected to relay server");
          Json online = Json::object();
          online["type"] = "backend_online";
          _relay_send(online);
          co_await _relay_listen(ws);
        } catch (const Cancelled&) {
          closing = true;
        } catch (const std::exception& e) {
          failure = e.what();
        }
        connection_ = nullptr;
        if (closing) {
          // A last close handshake, bounded: a relay that does not answer is simply cut off.
          co_await reset_cancellation();
          try {
            co_await with_timeout(ws.close(), std::chrono::seconds(1));
          } catch (const std::exception&) {
          }
          throw Cancelled();
        }
        co_await ws.drop();
      }
      if (!failure.empty()) log::error("[relay] Connection error: {}", failure);
      if (!channel_.is_running()) break;
      log::info("[relay] Reconnecting in {}s ...",
                std::chrono::duration_cast<std::chrono::seconds>(timings_.reconnect_delay).count());
      co_await sleep_for(timings_.reconnect_delay);
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  connection_ = nullptr;
  log::info("[relay] Disconnected");
  if (cancelled) throw Cancelled();
}

awaitable<void> Relay::_relay_listen(net::WebSocketClient& ws) {
  for (;;) {
    // Outside the try block on purpose: a receive error must reach _run and cause a reconnect,
    // while an error in handling one frame is logged and the loop goes on.
    net::WebSocketMessage frame = co_await ws.receive();
    if (frame.binary) continue;
    std::string failure;
    try {
      // Frames are handled one at a time; the next is not received until this one is done.
      co_await _handle_frame(ws, frame.data);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      if (auto held = error_log_.admit())
        log::error("[relay] Error handling message: {}{}", failure, net::LogLimiter::note(*held));
    }
  }
}

awaitable<void> Relay::_handle_frame(net::WebSocketClient& ws, const std::string& text) {
  auto parsed = json::try_parse(text::sanitize_utf8(text));
  if (!parsed) {
    if (auto held = invalid_json_log_.admit())
      log::warning("[relay] Invalid JSON from relay{}", net::LogLimiter::note(*held));
    co_return;
  }
  const Json& data = *parsed;
  // Thrown to _relay_listen, which logs it and keeps the connection.
  if (!data.is_object()) throw std::runtime_error("a relay frame must hold a JSON object");
  // A frame without "type" counts as a message, while one whose type is not a text is ignored.
  const Json type_value = data.contains("type") ? data["type"] : Json("message");
  if (!type_value.is_string()) co_return;
  const std::string type = type_value.get<std::string>();

  if (type == "history_request" || type == "load_more_history") {
    // A history_request gets this fixed limit and no starting point; only load_more_history reads
    // "limit" and "before_timestamp". A limit of 1000001 throws, so the phone gets no history for
    // that frame.
    int limit = 50;
    std::optional<std::string> before;
    if (type == "load_more_history") {
      limit = 30;
      if (auto it = data.find("limit"); it != data.end() && !it->is_null()) {
        auto n = json::to_int(*it, 0, 1000000);
        if (!n) throw std::invalid_argument("'limit' must be a whole number from 0 to 1000000");
        limit = static_cast<int>(*n);
      }
      if (auto it = data.find("before_timestamp"); it != data.end() && it->is_string() && !it->get<std::string>().empty())
        before = it->get<std::string>();
    }
    // History goes to the connection that asked for it. The writer holds a bare pointer, which
    // stays valid because _run keeps the client alive while this frame is awaited.
    net::WebSocketClient* target = &ws;
    WebChannel::RelayWriter writer = [target](std::string frame) { return write_on(target, std::move(frame)); };
    co_await channel_._send_mobile_history(std::move(writer), limit, before);
  } else if (type == "message") {
    co_await _on_mobile_message(data);
  } else if (type == "permission_response") {
    _on_permission_response(data);
  } else if (type == "ping") {
    Json pong = Json::object();
    pong["type"] = "pong";
    _relay_send(pong);
  }
  // Any other type is ignored.
}

awaitable<void> Relay::_on_mobile_message(const Json& data) {
  const std::string content = text_of(data, "content", "");
  const std::string sender = text_of(data, "sender_id", "mobile");
  Json media = Json::array();
  if (auto it = data.find("media"); it != data.end() && it->is_array()) media = *it;
  // An image without text is enough to make a message; only a frame with neither is dropped.
  if (content.empty() && media.empty()) co_return;
  log::info("[relay] Received from mobile: {}...", text::prefix(content, 50));

  std::vector<std::string> paths;
  const stdfs::path uploads = channel_._workspace() / "uploads";
  for (size_t i = 0; i < media.size(); ++i) {
    const Json& item = media[i];
    if (!item.is_object() || item.value("type", Json()) != Json("image")) continue;
    auto b64 = item.find("data");
    if (b64 == item.end() || b64->is_null() || (b64->is_string() && b64->get<std::string>().empty())) continue;
    // Each image has its own try block, so a broken one is logged and skipped while the text and
    // the other images still go in.
    try {
      if (!b64->is_string()) throw std::invalid_argument("image data must be a Base64 text");
      const std::string bytes = base64::decode(b64->get<std::string>());
      fs::ensure_dir(uploads);
      // The index keeps images with the same stamp apart. It is the position in "media", so images
      // at 0 and 2 around a skipped item end in _0 and _2.
      const stdfs::path target = uploads / ("mobile_" + upload_stamp() + "_" + std::to_string(i) + ".jpg");
      fs::write_file_atomic(target, bytes);
      paths.push_back(target.string());
    } catch (const std::exception& e) {
      log::error("[relay] Error processing mobile image: {}", e.what());
    }
  }
  Json metadata = Json::object();
  metadata["client_id"] = "relay_mobile";
  metadata["auth_token"] = token_ ? Json(*token_) : Json(nullptr);
  metadata["source"] = "mobile";
  co_await channel_._handle_message(sender, "mobile", content, std::move(paths), std::move(metadata));
}

void Relay::_on_permission_response(const Json& data) {
  auto id = data.find("request_id");
  if (id == data.end() || id->is_null() || (id->is_string() && id->get<std::string>().empty())) return;
  if (!channel_.permission_checker_) return;
  // A numeric id such as 7 is looked up as the text "7".
  const std::string request_id = id->is_string() ? id->get<std::string>() : json::dumps(*id);
  const std::string action = text_of(data, "action", "deny");
  // Anything but "once" or "always", a missing action included, is a refusal. "always" gives
  // trust_type "permanent"; a refusal carries "once" with approved false.
  const bool approved = action == "once" || action == "always";
  Json response = Json::object();
  response["approved"] = approved;
  response["trust_type"] = action == "always" ? "permanent" : "once";
  response["path"] = text_of(data, "path", "");
  channel_.permission_checker_->handle_response(request_id, response);
  log::info("[relay] Permission response: request_id={}, action={}, approved={}", request_id, action,
            text::py_bool(approved));
}

void Relay::_relay_send(const Json& payload) {
  if (!connection_) return;
  const std::string type = payload.value("type", "");
  if (connection_->send(json::dumps(payload), false)) {
    log::debug("[relay] Sent to mobile: {}", type);
    return;
  }
  // The client dropped the connection (queue overflow or a broken socket); the connection task
  // notices when its receive fails and reconnects.
  log::error("[relay] Error sending to mobile: {}", "connection lost");
  // Later payloads are dropped at the top until _run has connected again. The client itself
  // belongs to _run and is not destroyed here.
  connection_ = nullptr;
}

void Relay::forward_outbound(const bus::OutboundMessage& msg) {
  if (!connection_) return;
  std::string event_type;
  if (msg.metadata.is_object()) {
    auto it = msg.metadata.find("type");
    if (it != msg.metadata.end() && it->is_string()) event_type = it->get<std::string>();
  }
  Json payload = Json::object();
  // The members of event_data are laid directly beside "type" rather than nested under a key of
  // their own.
  if (event_type == "permission_request") {
    payload["type"] = "permission_request";
    auto data = msg.metadata.find("event_data");
    if (data != msg.metadata.end() && data->is_object())
      for (auto it = data->begin(); it != data->end(); ++it) payload[it.key()] = it.value();
  } else if (event_type.empty() && !msg.content.empty()) {
    payload["type"] = "message";
    payload["content"] = msg.content;
    payload["timestamp"] = time::now_iso();
    // Present only on errors, so the phone must read a missing "is_error" as false.
    if (msg.is_error) payload["is_error"] = true;
  } else {
    return;
  }
  _relay_send(payload);
}

void Relay::forward_progress(const bus::ToolProgressEvent& event) {
  // Checked here as well as in _relay_send, which saves building a payload that would be dropped.
  if (!connection_) return;
  Json payload = Json::object();
  payload["type"] = "tool_progress";
  payload["tool_name"] = event.tool_name;
  payload["status"] = event.status;
  payload["content"] = event.content;
  payload["timestamp"] = time::now_iso();
  _relay_send(payload);
}

}  // namespace tavrel::channels::web
