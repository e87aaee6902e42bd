#include "tavrel/providers/sse.hpp"

#include "tavrel/core/text.hpp"

namespace tavrel::providers {
namespace {

using json::Json;

const std::string* string_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The error class an Anthropic error event would have had as an HTTP status.
const char* anthropic_error_class(const std::string& type) {
  if (type == "rate_limit_error") return "RateLimitError";
  if (type == "overloaded_error") return "ServiceUnavailableError";
  if (type == "api_error") return "InternalServerError";
  if (type == "authentication_error") return "AuthenticationError";
  if (type == "invalid_request_error" || type == "request_too_large") return "BadRequestError";
  return "APIError";
}

}  // namespace

void SseParser::feed(std::string_view bytes, const std::function<void(const Event&)>& on_event) {
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    const size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, end), on_event);
    } else {
      partial_.append(bytes.substr(0, end));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, on_event);
    }
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
}

void SseParser::line(std::string_view text, const std::function<void(const Event&)>& on_event) {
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
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    current_.data.append(value);
    current_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  }
}

ChatStream::ChatStream(Route::Protocol protocol, std::string where) : protocol_(protocol), where_(std::move(where)) {}

void ChatStream::on_event(const SseParser::Event& event, std::string& text) {
  if (protocol_ == Route::Protocol::openai && event.data == "[DONE]") {
    started_ = true;
    finished_ = true;
    return;
  }
  auto parsed = json::try_parse(event.data);
  if (!parsed || !parsed->is_object()) {
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where_ +
                          "Invalid stream event: " + text::prefix(text::sanitize_utf8(event.data), 200));
  }
  started_ = true;
  if (protocol_ == Route::Protocol::openai) {
    openai_chunk(*parsed, text);
  } else {
    const std::string* type = string_member(*parsed, "type");
    anthropic_event(type ? *type : event.event, *parsed, text);
  }
}

void ChatStream::openai_chunk(const Json& chunk, std::string& text) {
  // Some gateways report a failure inside the stream.
  if (!chunk.contains("choices") && chunk.contains("error"))
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where_ + service_message(chunk.dump(), 200));
  if (id_.empty())
    if (auto* id = string_member(chunk, "id")) id_ = *id;
  if (model_.empty())
    if (auto* model = string_member(chunk, "model")) model_ = *model;
  if (auto it = chunk.find("usage"); it != chunk.end() && it->is_object()) usage_ = *it;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return;
  for (const Json& choice : *choices) {
    if (!choice.is_object()) continue;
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
        if (!b.head.contains("type")) b.head["type"] = "text";
        b.text += *t;
        text += *t;
      }
    } else if (kind == "thinking_delta") {
      if (auto* t = string_member(delta, "thinking")) b.text += *t;
    } else if (kind == "input_json_delta") {
      if (auto* t = string_member(delta, "partial_json")) b.text += *t;
    }
    return;
  }
  if (type == "message_delta") {
    if (auto d = data.find("delta"); d != data.end() && d->is_object())
      if (auto* stop = string_member(*d, "stop_reason")) message_["stop_reason"] = *stop;
    if (auto u = data.find("usage"); u != data.end() && u->is_object()) {
      if (!message_.contains("usage") || !message_["usage"].is_object()) message_["usage"] = Json::object();
      for (auto it = u->begin(); it != u->end(); ++it) message_["usage"][it.key()] = it.value();
    }
    return;
  }
  if (type == "message_stop") finished_ = true;
}

Json ChatStream::answer() const {
  if (protocol_ == Route::Protocol::anthropic) {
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
  message["content"] = has_content_ ? Json(content_) : Json();
  if (has_reasoning_) message["reasoning_content"] = reasoning_;
  if (!calls_.empty()) {
    Json calls = Json::array();
    for (const auto& [index, c] : calls_) {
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
