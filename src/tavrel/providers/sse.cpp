/*
 * Turns the bytes of a server-sent event stream into one chat answer. `SseParser` cuts the bytes
 * into lines and events, and `ChatStream::on_event` adds each event to its state while appending
 * newly visible text to the caller's string. OpenAI chunks are first tried with the light
 * `ChunkReader` and go to the full JSON parser if it declines; both routes fill the same members,
 * so a change to one usually needs its match in the other. Events must arrive in stream order,
 * because text and tool arguments are built by appending. `answer` then assembles an OpenAI-shaped
 * document from that state.
 */
#include "tavrel/providers/sse.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "tavrel/core/text.hpp"

namespace tavrel::providers {
namespace {

using json::Json;

// The pointer refers into `obj`, so it is good only while that document lives unchanged. Null
// stands for a missing member, a value that is not a string, or an `obj` that is not an object.
const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The error class an Anthropic error event would have had as an HTTP status.
const char* anthropic_error_class(const std::string& type) {
  // The names matter to `classify_error`, which searches the lowered failure text:
  // "RateLimitError" matches "ratelimiterror", and the overload and API error names match server
  // error patterns, so these are retried. "AuthenticationError" is what `custom_error_message`
  // recognises as a key problem.
  if (type == "rate_limit_error") return "RateLimitError";
  if (type == "overloaded_error") return "ServiceUnavailableError";
  if (type == "api_error") return "InternalServerError";
  if (type == "authentication_error") return "AuthenticationError";
  if (type == "invalid_request_error" || type == "request_too_large") return "BadRequestError";
  return "APIError";
}


// A reader for the chunks of an OpenAI-compatible stream that takes out only what the answer
// needs, without building a document: the chunks come by the thousand and a full parse of each
// was most of a streamed answer's cost. It accepts only what it fully understands; anything else
// (malformed text, an error member, unusual nesting) makes it give up, and the chunk goes through
// the ordinary parser instead.
class ChunkReader {
 public:
  struct CallPiece {
    int64_t index = -1;
    std::optional<std::string> id, name, arguments;
  };
  // An unset member means the chunk had none or had null, which differs from an empty string:
  // empty content still marks the answer as having content.
  struct Chunk {
    std::optional<std::string> id, model, content, reasoning, finish_reason;
    std::vector<CallPiece> calls;
  };

  // Only a view is kept, so the text must outlive the reader.
  explicit ChunkReader(std::string_view text) : s_(text) {}

  // On false, `out` may be partly filled and must be thrown away. Anything but whitespace after
  // the closing brace also counts as a refusal.
  bool read(Chunk& out) {
    if (!object([&](std::string_view key) {
          if (key == "choices") return choices(out);
          if (key == "id") return optional_string(out.id);
          if (key == "model") return optional_string(out.model);
          // A real usage object or error needs the full parser, where `openai_chunk` stores the
          // one and throws for the other. A null carries nothing and is accepted here.
          if (key == "usage" || key == "error") return null_only();
          return skip(0);
        }))
      return false;
    ws();
    return pos_ == s_.size();
  }

 private:
  // Bounds the recursion of `skip`, so deeply nested input cannot exhaust the stack; a chunk
  // beyond it is refused and goes to the full parser.
  static constexpr int kMaxDepth = 64;

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  // Whitespace is consumed even when the character does not match, which does no harm because it
  // carries no meaning between tokens.
  bool eat(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return pos_ < s_.size() && s_[pos_] == c;
  }

  // The callback must consume exactly the member's value, or the following comma or brace is not
  // found and the object is refused. A trailing comma fails too, as a name must follow it. The key
  // passed in is valid only during the callback, since `buffer` is reused for the next escaped
  // name.
  template <class OnMember>
  bool object(OnMember&& on_member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string buffer;
    do {
      std::string_view key;
      if (!member_name(key, buffer) || !eat(':')) return false;
      if (!on_member(key)) return false;
    } while (eat(','));
    return eat('}');
  }
  template <class OnElement>
  bool array(OnElement&& on_element) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!on_element()) return false;
    } while (eat(','));
    return eat(']');
  }

  // Compares only the length of the word, so "nullx" passes here and is refused by the caller when
  // it looks for the next comma or bracket.
  bool literal(std::string_view word) {
    ws();
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool null_only() { return literal("null"); }

  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A member name: a view of the text itself unless it holds escapes.
  bool member_name(std::string_view& key, std::string& buffer) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      // The quick scan stops at escapes, control characters and non-ASCII bytes, so a name it
      // accepts needs neither decoding nor a UTF-8 check. `pos_` has not moved if it stops early,
      // and `string` then reads the name again from its opening quote.
      size_t end = pos_ + 1;
      while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20 &&
             static_cast<unsigned char>(s_[end]) < 0x80)
        ++end;
      if (end < s_.size() && s_[end] == '"') {
        key = s_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return true;
      }
    }
    buffer.clear();
    if (!string(&buffer)) return false;
    key = buffer;
    return true;
  }

  // A string, decoded into `out` when given, else only checked.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    std::string scratch;
    std::string& o = out ? *out : scratch;
    // `out` may already hold text, so the UTF-8 check at the end covers only what this call
    // appended.
    const size_t start = o.size();
    while (true) {
      // Plain characters are copied as a whole run up to the next quote, escape or control
      // character. A raw control character is not allowed in a JSON string and makes the read
      // fail.
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20) ++run;
      o.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size() || static_cast<unsigned char>(s_[pos_]) < 0x20) return false;
      if (s_[pos_] == '"') {
        ++pos_;
        break;
      }
      if (++pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': o.push_back('"'); break;
        case '\\': o.push_back('\\'); break;
        case '/': o.push_back('/'); break;
        case 'b': o.push_back('\b'); break;
        case 'f': o.push_back('\f'); break;
        case 'n': o.push_back('\n'); break;
        case 'r': o.push_back('\r'); break;
        case 't': o.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          text::append_utf8(o, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
    }
    return text::is_valid_utf8(std::string_view(o).substr(start));
  }
  bool optional_string(std::optional<std::string>& out) {
    // Null leaves `out` as it was, so it reads the same as an absent member.
    if (peek('n')) return null_only();
    std::string v;
    if (!string(&v)) return false;
    out = std::move(v);
    return true;
  }
  bool integer(int64_t& v) {
    ws();
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // The length limit keeps the value well inside int64_t. A fraction such as 1.5 is read as 1,
    // and the chunk is then refused because the caller finds a point where a comma or brace should
    // be.
    if (pos_ == start || pos_ - start > 15) return false;
    v = std::stoll(std::string(s_.substr(start, pos_ - start)));
    return true;
  }
  bool number() {
    ws();
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E'))
      ++pos_;
    return pos_ > start;
  }
  bool skip(int depth) {
    if (depth > kMaxDepth) return false;
    ws();
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '{': return object([&](std::string_view) { return skip(depth + 1); });
      case '[': return array([&] { return skip(depth + 1); });
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // A character that cannot begin a value gives `number` an empty run, which makes it return
      // false.
      default: return number();
    }
  }

  bool choices(Chunk& out) {
    if (peek('n')) return null_only();
    return array([&] {
      int64_t index = 0;
      // Each choice is gathered on its own first, because "index" may come after "delta" in the
      // text. Only when the whole object has been read is it known whether the choice is number 0
      // and may be merged into `out`.
      Chunk choice;
      if (!object([&](std::string_view key) {
            if (key == "index") return integer(index);
            if (key == "finish_reason") return optional_string(choice.finish_reason);
            if (key == "delta") return delta(choice);
            return skip(0);
          }))
        return false;
      if (index != 0) return true;
      if (choice.finish_reason) out.finish_reason = std::move(choice.finish_reason);
      if (choice.content) out.content = out.content.value_or("") + *choice.content;
      if (choice.reasoning) out.reasoning = out.reasoning.value_or("") + *choice.reasoning;
      for (auto& c : choice.calls) out.calls.push_back(std::move(c));
      return true;
    });
  }
  bool delta(Chunk& out) {
    return object([&](std::string_view key) {
      if (key == "content") return optional_string(out.content);
      if (key == "reasoning_content") return optional_string(out.reasoning);
      if (key == "tool_calls") {
        if (peek('n')) return null_only();
        int64_t position = 0;
        return array([&] {
          CallPiece piece;
          // The place in the array serves as the index until an "index" member replaces it, so
          // calls sent without one still get separate entries.
          piece.index = position++;
          if (!object([&](std::string_view k) {
                if (k == "index") return integer(piece.index);
                if (k == "id") return optional_string(piece.id);
                if (k == "function")
                  return object([&](std::string_view f) {
                    if (f == "name") return optional_string(piece.name);
                    if (f == "arguments") return optional_string(piece.arguments);
                    return skip(1);
                  });
                return skip(1);
              }))
            return false;
          out.calls.push_back(std::move(piece));
          return true;
        });
      }
      return skip(0);
    });
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void SseParser::feed(std::string_view bytes, const std::function<void(const Event&)>& on_event) {
  while (!bytes.empty()) {
    // A CR ends a line at once, and an LF right after it belongs to the same line end, even if it
    // arrives in the next call. Counting it again would add an empty line after each line and
    // dispatch the event too early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    // (find_first_of calls memchr on the two ends for every byte: this loop is several times faster.)
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    if (end == bytes.size()) {
      // An unfinished line waits here for the next call, so the network may split the stream at
      // any byte, even inside a UTF-8 character.
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      // A line that lies wholly within `bytes` is passed on as a view, without a copy.
      line(bytes.substr(0, end), on_event);
    } else {
      partial_.append(bytes.substr(0, end));
      std::string whole = std::move(partial_);
      // A string that was moved from has unspecified content, so it is cleared explicitly before
      // the next line is gathered in it.
      partial_.clear();
      line(whole, on_event);
    }
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
}

void SseParser::line(std::string_view text, const std::function<void(const Event&)>& on_event) {
  // An empty line ends an event. Without a data line nothing is delivered, but the event name is
  // still reset. The receiver gets a reference to `current_`, which is cleared right afterwards,
  // so it must copy what it wants to keep.
  if (text.empty()) {
    if (has_data_) {
      if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
      on_event(current_);
    }
    current_.event.clear();
    current_.data.clear();
    has_data_ = false;
    return;
  }
  if (text.front() == ':') return;  // a comment (keep-alive)
  std::string_view field = text, value;
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    // Just one space after the colon belongs to the syntax; further spaces are part of the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    // Each data line adds a newline and the last one is removed at dispatch, so "data: a" and
    // "data: b" together give "a\nb".
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  }
}

ChatStream::ChatStream(Route::Protocol protocol, std::string where) : protocol_(protocol), where_(std::move(where)) {}

void ChatStream::on_event(const SseParser::Event& event, std::string& text) {
  // The end mark is not JSON and would be reported as an invalid event if it got to the parser.
  if (protocol_ == Route::Protocol::openai && event.data == "[DONE]") {
    started_ = true;
    finished_ = true;
    return;
  }
  if (protocol_ == Route::Protocol::openai && fast_chunk(event.data, text)) return;
  auto parsed = json::try_parse(event.data);
  if (!parsed || !parsed->is_object()) {
    // The data may hold invalid UTF-8, so it is sanitized before being cut to length and put into
    // the error text.
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where_ +
                          "Invalid stream event: " + text::prefix(text::sanitize_utf8(event.data), 200));
  }
  started_ = true;
  if (protocol_ == Route::Protocol::openai) {
    openai_chunk(*parsed, text);
  } else {
    const std::string* type = string_member(*parsed, "type");
    // The type inside the data takes precedence over the name from the "event:" line, which is the
    // fallback.
    anthropic_event(type ? *type : event.event, *parsed, text);
  }
}

bool ChatStream::fast_chunk(std::string_view data, std::string& text) {
  ChunkReader::Chunk c;
  // No member has been changed when the reader refuses, so the same data can go through
  // `openai_chunk` without text being added twice.
  if (!ChunkReader(data).read(c)) return false;
  started_ = true;
  if (id_.empty() && c.id) id_ = *c.id;
  if (model_.empty() && c.model) model_ = *c.model;
  if (c.finish_reason) {
    finish_reason_ = *c.finish_reason;
    finished_ = true;
  }
  if (c.content) {
    has_content_ = true;
    content_ += *c.content;
    text += *c.content;
  }
  if (c.reasoning) {
    has_reasoning_ = true;
    reasoning_ += *c.reasoning;
  }
  for (auto& piece : c.calls) {
    if (piece.index < 0 || piece.index > (int64_t{1} << 20)) continue;
    // Pieces of one call are joined by index. The first name stays, a later non-empty id replaces
    // the earlier one, and arguments grow by appending: {"a" followed by :1} becomes {"a":1}.
    Call& call = calls_[piece.index];
    if (piece.id && !piece.id->empty()) call.id = *piece.id;
    if (piece.name && call.name.empty()) call.name = *piece.name;
    if (piece.arguments) call.arguments += *piece.arguments;
  }
  return true;
}

void ChatStream::openai_chunk(const Json& chunk, std::string& text) {
  // Some gateways report a failure inside the stream.
  if (!chunk.contains("choices") && chunk.contains("error"))
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where_ + service_message(chunk.dump(), 200));
  if (id_.empty())
    if (auto* id = string_member(chunk, "id")) id_ = *id;
  if (model_.empty())
    if (auto* model = string_member(chunk, "model")) model_ = *model;
  // Usage is taken before the choices are looked at, because the chunk that reports it may have
  // none. A later usage object replaces an earlier one.
  if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) usage_ = *it;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
    // The answer is built from choice 0; a choice without a numeric index is taken to be that one.
    if (auto index = choice.find("index"); index != choice.end() && index->is_number() && *index != 0) continue;
    if (auto* finish = string_member(choice, "finish_reason")) {
      finish_reason_ = *finish;
      finished_ = true;
    }
    auto delta_it = choice.find("delta");
    if (delta_it == choice.end() || !delta_it->is_object()) continue;
    const Json& delta = *delta_it;
    if (auto* piece = string_member(delta, "content")) {
      has_content_ = true;
      content_ += *piece;
      text += *piece;
    }
    if (auto* piece = string_member(delta, "reasoning_content")) {
      has_reasoning_ = true;
      reasoning_ += *piece;
    }
    auto calls = delta.find("tool_calls");
    if (calls == delta.end() || !calls->is_array()) continue;
    int64_t position = 0;
    for (const Json& call : *calls) {
      if (!call.is_object()) continue;
      int64_t index = position++;
      // An index that `to_int` does not accept falls back to the position in the array.
      if (auto i = call.find("index"); i != call.end()) index = json::to_int(*i, 0, int64_t{1} << 20).value_or(index);
      Call& c = calls_[index];
      if (auto* id = string_member(call, "id"); id && !id->empty()) c.id = *id;
      if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
        if (auto* name = string_member(*fn, "name"); name && c.name.empty()) c.name = *name;
        if (auto* args = string_member(*fn, "arguments")) c.arguments += *args;
      }
    }
  }
}

void ChatStream::anthropic_event(const std::string& type, const Json& data, std::string& text) {
  if (type == "error") {
    const Json error = data.value("error", Json::object());
    const std::string kind = error.is_object() ? error.value("type", "") : "";
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + anthropic_error_class(kind) + ": " + where_ +
                          service_message(data.dump(), 200));
  }
  if (type == "message_start") {
    // This message is the base of the answer: later events add the stop reason and usage to it,
    // and `answer` puts in the content blocks.
    if (auto it = data.find("message"); it != data.end() && it->is_object()) message_ = *it;
    return;
  }
  auto block_index = [&]() -> int64_t {
    auto it = data.find("index");
    return it != data.end() ? json::to_int(*it, 0, int64_t{1} << 20).value_or(0) : 0;
  };
  if (type == "content_block_start") {
    Block& b = blocks_[block_index()];
    if (auto it = data.find("content_block"); it != data.end() && it->is_object()) b.head = *it;
    const std::string kind = b.head.value("type", "");
    if (kind == "text") {
      if (auto* t = string_member(b.head, "text")) b.text = *t;
      if (!b.text.empty()) text += b.text;
    } else if (kind == "thinking") {
      if (auto* t = string_member(b.head, "thinking")) b.text = *t;
    }
    return;
  }
  if (type == "content_block_delta") {
    Block& b = blocks_[block_index()];
    const Json delta = data.value("delta", Json::object());
    const std::string kind = delta.is_object() ? delta.value("type", "") : "";
    if (kind == "text_delta") {
      if (auto* t = string_member(delta, "text")) {
        // A text delta may arrive for a block whose start was never seen. Giving it a type here
        // lets `answer` write its text out.
        if (!b.head.contains("type")) b.head["type"] = "text";
        b.text += *t;
        text += *t;
      }
    } else if (kind == "thinking_delta") {
      if (auto* t = string_member(delta, "thinking")) b.text += *t;
    } else if (kind == "input_json_delta") {
      // Tool input comes as fragments of JSON that need not parse on their own, so they are
      // collected as text and parsed in `answer`. Like thinking, they are not added to the
      // caller's `text`.
      if (auto* t = string_member(delta, "partial_json")) b.text += *t;
    }
    return;
  }
  if (type == "message_delta") {
    if (auto d = data.find("delta"); d != data.end() && d->is_object())
      if (auto* stop = string_member(*d, "stop_reason")) message_["stop_reason"] = *stop;
    if (auto u = data.find("usage"); u != data.end() && u->is_object()) {
      if (!message_.contains("usage") || !message_["usage"].is_object()) message_["usage"] = Json::object();
      // Usage is merged key by key so that earlier counts survive: {"input_tokens": 10,
      // "output_tokens": 1} followed by {"output_tokens": 25} gives 10 and 25.
      for (auto it = u->begin(); it != u->end(); ++it) message_["usage"][it.key()] = it.value();
    }
    return;
  }
  if (type == "message_stop") finished_ = true;
}

Json ChatStream::answer() const {
  if (protocol_ == Route::Protocol::anthropic) {
    // Works on copies, so the collected state stays intact and the method can be called again.
    Json message = message_;
    Json content = Json::array();
    for (const auto& [index, b] : blocks_) {
      Json block = b.head;
      const std::string kind = block.value("type", "");
      if (kind == "text") {
        block["text"] = b.text;
      } else if (kind == "thinking") {
        block["thinking"] = b.text;
      } else if (kind == "tool_use") {
        // Without fragments, the input from the block's start is kept, or an empty object if it
        // had none. Fragments that join into a JSON object replace it.
        if (b.text.empty()) {
          if (!block.contains("input")) block["input"] = Json::object();
        } else if (auto input = json::try_parse(b.text); input && input->is_object()) {
          block["input"] = *input;
        } else {
          block["input"] = b.text;  // not JSON: kept as the text it is
        }
      }
      content.push_back(std::move(block));
    }
    message["content"] = std::move(content);
    return anthropic_to_openai(message);
  }
  Json message = Json::object();
  message["role"] = "assistant";
  // Null says that no content came at all, whereas an empty string says that an empty piece did.
  message["content"] = has_content_ ? Json(content_) : Json();
  if (has_reasoning_) message["reasoning_content"] = reasoning_;
  if (!calls_.empty()) {
    Json calls = Json::array();
    for (const auto& [index, c] : calls_) {
      // Arguments stay the raw joined string, as the OpenAI format has them; `parse_response`
      // decodes such a string into an object.
      calls.push_back(Json{{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish_reason_.empty() ? Json() : Json(finish_reason_);
  Json out = Json::object();
  out["id"] = id_;
  out["object"] = "chat.completion";
  out["model"] = model_;
  out["choices"] = Json::array({std::move(choice)});
  if (usage_.is_object()) out["usage"] = usage_;
  return out;
}

}  // namespace tavrel::providers
