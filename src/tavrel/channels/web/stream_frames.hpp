#pragma once

// The answer's text while the model writes it, for the windows that ask for it.
//
// A window opts in with {"type": "hello", "capabilities": ["stream"]}; the desktop application never
// does and sees none of this. Such a window receives, for each model call whose text is streamed,
// {"type": "message_delta", "message_id", "delta", "index"} frames, index 0, 1, 2, ... per message id
// (a delta numbered 0 for an id that already had text starts that text afresh: the call was retried).
// The frame that holds the whole text ends the stream and carries the same `message_id`: the
// "message" frame of the answer, or the "thinking" "tool_progress" frame when the model went on to
// call tools. A window that reads slowly gets the deltas joined rather than queued one by one.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/bus/events.hpp"
#include "tavrel/core/json.hpp"

namespace tavrel::bus {
class MessageBus;
}

namespace tavrel::channels::web {

struct DesktopWindow;

class StreamFrames {
 public:
  StreamFrames(bus::MessageBus& bus, std::function<std::string()> new_message_id);
  ~StreamFrames();
  StreamFrames(const StreamFrames&) = delete;
  StreamFrames& operator=(const StreamFrames&) = delete;

  // A "hello" frame: the window streams when its `capabilities` name "stream".
  void on_hello(DesktopWindow& client, const json::Json& data);
  // The window has gone.
  void on_closed(DesktopWindow& client);

  // A text delta from the progress queue: "message_delta" frames for the streaming windows of
  // its chat.
  void send_delta(const bus::ToolProgressEvent& event, const std::vector<std::shared_ptr<DesktopWindow>>& clients);
  // The message id that the frame ending `stream_id` carries to streaming windows; nullopt when no
  // delta of it went out (the frame then takes a fresh id). Call once per ending frame.
  std::optional<std::string> end(const std::string& stream_id);

 private:
  struct Window {
    std::string stream_id;  // the stream it is receiving
    int64_t next = 0;       // index of its next delta frame
    std::string held;       // text waiting while its outgoing queue is backed up
  };

  const std::string& message_id_of(const std::string& stream_id);

  bus::MessageBus& bus_;
  std::function<std::string()> new_message_id_;
  std::map<std::string, Window> windows_;  // by client id, streaming windows only
  // Message ids of the streams still open, oldest first; a stream whose end never came (a cancelled
  // turn) is forgotten once newer ones push it out.
  std::deque<std::pair<std::string, std::string>> streams_;
};

}  // namespace tavrel::channels::web
