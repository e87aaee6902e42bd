/*
 * Splits the stream character by character, keeping the unfinished line and event in members so
 * that a piece may end anywhere.
 */
#include "tavrel/agent/mcp/sse.hpp"

namespace tavrel::agent::mcp {

bool SseParser::feed(std::string_view piece, const Handler& on_event) {
  for (char c : piece) {
    // A line ends at CR, LF or CRLF.
    if (after_cr_ && c == '\n') {
      // The CR already ended this line; taking the LF as another end would look like a blank line
      // and close the event early.
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c != '\n' && c != '\r') {
      line_ += c;
      if (line_.size() + data_.size() > max_) return false;
      continue;
    }
    if (line_.empty()) {
      // An event without a data field is dropped unreported.
      if (has_data_) on_event(event_.empty() ? "message" : event_, data_);
      event_.clear();
      data_.clear();
      has_data_ = false;
      continue;
    }
    std::string_view line(line_);
    const size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
      // Data lines "a" and "b" become "a\nb".
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
    } else if (field == "event") {
      event_ = value;
    }
    line_.clear();
  }
  return true;
}

}  // namespace tavrel::agent::mcp
