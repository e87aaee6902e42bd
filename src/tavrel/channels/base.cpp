/*
 * Checks a sender against the allow-list and turns what a channel received into an InboundMessage
 * on the bus. A denied message is logged and dropped, with nothing published and no exception for
 * the caller.
 */
#include "tavrel/channels/base.hpp"

#include <algorithm>

#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels {

BaseChannel::BaseChannel(std::string name, std::vector<std::string> allow_from, bus::MessageBus& bus)
    : name_(std::move(name)), allow_from_(std::move(allow_from)), bus_(bus) {}

bool BaseChannel::is_allowed(const std::string& sender_id) const {
  if (allow_from_.empty()) return true;
  auto listed = [&](const std::string& id) {
    return std::find(allow_from_.begin(), allow_from_.end(), id) != allow_from_.end();
  };
  if (listed(sender_id)) return true;
  if (sender_id.find('|') != std::string::npos) {
    // With "42" listed, "42|bob" passes by its first piece. Empty pieces are skipped so that an
    // empty list entry does not admit an id such as "x|".
    for (const auto& piece : text::split(sender_id, "|"))
      if (!piece.empty() && listed(piece)) return true;
  }
  return false;
}

awaitable<void> BaseChannel::_handle_message(std::string sender_id, std::string chat_id, std::string content,
                                             std::vector<std::string> media, json::Json metadata) {
  if (!is_allowed(sender_id)) {
    log::warning("Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant access.",
                 sender_id, name_);
    co_return;
  }
  bus::InboundMessage msg;
  msg.channel = name_;
  msg.sender_id = std::move(sender_id);
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  msg.media = std::move(media);
  // Anything but an object, null included, becomes an empty object, so readers of the published
  // message can look up keys in it.
  msg.metadata = metadata.is_object() ? std::move(metadata) : json::Json::object();
  co_await bus_.publish_inbound(std::move(msg));
}

awaitable<void> BaseChannel::_handle_message(std::string sender_id, std::string chat_id, std::string content) {
  return _handle_message(std::move(sender_id), std::move(chat_id), std::move(content), {}, json::Json::object());
}

}  // namespace tavrel::channels
