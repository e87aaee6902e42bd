// The desktop connection handler: greeting, history, the frame loop that hands each request of the
// client protocol to its feature (requests/), and the clean-up when the connection ends.

#include <string_view>

#include "tavrel/channels/web/feishu_requests.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/web/stream_frames.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/websocket_server.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/speech/stt_manager.hpp"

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
  c.client = std::make_shared<DesktopWindow>();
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
  stream_frames_->on_closed(*c.client);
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

  // A type the protocol does not know is ignored without a reply (and the window goes on).
  if (const RequestHandler* handler = request_table().find(type)) co_await handler->run(*this, c, type, data);
}

}  // namespace tavrel::channels::web
