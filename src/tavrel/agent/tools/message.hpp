#pragma once

// "message": sends text, images and files to a chat of any channel, by default the chat of the
// calling turn. Every attachment must be an existing regular file; nothing is sent when one is not.

#include <functional>
#include <string>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/bus/events.hpp"

namespace tavrel::agent::tools {

class MessageTool : public Tool {
 public:
  using SendCallback = std::function<awaitable<void>(bus::OutboundMessage)>;
  // Whether a channel of that name delivers messages; absent: every name is taken.
  using ChannelCheck = std::function<bool(const std::string&)>;

  explicit MessageTool(SendCallback send = {});

  std::string name() const override { return "message"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

  void set_send_callback(SendCallback send) { send_ = std::move(send); }
  void set_channel_check(ChannelCheck check) { channel_known_ = std::move(check); }

 private:
  SendCallback send_;
  ChannelCheck channel_known_;
};

}  // namespace tavrel::agent::tools
