#pragma once

// The QQ channel: the bot platform's WebSocket gateway (hello, identify or resume, heartbeats at
// the interval the server gives, dispatches), one-to-one (C2C) and direct messages in, passive
// replies out through the REST API with the id of the message they answer. The platform may
// deliver a message twice; the ids of the last 1000 are remembered.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/qq/qq_config.hpp"
#include "tavrel/channels/long_connection.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/recent_ids.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::channels::qq {

using json::Json;

// Intents: C2C and group events (1 << 25) and direct messages (1 << 12).
inline constexpr int64_t QQ_INTENTS = (int64_t{1} << 25) | (int64_t{1} << 12);

class QQChannel : public BaseChannel, private LongConnection {
 public:
  QQChannel(QQConfig config, bus::MessageBus& bus);
  ~QQChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // One C2C or direct message event ("C2C_MESSAGE_CREATE", "DIRECT_MESSAGE_CREATE"). Never throws
  // (except on cancellation).
  awaitable<void> _on_message(std::string event, Json d);

  using LongConnection::connections;
  const std::string& session_id() const { return session_id_; }

 private:
  // Where and how an answer to a chat goes: the last message received from it.
  struct ReplyRoute {
    bool direct = false;    // a direct message: answered in its DM session (guild)
    std::string guild_id;
    std::string msg_id;
    int next_seq = 1;       // one reply per (msg_id, msg_seq)
  };

  awaitable<std::string> open_address() override;
  awaitable<FrameOutcome> on_frame(Json frame) override;
  bool on_lost(int close_code) override;

  // The cached access token or a new one. Throws CredentialError when refused.
  awaitable<std::string> _access_token();
  awaitable<void> _heartbeat(std::chrono::milliseconds interval);
  void _send_heartbeat();
  void _remember_route(const std::string& chat_id, ReplyRoute route);

  QQConfig config_;
  std::string api_base_;
  std::string token_url_;
  std::optional<TaskGroup> tasks_;
  bool client_open_ = false;
  std::string access_token_;
  Clock::time_point token_expiry_{};
  std::string session_id_;
  std::optional<int64_t> seq_;
  // A resume was sent and RESUMED has not arrived yet.
  bool resuming_ = false;
  int heartbeat_connection_ = 0;  // the connection whose heartbeat runs
  RecentIds seen_;
  std::map<std::string, ReplyRoute> routes_;
  std::deque<std::string> route_order_;
};

}  // namespace tavrel::channels::qq
