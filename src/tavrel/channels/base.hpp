#pragma once

// What every way of reaching the assistant has in common: a name, a sender allow-list, and the one
// entry through which received messages reach the bus.

#include <string>
#include <vector>

#include "tavrel/bus/queue.hpp"

namespace tavrel::channels {

class BaseChannel {
 public:
  BaseChannel(std::string name, std::vector<std::string> allow_from, bus::MessageBus& bus);
  virtual ~BaseChannel() = default;
  BaseChannel(const BaseChannel&) = delete;
  BaseChannel& operator=(const BaseChannel&) = delete;

  // Connects and listens (long-running or returning once listening).
  virtual awaitable<void> start() = 0;
  virtual awaitable<void> stop() = 0;
  // Delivers one outbound message on the platform.
  virtual awaitable<void> send(const bus::OutboundMessage& msg) = 0;

  // Empty list: everyone. Otherwise the sender id, or any non-empty piece of a "a|b" compound id, must
  // be listed exactly.
  bool is_allowed(const std::string& sender_id) const;

  const std::string& name() const { return name_; }
  bool is_running() const { return running_; }

 protected:
  // Puts a received message on the bus after the allow-list check. Call on the event loop only.
  awaitable<void> _handle_message(std::string sender_id, std::string chat_id, std::string content,
                                  std::vector<std::string> media, json::Json metadata);
  awaitable<void> _handle_message(std::string sender_id, std::string chat_id, std::string content);

  std::string name_;
  std::vector<std::string> allow_from_;
  bus::MessageBus& bus_;
  bool running_ = false;
};

}  // namespace tavrel::channels
