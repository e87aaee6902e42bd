// The desktop connection handler: greeting, history, the frame loop that hands each request of the
// client protocol to its feature (requests/), and the clean-up when the connection ends.

#include <limits>
#include <string_view>

#include "tavrel/channels/web/feishu_requests.hpp"
#include "tavrel/channels/web/relay.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/skill_requests.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/weixin/desktop_requests.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/websocket_server.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/speech/stt_manager.hpp"
#include "tavrel/speech/tts_manager.hpp"

namespace tavrel::channels::web {

using namespace requests;

void WebChannel::_reply(Connection& c, const Json& payload) { _send_ws_payload(*c.ws, payload); }

std::string WebChannel::_new_client_id() {
  // Unique among open connections: a counter that never repeats while the process runs.
  static uint64_t counter = 0;
  return "web_" + std::to_string(++counter);
}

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
  clients_.push_back(c.client);
  FeishuRequests::Host feishu_host;
  feishu_host.client_id = c.id;
  feishu_host.chat_id = c.client->chat_id;
  feishu_host.auth_token = [client = c.client] { return client->auth_token; };
  feishu_host.reply = [ws](const Json& payload) { ws->send(json::dumps(payload)); };
  feishu_host.set_bound = [this](bool bound) { _set_feishu_bound_env(bound); };
  feishu_host.hand_in = [this](std::string sender, std::string chat_id, std::string content, Json metadata) {
    return _handle_message(std::move(sender), std::move(chat_id), std::move(content), std::vector<std::string>(),
                           std::move(metadata));
  };
  c.feishu = std::make_unique<FeishuRequests>(std::move(feishu_host));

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
      if (c.ahead) {
        const std::shared_ptr<ReadAhead> ahead = std::move(c.ahead);
        while (!ahead->done) co_await ahead->changed.wait();
        c.ahead_task = Task<void>();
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
  if (cancelled) co_await reset_cancellation();
  std::size_t unreported = 0;
  for (const auto& [kind, limiter] : c.warnings) unreported += limiter.pending();
  if (unreported > 0) log::warning("Client {}: {} more warnings suppressed before it went away", c.id, unreported);
  if (closed_normally) {
    log::info("Client {} disconnected", c.id);
  } else if (!end_error.empty()) {
    log::error("Error with client {}: {}", c.id, end_error);
  }

  co_await c.client->tasks->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  co_await c.feishu->cancel_and_join(Clock::now() + std::chrono::seconds(3));
  co_await team_->_stop_team_runtimes(c.id);
  if (c.client->stt_active) {
    c.client->stt_active = false;
    auto stt = stt_manager_;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
  }
  std::erase(clients_, c.client);
  log::info("Client {} removed", c.id);
  if (cancelled) throw Cancelled();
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
  if (log::enabled(log::Level::debug) && type != "ping")
    log::debug("Frame from client {}: type={}, {} bytes", c.id, text::prefix(type, 64), text.size());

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


}  // namespace tavrel::channels::web
