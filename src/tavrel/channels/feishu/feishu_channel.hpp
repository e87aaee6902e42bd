#pragma once

// The Feishu (Lark) channel: receives message events over the open platform's long connection (a
// WebSocket carrying pbbp2 frames, so no public address is needed), adds a thumbs-up to every new
// message of an allowed sender, publishes text to the bus, and answers with interactive cards whose
// Markdown tables become native card tables. The connection is a task on the event loop that
// reconnects with backoff (the wait starts over only after a connection the platform answered
// stayed up a while); the tenant access token is fetched on demand and renewed before it runs out.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/feishu/pbbp2.hpp"
#include "tavrel/channels/feishu/split_messages.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/recent_ids.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel::net {
class WebSocketClient;
}

namespace tavrel::channels::feishu {

using json::Json;

// What the channel reads of a message-received event.
struct ReceivedMessage {
  std::string message_id;
  std::string chat_id;
  std::string chat_type;
  std::string message_type;
  std::string content;  // the raw content text (JSON for text messages)
  std::string sender_type;
  std::string open_id;  // empty when the event carries none
};

// The message of an "im.message.receive_v1" event payload; nullopt for other event types. Throws
// std::exception on a payload of the wrong shape.
std::optional<ReceivedMessage> parse_message_event(std::string_view payload);

// What the agent gets for a message: the text of a text message (the raw content when it is not
// JSON), a placeholder such as "[image]" otherwise.
std::string message_text(const ReceivedMessage& m);

class FeishuChannel : public BaseChannel {
 public:
  FeishuChannel(FeishuConfig config, bus::MessageBus& bus);
  ~FeishuChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // True the first time a message id is seen; remembers the last 1000 ids.
  bool _remember(const std::string& message_id);

 private:
  // What one connection attempt came to.
  struct Attempt {
    std::optional<Clock::time_point> connected_at;  // the upgrade completed
    bool answered = false;                          // the platform sent a frame on it
  };

  awaitable<void> _connection_loop();
  awaitable<void> _connect_once(Attempt& attempt);
  awaitable<void> _ping_loop();
  void _send_ping();
  void _on_frame(net::WebSocketClient& ws, Frame frame, Attempt& attempt);
  void _on_control(const Frame& frame);
  // Handles one complete event; the acknowledgement code.
  int _on_event(const std::string& payload);
  awaitable<void> _process_message(ReceivedMessage m);
  awaitable<void> _add_reaction(std::string message_id);

  awaitable<std::string> _tenant_token();
  // POSTs to the open API with the tenant token; the answer's JSON object. A token the platform
  // calls invalid is dropped and the call made once more with a fresh one.
  awaitable<Json> _api_post(std::string path, Json body, std::string* log_id);
  awaitable<Json> _api_post_once(const std::string& path, const Json& body, std::string* log_id);

  std::string app_id_;
  std::string app_secret_;
  std::string base_url_;
  std::optional<TaskGroup> tasks_;

  net::WebSocketClient* connection_ = nullptr;  // the live connection, owned by _connect_once
  int32_t service_id_ = 0;
  std::chrono::seconds ping_interval_{120};
  Clock::time_point last_ping_{};
  SplitMessages split_;
  std::size_t in_flight_ = 0;

  std::optional<std::string> token_;
  Clock::time_point token_refresh_at_{};

  RecentIds seen_;

  net::LogLimiter bad_frame_log_;
};

}  // namespace tavrel::channels::feishu
