/*
 * Derives a message's session key: channel "cli" and chat "7" give "cli:7".
 */
#include "tavrel/bus/events.hpp"

namespace tavrel::bus {

std::string InboundMessage::session_key() const {
  if (session_key_override && !session_key_override->empty()) return *session_key_override;
  return channel + ":" + chat_id;
}

}  // namespace tavrel::bus
