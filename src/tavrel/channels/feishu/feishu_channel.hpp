#pragma once

// The Feishu (Lark) channel: receives message events over the open platform's long connection (a
// WebSocket carrying pbbp2 frames, so no public address is needed), adds a thumbs-up to every new
// message of an allowed sender, publishes text to the bus, and answers with interactive cards whose
// Markdown tables become native card tables. The connection runs on the channels' reconnecting loop
// with a pbbp2 codec (the wait starts over only after a connection the platform answered stayed up
// a while); the tenant access token is fetched on demand and renewed before it runs out.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/long_connection.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/feishu/pbbp2.hpp"
#include "tavrel/channels/feishu/split_messages.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/recent_ids.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/net/log_limiter.hpp"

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

// A click on a button of a permission question card ("card.action.trigger" events, and the
// card callbacks of the long connection): who clicked, the question and the answer.
struct CardAnswer {
  std::string open_id;
  std::string request_id;
  int choice = 0;  // 1 allow once, 2 always, 3 deny
};
// nullopt for every payload that is no such click. Never throws.
std::optional<CardAnswer> parse_card_answer(std::string_view payload);

// What the agent gets for a message: the text of a text message (the raw content when it is not
// JSON), a placeholder such as "[image]" otherwise.
std::string message_text(const ReceivedMessage& m);

// pbbp2 frames in binary messages; text messages are ignored.
struct Pbbp2Codec {
  using Frame = feishu::Frame;
  std::optional<Frame> decode(const net::WebSocketMessage& message) const;
  std::pair<std::string, bool> encode(const Frame& frame) const { return {encode_frame(frame), true}; }
};

class FeishuChannel : public BaseChannel, private FramedConnection<Pbbp2Codec> {
 public:
  FeishuChannel(FeishuConfig config, bus::MessageBus& bus);
  ~FeishuChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // True the first time a message id is seen; remembers the last 1000 ids.
  bool _remember(const std::string& message_id);

 protected:
  // Questions go as a card with three buttons.
  bus::OutboundMessage _permission_message(const agent::permissions::ChatQuestion& question) override;

 private:
  // The reconnecting loop's side.
  awaitable<std::string> open_address() override;
  awaitable<void> on_open() override;
  awaitable<FrameOutcome> on_frame(Frame frame) override;
  void on_bad_frame(const std::string& why) override;
  bool on_lost(int close_code) override;
  void log_connected() override;
  void log_failure(const ConnectionFailure& failure) override;

  awaitable<void> _ping_loop();
  void _send_ping();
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
