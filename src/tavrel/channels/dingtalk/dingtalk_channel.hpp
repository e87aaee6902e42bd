#pragma once

// The DingTalk channel: a robot application's stream-mode connection (registered with the app key
// and secret for a one-use ticket, then JSON frames over a WebSocket), every frame acknowledged at
// once; answers go out through the open API as private (one-to-one) robot messages, with an access
// token cached until a minute before it expires.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/dingtalk/dingtalk_config.hpp"
#include "tavrel/channels/long_connection.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/recent_ids.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::channels::dingtalk {

using json::Json;

// The topic robot messages arrive on.
inline constexpr const char* ROBOT_MESSAGE_TOPIC = "/v1.0/im/bot/messages/get";

class DingTalkChannel : public BaseChannel, private LongConnection {
 public:
  DingTalkChannel(DingTalkConfig config, bus::MessageBus& bus);
  ~DingTalkChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // The cached token, or a new one; nullopt after a logged failure.
  awaitable<std::optional<std::string>> _get_access_token();

  // Seconds since the epoch as the token cache sees them (tests move it).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

  using LongConnection::connections;

 private:
  awaitable<std::string> open_address() override;
  awaitable<void> on_open() override;
  awaitable<FrameOutcome> on_frame(Json frame) override;
  bool on_lost(int close_code) override;

  // A robot message: the acknowledgement's message text ("OK" or "Error"). One whose id (its own
  // msgId, else the frame's) was among the last 1000 is acknowledged and dropped.
  std::string _process(const std::string& data, const std::string& frame_id);
  awaitable<void> _publish(std::string sender, std::string name, std::string content);
  void _ack(const std::string& message_id, int code, const std::string& message, const std::string& data);

  DingTalkConfig config_;
  std::string api_base_;
  std::optional<TaskGroup> tasks_;
  bool client_open_ = false;
  std::string access_token_;
  double token_expiry_ = 0;
  std::function<double()> clock_;
  RecentIds seen_;
};

}  // namespace tavrel::channels::dingtalk
