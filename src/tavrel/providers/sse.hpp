#pragma once

// Reading a streamed model answer: server-sent events cut into events, and the events of either
// protocol (OpenAI-compatible chunks, Anthropic's Messages events) put back together into the one
// answer an unstreamed request would have returned, in the OpenAI response shape.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/providers/chat_client.hpp"

namespace tavrel::providers {

// Incremental reader of a text/event-stream body: fed bytes as they arrive (in pieces of any size,
// lines split anywhere, LF, CR LF or CR line ends), it hands out each event once its blank line came.
class SseParser {
 public:
  struct Event {
    std::string event;  // the "event:" field, empty when none was given
    std::string data;   // the "data:" lines joined by line breaks
  };

  void feed(std::string_view bytes, const std::function<void(const Event&)>& on_event);

 private:
  void line(std::string_view text, const std::function<void(const Event&)>& on_event);

  std::string partial_;  // the line still missing its end
  bool after_cr_ = false;
  Event current_;
  bool has_data_ = false;
};

// The answer assembled from the events of one stream. `where` names the provider in error texts
// ("OpenAIException - ").
class ChatStream {
 public:
  ChatStream(Route::Protocol protocol, std::string where);

  // Takes one event; appends the text it adds to the answer's content to `text`. Throws
  // ChatClientError for an error the service reports inside the stream.
  void on_event(const SseParser::Event& event, std::string& text);
  // Whether the stream reached its end (OpenAI: "[DONE]" or a finish reason; Anthropic: the
  // message's stop).
  bool finished() const { return finished_; }
  // Whether any event was recognised.
  bool started() const { return started_; }
  // The answer in the OpenAI response shape.
  json::Json answer() const;

 private:
  // The common chunk shapes without a full parse; false when the chunk needs the parser.
  bool fast_chunk(std::string_view data, std::string& text);
  void openai_chunk(const json::Json& chunk, std::string& text);
  void anthropic_event(const std::string& type, const json::Json& data, std::string& text);

  struct Call {
    std::string id;
    std::string name;
    std::string arguments;
  };
  struct Block {
    json::Json head = json::Json::object();  // the content block as started
    std::string text;                        // text, thinking, or the tool input's JSON text
  };

  Route::Protocol protocol_;
  std::string where_;
  bool finished_ = false;
  bool started_ = false;
  // OpenAI
  std::string id_, model_;
  std::string content_;
  bool has_content_ = false;
  std::string reasoning_;
  bool has_reasoning_ = false;
  std::map<int64_t, Call> calls_;  // by the delta's index, which orders the calls
  std::string finish_reason_;
  json::Json usage_;  // null until a chunk reports it
  // Anthropic
  json::Json message_ = json::Json::object();
  std::map<int64_t, Block> blocks_;
};

}  // namespace tavrel::providers
