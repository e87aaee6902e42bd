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
  // The text stream (see ToolProgressEvent) this answer ends, when its text was streamed.
  std::optional<std::string> stream_id;
};

// The status of a progress event that carries a piece of the answer's text while the model writes
// it (tool name "", content the piece). Published only while the bus has a delta consumer.
inline constexpr const char* TEXT_DELTA_STATUS = "delta";

// What the agent is doing right now, for live display.
struct ToolProgressEvent {
  std::string channel;
  std::string chat_id;
  std::string tool_name;  // a tool name, or "thinking"
  std::string status;     // "start", "complete", "progress", or TEXT_DELTA_STATUS
  std::string content;
  Json metadata = Json::object();
  // Text deltas: the stream they belong to (one per model call) and their number in it, from 0;
  // a delta numbered 0 on a stream that had text starts its text afresh (the call was retried).
  // A "thinking" event carries the stream whose text it completes.
  std::string stream_id;
  int64_t index = 0;
};

}  // namespace tavrel::bus
