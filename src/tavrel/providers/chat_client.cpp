/*
 * Sends one chat request to a model service and returns the answer in the OpenAI shape, whichever
 * of the two protocols the service speaks. `complete` turns the model name into a Route, and
 * `exchange` has the body written on a worker thread, posts it, and either parses the reply whole
 * or lets a StreamReader assemble it from server-sent events. While a stream runs, text reaches
 * the caller through paced steps posted to the awaiting loop, and closing the reader hands over
 * the rest before the answer is returned. The state shared between requests is a mutex-guarded set
 * of endpoint URLs that refused streaming, which `complete` consults first and extends after an
 * unstreamed retry has succeeded.
 */
#include "tavrel/providers/chat_client.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/providers/sse.hpp"

namespace tavrel::providers {
namespace {

using json::Json;

// Ties a routing prefix to its default base, its protocol and the name used in error texts. An
// empty default_base means the caller has to supply a base, which make_route enforces.
struct KnownPrefix {
  const char* prefix;
  const char* default_base;
  Route::Protocol protocol;
  const char* provider;
};

// Prefixes are compared whole, so the order of rows does not matter. route_request dereferences
// the lookups of "openai" and "anthropic" without a check, so those two rows must stay.
constexpr KnownPrefix kPrefixes[] = {
    {"openai", "https://api.openai.com/v1", Route::Protocol::openai, "OpenAI"},
    {"openrouter", "https://openrouter.ai/api/v1", Route::Protocol::openai, "Openrouter"},
    {"anthropic", "https://api.anthropic.com", Route::Protocol::anthropic, "Anthropic"},
    {"deepseek", "https://api.deepseek.com", Route::Protocol::openai, "Deepseek"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", Route::Protocol::openai, "Gemini"},
    {"zai", "https://api.z.ai/api/paas/v4", Route::Protocol::openai, "Zai"},
    {"dashscope", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", Route::Protocol::openai, "Dashscope"},
    {"moonshot", "https://api.moonshot.ai/v1", Route::Protocol::openai, "Moonshot"},
    {"minimax", "https://api.minimax.io/v1", Route::Protocol::openai, "Minimax"},
    {"hosted_vllm", "", Route::Protocol::openai, "Hosted_vllm"},
    {"groq", "https://api.groq.com/openai/v1", Route::Protocol::openai, "Groq"},
};

// The match is exact and case-sensitive: "openai" is found, "OpenAI" is not. Null tells
// route_request to go on to recognising the vendor by name. The pointer leads into the constant
// table and stays valid for the whole run.
const KnownPrefix* find_prefix(std::string_view prefix) {
  for (const auto& p : kPrefixes)
    if (prefix == p.prefix) return &p;
  return nullptr;
}

[[noreturn]] void not_provided(const std::string& model, const std::string& why) {
  throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) +
                        "BadRequestError: LLM Provider NOT provided. " + why +
                        " Name the provider as a prefix of the model (for example openai/" + model +
                        ") or set an API base. You passed model=" + model);
}

// Trailing slashes go first, so the join never doubles one and the "/v1" test sees the real end.
// For Anthropic, both "host" and "host/v1/" end up as "host/v1/messages"; for OpenAI, "host/v1/"
// becomes "host/v1/chat/completions", and "/v1" is not added when the base lacks it.
std::string endpoint(std::string base, Route::Protocol protocol) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (protocol == Route::Protocol::anthropic) return base.ends_with("/v1") ? base + "/messages" : base + "/v1/messages";
  return base + "/chat/completions";
}

// A base given by the caller wins over the table's default. Only when both are empty, as for
// hosted_vllm without a base, does this throw. `model` is the name as the caller wrote it and
// serves the error text alone.
Route make_route(const KnownPrefix& known, std::string wire_model, const std::string& api_base,
                 const std::string& model) {
  Route r;
  r.protocol = known.protocol;
  r.provider = known.provider;
  r.wire_model = std::move(wire_model);
  const std::string base = api_base.empty() ? known.default_base : api_base;
  if (base.empty()) not_provided(model, std::string("The provider ") + known.prefix + " needs an API base.");
  r.url = endpoint(base, known.protocol);
  return r;
}

// These words are part of the error text by which callers classify failures, so renaming one
// changes how they react. A status without its own case, such as 418, becomes APIError.
const char* class_of_status(int status) {
  switch (status) {
    case 400: case 413: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 402: return "PaymentRequiredError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 408: return "Timeout";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    case 500: return "InternalServerError";
    case 502: return "BadGatewayError";
    case 503: case 529: return "ServiceUnavailableError";
    case 504: return "GatewayTimeoutError";
    default: return "APIError";
  }
}

// Flattens content to plain text: text parts are joined with nothing between them ("a" and "b"
// give "ab"), parts of other types are skipped, and null or absent content gives an empty string.
std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  return out;
}

// OpenAI user content (text or parts) as Anthropic content.
Json anthropic_user_content(const Json& content) {
  if (content.is_string()) return Json::array({Json{{"type", "text"}, {"text", content}}});
  Json blocks = Json::array();
  // Content that is neither text nor an array gives no blocks, and `append` in
  // build_anthropic_body then drops the message.
  if (!content.is_array()) return blocks;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const std::string type = part.value("type", "");
    if (type == "text") {
      blocks.push_back(Json{{"type", "text"}, {"text", part.value("text", "")}});
    } else if (type == "image_url") {
      std::string url = part.contains("image_url") && part["image_url"].is_object()
                            ? part["image_url"].value("url", "")
                            : part.value("image_url", "");
      // Splits a data URL at its first semicolon and comma. In "data:image/png;base64,AAAA" the
      // semicolon is at 14, so substr(5, 9) yields "image/png" and the data is "AAAA". A URL
      // without a semicolon before the comma adds no block.
      if (url.starts_with("data:")) {
        auto semi = url.find(';'), comma = url.find(',');
        if (semi != std::string::npos && comma != std::string::npos && semi < comma) {
          blocks.push_back(Json{{"type", "image"},
                                {"source",
                                 {{"type", "base64"},
                                  {"media_type", url.substr(5, semi - 5)},
                                  {"data", url.substr(comma + 1)}}}});
        }
      } else if (!url.empty()) {
        blocks.push_back(Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}});
      }
    }
  }
  return blocks;
}

// Converts an OpenAI conversation to Anthropic's layout: system messages are collected in a
// separate top-level field, tool calls become tool_use blocks of the assistant, and tool results
// become blocks of a user turn.
Json build_anthropic_body(const ChatRequest& req, const Route& route) {
  std::string system;
  Json messages = Json::array();
  // Joins neighbouring messages of one role into a single turn, so roles alternate in the result:
  // two user messages in a row become one turn holding the blocks of both. A message without
  // blocks leaves no empty turn behind.
  auto append = [&](const std::string& role, Json blocks) {
    if (blocks.empty()) return;
    if (!messages.empty() && messages.back()["role"] == role) {
      for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
    } else {
      messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
    }
  };
  for (const auto& m : req.messages) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "");
    const Json content = m.contains("content") ? m["content"] : Json();
    if (role == "system") {
      if (!system.empty()) system += "\n\n";
      system += message_text(content);
    } else if (role == "user") {
      append("user", anthropic_user_content(content));
    } else if (role == "assistant") {
      Json blocks = Json::array();
      // Text made only of whitespace becomes empty here and gets no block, so an assistant message
      // that merely calls tools carries just its tool_use blocks.
      std::string t = text::rstrip(message_text(content));
      if (!t.empty()) blocks.push_back(Json{{"type", "text"}, {"text", t}});
      if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
        for (const auto& call : m["tool_calls"]) {
          Json fn = call.value("function", Json::object());
          // Input stays an empty object unless the arguments are an object or text that parses to
          // one. Both "[1]" and broken JSON therefore give {}, since a tool_use block needs an
          // object as input.
          Json input = Json::object();
          if (fn.contains("arguments")) {
            if (fn["arguments"].is_string()) {
              auto parsed = json::try_parse(fn["arguments"].get<std::string>());
              if (parsed && parsed->is_object()) input = *parsed;
            } else if (fn["arguments"].is_object()) {
              input = fn["arguments"];
            }
          }
          blocks.push_back(Json{{"type", "tool_use"},
                                {"id", call.value("id", "")},
                                {"name", fn.value("name", "")},
                                {"input", input}});
        }
      }
      append("assistant", std::move(blocks));
    } else if (role == "tool") {
      Json block = {{"type", "tool_result"}, {"tool_use_id", m.value("tool_call_id", "")},
                    {"content", message_text(content)}};
      // Tool results lead the user turn they join.
      if (!messages.empty() && messages.back()["role"] == "user") {
        auto& blocks = messages.back()["content"];
        // Steps past the results already there, so they keep their order and any user text stays
        // behind them. Adding B to [result A, text] gives [result A, result B, text].
        auto pos = blocks.begin();
        while (pos != blocks.end() && (*pos).value("type", "") == "tool_result") ++pos;
        blocks.insert(pos, block);
      } else {
        // Reached when the last turn is the assistant's or there is none yet, so this opens a new
        // user turn that later results and user messages join.
        append("user", Json::array({block}));
      }
    }
  }
  Json body = {{"model", route.wire_model}, {"max_tokens", req.max_tokens}, {"messages", messages}};
  if (!system.empty()) body["system"] = system;
  body["temperature"] = req.temperature;
  if (req.tools && req.tools->is_array() && !req.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *req.tools) {
      Json fn = t.value("function", Json::object());
      tools.push_back(Json{{"name", fn.value("name", "")},
                           {"description", fn.value("description", "")},
                           {"input_schema", fn.value("parameters", Json{{"type", "object"}})}});
    }
    body["tools"] = tools;
    const std::string choice = req.tool_choice.value_or("auto");
    // Anthropic's word for OpenAI's "required" is "any"; other choices pass unchanged. The choice
    // is written only along with a non-empty tool list.
    body["tool_choice"] = Json{{"type", choice == "required" ? "any" : choice}};
  }
  // Merged last, so extra_body overrides what was set above. The merge is shallow: a key such as
  // "messages" replaces the whole value rather than adding to it.
  for (auto it = req.extra_body.begin(); it != req.extra_body.end(); ++it) body[it.key()] = it.value();
  return body;
}

}  // namespace

// Looks for the most specific words first: error.message, then the whole error object, then an
// error given as text, then a top-level message, detail or msg, and at last the full JSON.
// {"error":{"message":"x"}} gives "x", while {"error":{"code":5}} gives the dump of the inner
// object.
std::string service_message(const std::string& body, int status) {
  if (auto parsed = json::try_parse(body); parsed && parsed->is_object()) {
    const Json& v = *parsed;
    if (auto it = v.find("error"); it != v.end()) {
      if (it->is_object()) {
        if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
        return json::dumps(*it);
      }
      if (it->is_string()) return it->get<std::string>();
    }
    for (const char* key : {"message", "detail", "msg"})
      if (auto m = v.find(key); m != v.end() && m->is_string()) return m->get<std::string>();
    return json::dumps(v);
  }
  // Handles bodies that are not a JSON object, such as an HTML page or nothing at all. The result
  // is never empty: a blank body with status 502 reads "HTTP 502".
  std::string trimmed = text::strip(text::prefix(text::sanitize_utf8(body), 500));
  return trimmed.empty() ? "HTTP " + std::to_string(status) : trimmed;
}

// Cuts the name at its first slash only, so "openrouter/a/b" is sent to Openrouter as "a/b". With
// an unknown prefix nothing is cut: "foo/bar" goes through the steps below and is sent whole.
Route route_request(const std::string& model, const std::string& api_base) {
  if (auto slash = model.find('/'); slash != std::string::npos) {
    if (const KnownPrefix* known = find_prefix(std::string_view(model).substr(0, slash)))
      return make_route(*known, model.substr(slash + 1), api_base, model);
  }
  // No routing prefix: recognise the vendor by the name, else speak OpenAI's protocol to the given base.
  const std::string lowered = text::lower(model);
  // Comes before the registry lookup and the plain-base fallback, so a claude model without a
  // known prefix speaks Anthropic's protocol even when the caller gives a base of its own.
  if (lowered.find("claude") != std::string::npos) return make_route(*find_prefix("anthropic"), model, api_base, model);
  if (const ProviderSpec* row = find_by_model(model)) {
    // The row's name stands in when it has no route_prefix. If the table above knows neither,
    // control falls through to the OpenAI protocol, which then needs a base from the caller.
    const KnownPrefix* known = find_prefix(row->route_prefix.empty() ? row->name : row->route_prefix);
    if (known) return make_route(*known, model, api_base, model);
  }
  if (!api_base.empty()) return make_route(*find_prefix("openai"), model, api_base, model);
  not_provided(model, "The provider of this model is unknown.");
}

Json build_body(const ChatRequest& req, const Route& route) {
  if (route.protocol == Route::Protocol::anthropic) return build_anthropic_body(req, route);
  Json body = {{"model", route.wire_model},
               {"messages", req.messages},
               {"max_tokens", req.max_tokens},
               {"temperature", req.temperature}};
  // An absent or empty tool list leaves out both members, so a tool_choice set without tools is
  // not written here.
  if (req.tools && req.tools->is_array() && !req.tools->empty()) {
    body["tools"] = *req.tools;
    body["tool_choice"] = req.tool_choice.value_or("auto");
  }
  // Runs last so that extra_body can replace any member set above, key by key and without a deep
  // merge.
  for (auto it = req.extra_body.begin(); it != req.extra_body.end(); ++it) body[it.key()] = it.value();
  return body;
}

Json anthropic_to_openai(const Json& answer) {
  std::string content;
  // Tells an empty text block from no text block: the first gives content "", the second gives
  // null.
  bool has_text = false;
  Json tool_calls = Json::array();
  std::string reasoning;
  if (answer.contains("content") && answer["content"].is_array()) {
    for (const auto& block : answer["content"]) {
      const std::string type = block.value("type", "");
      if (type == "text") {
        content += block.value("text", "");
        has_text = true;
      } else if (type == "thinking") {
        reasoning += block.value("thinking", "");
      } else if (type == "tool_use") {
        json::DumpOptions compact;
        // The OpenAI shape carries arguments as JSON text, so the input object is dumped to a
        // string; with ensure_ascii off, non-ASCII characters stay as they are.
        compact.ensure_ascii = false;
        tool_calls.push_back(Json{{"id", block.value("id", "")},
                                  {"type", "function"},
                                  {"function",
                                   {{"name", block.value("name", "")},
                                    {"arguments", json::dumps(block.value("input", Json::object()), compact)}}}});
      }
    }
  }
  const std::string stop = answer.value("stop_reason", "end_turn");
  // Stop reasons without a counterpart here, such as "end_turn" or "stop_sequence", all become
  // "stop".
  std::string finish = stop == "max_tokens" ? "length" : stop == "tool_use" ? "tool_calls" : "stop";
  Json message = {{"role", "assistant"}, {"content", has_text ? Json(content) : Json()}};
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  Json out = {{"id", answer.value("id", "")},
              {"object", "chat.completion"},
              {"model", answer.value("model", "")},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}};
  if (answer.contains("usage") && answer["usage"].is_object()) {
    const auto& u = answer["usage"];
    // A count that is missing, or for which to_int gives no value, is taken as 0.
    auto tokens = [&u](const char* key) -> int64_t {
      return u.contains(key) ? json::to_int(u[key], 0, int64_t{1} << 50).value_or(0) : 0;
    };
    // Anthropic reports cached prompt tokens apart from input_tokens, so the three are summed to
    // get the whole prompt: 10 fresh, 200 written to the cache and 3000 read from it give
    // prompt_tokens 3210.
    int64_t in = tokens("input_tokens") + tokens("cache_creation_input_tokens") + tokens("cache_read_input_tokens");
    int64_t outn = tokens("output_tokens");
    out["usage"] = Json{{"prompt_tokens", in}, {"completion_tokens", outn}, {"total_tokens", in + outn}};
  }
  return out;
}

namespace {

// Endpoints that refused a streamed request: asked unstreamed for the rest of the process. A few
// per user at most; the bound only guards against a program that makes up endpoints.
struct StreamingRefusals {
  // Guards `urls`; each function that touches the set takes this lock first.
  std::mutex mutex;
  std::set<std::string> urls;
};
// The function-local static is built on first use, and the language makes that first use
// thread-safe.
StreamingRefusals& streaming_refusals() {
  static StreamingRefusals refusals;
  return refusals;
}
constexpr size_t kMaxRefusals = 256;

void remember_refusal(const std::string& url) {
  auto& r = streaming_refusals();
  std::lock_guard lock(r.mutex);
  // The set is sorted, so this drops the alphabetically first URL, not the oldest. A dropped
  // endpoint is merely asked to stream again, and its next refusal puts it back.
  if (r.urls.size() >= kMaxRefusals) r.urls.erase(r.urls.begin());
  r.urls.insert(url);
}

// A service that does not stream says so with a client-error status whose text names the
// parameter ("stream", "stream_options", "streaming is not supported").
bool refuses_stream(int status, const std::string& message) {
  // Both tests are needed: a 429 that mentions a stream is a rate limit, and a 400 about the
  // temperature has nothing to do with streaming. A 400 saying "stream_options is not supported"
  // passes both.
  static constexpr int kStatuses[] = {400, 405, 406, 415, 422, 501};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses)) return false;
  return text::lower(message).find("stream") != std::string::npos;
}

// The first answer of a streamed request was a refusal of streaming.
struct StreamRefused : ChatClientError {
  using ChatClientError::ChatClientError;
};

// Text reaches the caller at most this often (the first piece at once): forty updates a second
// read as smooth, and every hand-over costs the loop, and each window that shows the text a frame
// and a wake-up.
constexpr auto kTextInterval = std::chrono::milliseconds(25);
// How early a piece may go out. After a delivery at 0 ms the next is due at 25: a drain at 22 ms
// delivers at once, one at 20 ms waits for the timer.
constexpr auto kTextSlack = std::chrono::milliseconds(3);
// How often an answer whose text nobody watches is read while it is written: its end comes this
// much later at most, and each read costs the loop and the kernel a wake-up.
constexpr auto kQuietReadInterval = std::chrono::milliseconds(50);

// What the request's loop makes of a streamed answer as it arrives (the HTTP client hands the body
// to its sink on the calling loop). Until the body's first bytes show server-sent events, the answer
// may still be a plain body (many OpenAI-compatible servers ignore "stream"), which is then kept
// whole as an unstreamed answer would be. Text of the answer is handed on through a posted step;
// while one hand-over waits (for the loop, or for its turn, one per kTextInterval), later text joins
// it, so there is at most one pending hand-over per request however fast the service writes.
class StreamReader : public std::enable_shared_from_this<StreamReader> {
 public:
  StreamReader(Route::Protocol protocol, std::string where, int64_t bound, LoopLink link,
               std::function<void(std::string_view)> on_text)
      : bound_(bound),
        stream_(protocol, std::move(where)),
        link_(std::move(link)),
        timer_(std::make_unique<asio::steady_timer>(link_.executor())),
        on_text_(std::move(on_text)) {}

  // Throws to end the transfer (too large, an error inside the stream).
  bool feed(std::string_view bytes) {
    received_ += static_cast<int64_t>(bytes.size());
    // Counts the raw bytes of the body, event framing included, and not just the answer's text. A
    // bound of 0 or less means no limit.
    if (bound_ > 0 && received_ > bound_) {
      head_.clear();
      throw net::HttpError(net::HttpErrorKind::too_large,
                           "HTTP too_large error: response body exceeds " + std::to_string(bound_) + " bytes");
    }
    // Gathers the text of every event the parser reports for this chunk, so one chunk makes at
    // most one hand-over.
    std::string text;
    auto on_event = [&](const SseParser::Event& e) { stream_.on_event(e, text); };
    if (mode_ == Mode::events) {
      parser_.feed(bytes, on_event);
    } else {
      head_.append(bytes);
      if (mode_ == Mode::undecided) decide();
      // Undecided and plain bodies both go on collecting in head_, and nothing of them is handed
      // on as text.
      if (mode_ != Mode::events) return true;
      // The parser has seen nothing so far, so it gets all the bytes held back, not just this
      // chunk. Later chunks go straight to it.
      std::string seen = std::move(head_);
      head_.clear();
      parser_.feed(seen, on_event);
    }
    if (!text.empty()) hand_over(std::move(text));
    return true;
  }

  // Meaningful once the transfer has ended. A body that is still undecided then, an empty one for
  // instance, counts as not streamed, and take_body returns whatever came.
  bool streamed() const { return mode_ == Mode::events; }
  const ChatStream& stream() const { return stream_; }
  std::string take_body() { return std::move(head_); }

  // Once the transfer has ended: the text still on its way, then nothing more.
  void close(bool deliver) {
    std::string rest;
    std::function<void(std::string_view)> fn;
    if (timer_) {
      timer_->cancel();
      timer_.reset();
    }
    // A drain that was already posted, or whose timer had already fired, can still run after this.
    // It finds timer_ null and closed_ set, and returns without calling on_text_.
    closed_ = true;
    rest = std::move(pending_);
    pending_.clear();
    // Moving the function and the text out makes a second close harmless: after close(true), the
    // close(false) of ReaderClose finds nothing left to hand over.
    fn = std::move(on_text_);
    on_text_ = nullptr;
    if (deliver && fn && !rest.empty()) fn(rest);
  }

 private:
  // Leaves `undecided` at most once and never changes after that.
  enum class Mode { undecided, plain, events };

  // Decides from the first bytes that are not blank. "data: {" means events and "{" means plain,
  // while "da" could still become "data:" and waits for the next chunk.
  void decide() {
    static constexpr std::string_view kFields[] = {"data:", "event:", "id:", "retry:", ":"};
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    // Fewer than three bytes that match the start of a byte order mark settle nothing yet; testing
    // them against the fields would wrongly make the body plain.
    if (head_.size() < kBom.size() && kBom.starts_with(head_)) return;
    if (head_.starts_with(kBom)) head_.erase(0, kBom.size());
    const size_t at = head_.find_first_not_of(" \t\r\n");
    if (at == std::string::npos) return;
    const std::string_view rest = std::string_view(head_).substr(at);
    bool could_be = false;
    for (auto field : kFields) {
      if (rest.starts_with(field)) {
        // Drops the leading blanks so that the parser starts exactly at the first field.
        head_.erase(0, at);
        mode_ = Mode::events;
        return;
      }
      // Here the test is reversed: it asks whether what has arrived is the beginning of a field
      // name, which keeps the question open when a chunk ends inside the name.
      could_be = could_be || field.starts_with(rest);
    }
    if (!could_be) mode_ = Mode::plain;
  }

  void hand_over(std::string text) {
    if (closed_ || !on_text_) return;
    pending_ += text;
    // posted_ stays set from the post until the drain delivers, the wait on the timer included, so
    // text arriving meanwhile only grows pending_.
    if (posted_) return;
    posted_ = true;
    // The step holds a shared pointer, so the reader outlives it even if the request ends first.
    // This is why a reader must be created through make_shared.
    link_.post([self = shared_from_this()] { self->drain(); });
  }

  void drain() {
    const auto now = Clock::now();
    // (Reads of the answer are paced to the same interval: text that comes a little early goes
    // with them rather than costing a wake-up of its own.)
    if (now + kTextSlack < next_delivery_ && timer_) {
      // Too soon after the last piece: the text waits (and gathers) until its turn.
      timer_->expires_at(next_delivery_);
      // Cancelling the timer in close completes this wait with an error, and the drain is skipped.
      timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->drain();
      });
      return;
    }
    // Cleared before the delivery, so text that arrives from here on posts a new drain instead of
    // waiting for one that has already run.
    posted_ = false;
    if (closed_) return;
    std::string text = std::move(pending_);
    pending_.clear();
    next_delivery_ = now + kTextInterval;
    if (!text.empty() && on_text_) on_text_(text);
  }

  const int64_t bound_;
  int64_t received_ = 0;
  Mode mode_ = Mode::undecided;
  std::string head_;  // the bytes before the kind of body is known; the whole of a plain body
  SseParser parser_;
  ChatStream stream_;

  // Must stay declared before timer_, whose construction takes its executor from here: members are
  // initialised in the order of declaration.
  LoopLink link_;
  std::unique_ptr<asio::steady_timer> timer_;
  // The earliest possible time, so the first piece never has to wait.
  Clock::time_point next_delivery_ = Clock::time_point::min();
  std::string pending_;
  bool posted_ = false;
  bool closed_ = false;
  std::function<void(std::string_view)> on_text_;
};

// Ends a reader however the request ended, so no text is handed out afterwards.
struct ReaderClose {
  std::shared_ptr<StreamReader> reader;
  ~ReaderClose() {
    // The reader is null for an unstreamed exchange.
    if (reader) reader->close(false);
  }
};

// The body text as sent, with the stream members when streamed.
std::string body_text(const ChatRequest& request, const Route& route, bool stream) {
  Json body = build_body(request, route);
  if (stream) {
    // Set after build_body has merged extra_body, so these members win over the same keys there.
    // OpenAI's protocol reports token usage in a stream only when asked through include_usage;
    // Anthropic's events carry it anyway.
    body["stream"] = true;
    if (route.protocol == Route::Protocol::openai) body["stream_options"] = Json{{"include_usage", true}};
  }
  json::DumpOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  return json::dumps(body, compact);
}

// One HTTP exchange, streamed or not. The body is written on a worker thread (a long conversation's
// takes the loop milliseconds) from the shared request, which is never copied.
awaitable<Json> exchange(std::shared_ptr<const ChatRequest> shared, const Route& route, bool stream) {
  // The pointer is held by value in the coroutine's frame, which keeps this reference valid across
  // each suspension. `route` is a plain reference to a local of `complete`, which lives on because
  // `complete` awaits this call.
  const ChatRequest& request = *shared;
  const std::string where = route.provider + "Exception - ";
  net::HttpRequest http;
  http.method = "POST";
  http.url = route.url;
  http.timeout = request.timeout;
  // Makes an HTTP error status arrive as an HttpError with status and body, which the catch below
  // relies on to get at the service's message.
  http.fail_on_http_error = true;
  http.max_body_bytes = request.max_body_bytes;
  http.headers.emplace_back("Content-Type", "application/json");
  if (route.protocol == Route::Protocol::anthropic) {
    http.headers.emplace_back("x-api-key", request.api_key);
    http.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    http.headers.emplace_back("Authorization", "Bearer " + request.api_key);
  }
  for (const auto& h : request.extra_headers) http.headers.push_back(h);
  // Captures its own copies of the pointer and the route, so the worker thread uses nothing from
  // this coroutine's frame.
  auto write = [shared, route, stream]() { return body_text(*shared, route, stream); };
  http.body = co_await worker_pool().run(std::move(write));

  ReaderClose guard;
  if (stream) {
    // Takes the loop that awaits this exchange, so that text is posted to that same loop.
    const Executor ex = co_await asio::this_coro::executor;
    guard.reader = std::make_shared<StreamReader>(route.protocol, where, request.max_body_bytes, LoopLink(ex),
                                                  request.on_text);
    // The sink shares ownership of the reader, which therefore lives as long as the HTTP client
    // may still call it.
    http.sink = [reader = guard.reader](std::string_view bytes) { return reader->feed(bytes); };
    http.read_interval = request.on_text ? kTextInterval : kQuietReadInterval;
  }

  // The catch only records the failure. Afterwards `response` is set on success, `status` and
  // `error_body` after an HTTP error, and `failure` after a timeout or another transport error.
  std::optional<net::HttpResponse> response;
  std::string failure;
  int status = 0;
  std::string error_body;
  try {
    response = co_await net::HttpClient::instance().request(std::move(http));
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpErrorKind::http_status) {
      status = e.status();
      error_body = e.body();
    } else if (e.kind() == net::HttpErrorKind::timeout) {
      char secs[32];
      // Milliseconds to seconds with one decimal: the default timeout of 120000 ms reads "120.0".
      std::snprintf(secs, sizeof secs, "%.1f", request.timeout.count() / 1000.0);
      failure = std::string(CHAT_CLIENT_PREFIX) + "Timeout: " + where + "Read timed out. (timeout=" + secs + ")";
    } else {
      failure = std::string(CHAT_CLIENT_PREFIX) + "APIConnectionError: " + where + "Connection error: " + e.what();
    }
  }
  if (status >= 400) {
    const std::string message = service_message(error_body, status);
    const std::string text = std::string(CHAT_CLIENT_PREFIX) + class_of_status(status) +
                             ": status_code: " + std::to_string(status) + ", " + where + message;
    // Thrown only for a streamed request, so the unstreamed repeat in `complete` cannot be taken
    // for another refusal and ends in an ordinary ChatClientError.
    if (stream && refuses_stream(status, message)) throw StreamRefused(text);
    throw ChatClientError(text);
  }
  if (!response) throw ChatClientError(failure);

  std::string raw;
  if (guard.reader) {
    // Must come before the answer is returned: it hands over the text still pending, so the caller
    // has all of it by then. When the transfer failed, this is not reached and the guard discards
    // that text instead.
    guard.reader->close(true);
    if (guard.reader->streamed()) {
      const ChatStream& s = guard.reader->stream();
      // A connection that closes early would otherwise pass for a complete but shorter answer.
      // Some text may already have reached on_text by the time this throws.
      if (!s.finished()) {
        throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIConnectionError: " + where +
                              "Connection error: the event stream ended before the answer was complete");
      }
      co_return s.answer();
    }
    // The service ignored "stream" and sent a plain body, which is parsed below just like an
    // unstreamed one.
    raw = guard.reader->take_body();
  } else {
    raw = std::move(response->body);
  }
  auto parsed = json::try_parse(raw);
  if (!parsed || !parsed->is_object()) {
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where + "Invalid response body: " +
                          text::prefix(text::sanitize_utf8(raw), 200));
  }
  if (route.protocol == Route::Protocol::anthropic) co_return anthropic_to_openai(*parsed);
  // Some gateways report failures inside a 200 answer.
  if (!parsed->contains("choices") && parsed->contains("error")) {
    // The text carries no status_code, because the HTTP status itself reported success.
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where + service_message(raw, 200));
  }
  co_return std::move(*parsed);
}

}  // namespace

bool refuses_streaming(const std::string& url) {
  auto& r = streaming_refusals();
  std::lock_guard lock(r.mutex);
  return r.urls.contains(url);
}

void forget_streaming_refusals() {
  auto& r = streaming_refusals();
  std::lock_guard lock(r.mutex);
  r.urls.clear();
}

// Gives the unstreamed form, without the members body_text adds for a stream.
std::string request_body(const ChatRequest& request, const Route& route) { return body_text(request, route, false); }

// Moves the request into shared ownership, so the conversation is not copied on its way to the
// worker thread.
awaitable<Json> complete(ChatRequest request) {
  Json answer = co_await complete(std::make_shared<const ChatRequest>(std::move(request)));
  co_return answer;
}

awaitable<Json> complete(std::shared_ptr<const ChatRequest> shared) {
  const Route route = route_request(shared->model, shared->api_base);
  if (!shared->stream || refuses_streaming(route.url)) co_return co_await exchange(shared, route, false);
  try {
    co_return co_await exchange(shared, route, true);
  } catch (const StreamRefused& e) {
    log::info("[LLM] {} refused a streamed request ({}); asking again without streaming", route.url,
              text::prefix(e.what(), 200));
  }
  // Stands outside the handler because C++ does not allow co_await inside a catch block.
  Json answer = co_await exchange(shared, route, false);
  // Recorded only once the unstreamed request has succeeded. If it throws, the endpoint is not
  // marked, since the error may have mentioned streaming for another reason. The key is the full
  // URL, so the mark holds for each model served there.
  remember_refusal(route.url);
  log::info("[LLM] {} answers only unstreamed requests; its requests go unstreamed from now on", route.url);
  co_return answer;
}

}  // namespace tavrel::providers
