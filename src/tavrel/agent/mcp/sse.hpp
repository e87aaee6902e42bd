#pragma once

// Server-sent events, as far as MCP uses them: `event:` and `data:` fields, an event ends at a blank
// line. Fed with pieces of a stream as they come; bounded in what it holds for one event.

#include <functional>
#include <string>
#include <string_view>

namespace tavrel::agent::mcp {

class SseParser {
 public:
  using Handler = std::function<void(const std::string& event, const std::string& data)>;
  explicit SseParser(size_t max_event_bytes) : max_(max_event_bytes) {}

  // Calls `on_event` for every event completed by `piece` (event "message" when unnamed). False
  // once an event outgrew the bound; the stream is then unusable.
  bool feed(std::string_view piece, const Handler& on_event);

 private:
  size_t max_;
  std::string line_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;
};

}  // namespace tavrel::agent::mcp
