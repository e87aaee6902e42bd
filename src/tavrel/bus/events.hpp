#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::bus {

using json::Json;

// The exact content that marks an interrupt request.
inline constexpr const char* INTERRUPT_CONTENT = "__INTERRUPT__";

// Something for the agent to answer.
struct InboundMessage {
  std::string channel;  // "main", "weixin", ..., "cli" for direct requests, "system" for announcements
  std::string sender_id;
  std::string chat_id;
  std::string content;
  std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
  std::vector<std::string> media;    // local paths of attached files
  Json metadata = Json::object();    // channel-specific extras
  bool auto_generated = false;       // scheduled jobs and the heartbeat
  std::optional<std::string> session_key_override;

  // The override when present and non-empty, else "{channel}:{chat_id}".
  std::string session_key() const;
};

// Something for a channel to deliver: an answer, or an event for the desktop application.
struct OutboundMessage {
  std::string channel;
  std::string chat_id;
  std::string content;
  std::optional<std::string> reply_to;
  std::vector<std::string> media;
  std::vector<std::string> files;
  Json metadata = Json::object();
  bool is_error = false;
};

// What the agent is doing right now, for live display.
struct ToolProgressEvent {
  std::string channel;
  std::string chat_id;
  std::string tool_name;  // a tool name, or "thinking"
  std::string status;     // "start", "complete" or "progress"
  std::string content;
  Json metadata = Json::object();
};

}  // namespace tavrel::bus
