#include "tavrel/channels/feishu/feishu_channel.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tavrel/channels/feishu/card.hpp"
#include "tavrel/channels/long_connection.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/backoff.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/net/websocket_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::feishu {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(15);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr int64_t kMaxApiBody = int64_t{1} << 20;
// A frame larger than this ends the connection (the WebSocket refuses it before it is buffered).
constexpr std::size_t kMaxFrameBytes = std::size_t{4} << 20;
// Events being answered at once; a platform that pushes faster than we answer loses the excess.
constexpr std::size_t kMaxInFlight = 32;
// The token is renewed this long before it runs out (or at half its life, when that is shorter).
constexpr auto kTokenMargin = std::chrono::seconds(180);
// Result codes of the endpoint request that mean "try again later".
constexpr int64_t kSystemBusy = 1;
constexpr int64_t kInternalError = 1000040343;

LongConnectionTimings feishu_timings() {
  LongConnectionTimings t;
  t.connect_timeout = std::chrono::seconds(15);
  t.idle_timeout = std::chrono::milliseconds(0);  // the platform's own pings keep it alive
  t.max_frame_bytes = kMaxFrameBytes;
  return t;
}

// An answer with one of these codes makes _api_post_once drop the cached token and _api_post
// repeat the call once.
bool is_invalid_token_code(int64_t code) { return code == 99991663 || code == 99991664 || code == 99991671; }

using json::member;
using json::member_text;

// An object member that must be there and be an object.
const Json& object_member(const Json& obj, const char* name) {
  const Json& v = member(obj, name);
  if (!v.is_object()) throw std::invalid_argument(std::string("event has no '") + name + "' object");
  return v;
}

// An answer without a usable code counts as -1, so it can't pass for success, which is 0.
int64_t code_of(const Json& answer) { return json::to_int(member(answer, "code")).value_or(-1); }

std::string msg_of(const Json& answer) { return member_text(answer, "msg"); }

// The decimal `service_id` of the connection URL's query; 0 when absent or not a number.
int32_t service_id_of(const std::string& url) {
  const auto q = url.find('?');
  if (q == std::string::npos) return 0;
  for (const std::string& pair : text::split(url.substr(q + 1), "&")) {
    if (pair.rfind("service_id=", 0) != 0) continue;
    try {
      size_t used = 0;
      const long long v = std::stoll(pair.substr(11), &used);
      // 11 is the length of `service_id=`. Comparing `used` with the rest rejects trailing
      // characters: `service_id=12x` gives 0, not 12.
      if (used == pair.size() - 11 && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    } catch (const std::exception&) {
    }
    return 0;
  }
  return 0;
}

// Sets the same time and size limits for the endpoint, token and API requests.
net::HttpRequest json_post(std::string url, const Json& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  req.body = json::dumps(body);
  req.timeout = kHttpTimeout;
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = kMaxApiBody;
  return req;
}

Json answer_object(const net::HttpResponse& resp) {
  Json data = json::parse(text::sanitize_utf8(resp.body));
  if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
  return data;
}

}  // namespace

// Has three results: a message, nullopt for other event types, and an exception for a malformed
// event. _on_event answers the last two with different codes. The event, the message and its id
// are required; the other fields become empty when absent.
std::optional<ReceivedMessage> parse_message_event(std::string_view payload) {
  const Json data = json::parse(text::sanitize_utf8(payload));
  if (!data.is_object()) throw std::invalid_argument("event is not a JSON object");
  const Json& header = member(data, "header");
  std::string type = member_text(header, "event_type");
  // Events without a type in the header are looked up by the type inside the event itself.
  if (type.empty()) type = member_text(member(data, "event"), "type");
  if (type != "im.message.receive_v1") return std::nullopt;
  const Json& event = object_member(data, "event");
  const Json& message = object_member(event, "message");
  const Json& sender = member(event, "sender");
  ReceivedMessage m;
  m.message_id = member_text(message, "message_id");
  if (m.message_id.empty()) throw std::invalid_argument("message without message_id");
  m.chat_id = member_text(message, "chat_id");
  m.chat_type = member_text(message, "chat_type");
  m.message_type = member_text(message, "message_type");
  m.content = member_text(message, "content");
  m.sender_type = member_text(sender, "sender_type");
  m.open_id = member_text(member(sender, "sender_id"), "open_id");
  return m;
}

std::optional<CardAnswer> parse_card_answer(std::string_view payload) {
  const std::optional<Json> data = json::try_parse(text::sanitize_utf8(payload));
  if (!data || !data->is_object()) return std::nullopt;
  // The event form carries the click under "event"; the callback form at the top.
  const Json& event = member(*data, "event").is_object() ? member(*data, "event") : *data;
  const Json& value = member(member(event, "action"), "value");
  const std::string request_id = member_text(value, "tavrel_permission");
  const std::string choice = member_text(value, "choice");
  if (request_id.empty() || choice.size() != 1 || choice[0] < '1' || choice[0] > '3') return std::nullopt;
  CardAnswer answer;
  answer.open_id = member_text(member(event, "operator"), "open_id");
  if (answer.open_id.empty()) answer.open_id = member_text(event, "open_id");
  answer.request_id = request_id;
  answer.choice = choice[0] - '0';
  return answer;
}

// The content of a text message is itself JSON with a `text` member. Content that doesn't parse is
// passed on as it is, and another type becomes a marker such as `[image]`. Valid JSON without
// `text` gives an empty string, on which _process_message stops.
std::string message_text(const ReceivedMessage& m) {
  if (m.message_type == "text") {
    auto parsed = json::try_parse(m.content);
    if (!parsed) return m.content;
    return member_text(*parsed, "text");
  }
  return "[" + m.message_type + "]";
}

FeishuChannel::FeishuChannel(FeishuConfig config, bus::MessageBus& bus)
    : BaseChannel("feishu", config.allow_from, bus),
      FramedConnection("Feishu", feishu_timings()),
      app_id_(config.app_id),
      app_secret_(config.app_secret),
      base_url_(text::rstrip(config::settings().feishu_base_url, "/")),
      bad_frame_log_(std::chrono::seconds(10), 3) {}

FeishuChannel::~FeishuChannel() = default;

awaitable<void> FeishuChannel::start() {
  if (app_id_.empty() || app_secret_.empty()) {
    log::error("Feishu appId and appSecret not configured");
    co_return;
  }
  running_ = true;
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "feishu channel");
  tasks_->spawn(run_connection(), "feishu connection");
  tasks_->spawn(_ping_loop(), "feishu pings");
  log::info("Feishu bot started with WebSocket long connection");
  log::info("No public IP required - using WebSocket to receive events");
}

awaitable<void> FeishuChannel::stop() {
  running_ = false;
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  log::info("Feishu bot stopped");
}

bool FeishuChannel::_remember(const std::string& message_id) { return seen_.insert(message_id); }

// ---- the long connection ----

std::optional<Frame> Pbbp2Codec::decode(const net::WebSocketMessage& message) const {
  if (!message.binary) return std::nullopt;
  try {
    FrameLimits limits;
    limits.max_frame_bytes = kMaxFrameBytes;
    return decode_frame(message.data, limits);
  } catch (const FrameError& e) {
    throw BadFrame(e.what());
  }
}

awaitable<std::string> FeishuChannel::open_address() {
  // Each attempt asks for a fresh address: the old one may point at a node that went away.
  Json body = Json::object();
  body["AppID"] = app_id_;
  body["AppSecret"] = app_secret_;
  net::HttpRequest req = json_post(base_url_ + "/callback/ws/endpoint", body);
  req.headers.emplace_back("locale", "zh");
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  if (resp.status != 200) throw std::runtime_error("endpoint request: system busy (HTTP " + std::to_string(resp.status) + ")");
  const Json answer = answer_object(resp);
  const int64_t code = code_of(answer);
  if (code == kSystemBusy || code == kInternalError)
    throw std::runtime_error("endpoint request: system busy (code=" + std::to_string(code) + ", msg=" + msg_of(answer) + ")");
  if (code != 0)
    throw std::runtime_error("endpoint request refused, check appId and appSecret: code=" + std::to_string(code) +
                             ", msg=" + msg_of(answer));
  const Json& data = member(answer, "data");
  const std::string url = member_text(data, "URL");
  if (url.rfind("wss://", 0) != 0 && url.rfind("ws://", 0) != 0)
    throw std::runtime_error("endpoint answer holds no WebSocket address");
  if (auto ping = json::to_int(member(member(data, "ClientConfig"), "PingInterval"), 1, 3600))
    ping_interval_ = std::chrono::seconds(*ping);
  service_id_ = service_id_of(url);
  co_return url;
}

awaitable<void> FeishuChannel::on_open() {
  // The platform answers every ping: silence for three intervals means the connection is dead.
  set_read_limit(ping_interval_ * 3);
  _send_ping();
  co_return;
}

bool FeishuChannel::on_lost(int) { return running_; }

void FeishuChannel::log_connected() { log::info("Feishu long connection established"); }

void FeishuChannel::log_failure(const ConnectionFailure& f) {
  log::error("Feishu WebSocket error: {}{} (reconnecting in {} ms)", f.text, f.note, f.wait.count());
}

void FeishuChannel::on_bad_frame(const std::string& why) {
  if (auto held = bad_frame_log_.admit())
    log::warning("Feishu: malformed frame skipped: {}{}", why, net::LogLimiter::note(*held));
}

awaitable<void> FeishuChannel::_ping_loop() {
  while (running_) {
    co_await sleep_for(std::chrono::seconds(1));
    // Parts of a split message that never completed go even when no further frame arrives.
    if (const std::size_t dropped = split_.expire(Clock::now()))
      log::warning("Feishu: {} incomplete split message(s) dropped after the time limit", dropped);
    if (connected() && Clock::now() - last_ping_ >= ping_interval_) _send_ping();
  }
}

void FeishuChannel::_send_ping() {
  if (!connected()) return;
  Frame ping;
  ping.service = service_id_;
  ping.method = FRAME_CONTROL;
  ping.headers.push_back({"type", "ping"});
  last_ping_ = Clock::now();
  send_frame(ping);
}

awaitable<FrameOutcome> FeishuChannel::on_frame(Frame frame) {
  proved();  // the platform answers on this connection
  const std::string type = frame.header("type").value_or("");
  if (frame.method == FRAME_CONTROL) {
    _on_control(frame);
    co_return FrameOutcome::keep;
  }
  if (frame.method != FRAME_DATA || (type != "event" && type != "card")) co_return FrameOutcome::keep;
  const auto started = Clock::now();
  std::string payload;
  const std::string message_id = frame.header("message_id").value_or("");
  const auto sum = json::to_int(json::try_parse(frame.header("sum").value_or("1")).value_or(Json()), 1, 1 << 20);
  const auto seq = json::to_int(json::try_parse(frame.header("seq").value_or("0")).value_or(Json()), 0, 1 << 20);
  if (!sum || !seq) {
    if (auto held = bad_frame_log_.admit())
      log::warning("Feishu: data frame with bad sum/seq headers skipped{}", net::LogLimiter::note(*held));
    co_return FrameOutcome::keep;
  }
  SplitMessages::Result part = split_.add(message_id, static_cast<std::size_t>(*sum), static_cast<std::size_t>(*seq),
                                          frame.payload.value_or(""), Clock::now());
  if (part.outcome == SplitMessages::Outcome::waiting) co_return FrameOutcome::keep;
  if (part.outcome == SplitMessages::Outcome::refused) {
    log::warning("Feishu: split message {} dropped: {}", message_id, part.payload);
    co_return FrameOutcome::keep;
  }
  const int code = _on_event(part.payload);
  Frame ack = std::move(frame);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  ack.headers.push_back({"biz_rt", std::to_string(elapsed)});
  ack.payload = "{\"code\":" + std::to_string(code) + "}";
  send_frame(ack);
  co_return FrameOutcome::keep;
}

void FeishuChannel::_on_control(const Frame& frame) {
  if (frame.header("type").value_or("") != "pong" || !frame.payload || frame.payload->empty()) return;
  auto config = json::try_parse(text::sanitize_utf8(*frame.payload));
  if (!config) return;
  if (auto ping = json::to_int(member(*config, "PingInterval"), 1, 3600)) {
    ping_interval_ = std::chrono::seconds(*ping);
    set_read_limit(ping_interval_ * 3);
  }
}

int FeishuChannel::_on_event(const std::string& payload) {
  if (std::optional<CardAnswer> click = parse_card_answer(payload)) {
    if (!_answer_permission(click->request_id, click->open_id, "", static_cast<PermissionChoice>(click->choice)))
      log::info("Feishu: answer to permission request {} ignored (closed, or not the asker's)", click->request_id);
    return 200;
  }
  std::optional<ReceivedMessage> m;
  try {
    m = parse_message_event(payload);
  } catch (const std::exception& e) {
    log::error("Error processing Feishu message: {}", e.what());
    return 500;
  }
  if (!m) return 200;
  if (!_remember(m->message_id)) {
    log::debug("Feishu: message {} already processed", m->message_id);
    return 200;
  }
  if (m->sender_type == "bot") return 200;
  if (in_flight_ >= kMaxInFlight) {
    log::warning("Feishu: too many messages in progress, message {} dropped", m->message_id);
    return 500;
  }
  if (!tasks_ || !tasks_->spawn(_process_message(std::move(*m)), "feishu message")) return 500;
  ++in_flight_;
  return 200;
}

awaitable<void> FeishuChannel::_process_message(ReceivedMessage m) {
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{in_flight_};
  std::string failure;
  try {
    const std::string sender_id = m.open_id.empty() ? std::string("unknown") : m.open_id;
    // The thumbs-up tells the sender the message was read: a sender the allow list refuses gets none.
    if (!is_allowed(sender_id)) {
      log::warning("Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant access.",
                   sender_id, name_);
      co_return;
    }
    co_await _add_reaction(m.message_id);
    const std::string content = message_text(m);
    if (content.empty()) co_return;
    const std::string reply_to = m.chat_type == "group" ? m.chat_id : m.open_id;
    // The answer to a permission question the turn waits on is not a message for the agent.
    if (_take_permission_answer(sender_id, reply_to, content)) co_return;
    Json metadata = Json::object();
    metadata["message_id"] = m.message_id;
    metadata["chat_type"] = m.chat_type;
    metadata["msg_type"] = m.message_type;
    // Without the desktop's login token every message would be answered with the login prompt.
    const std::optional<std::string> auth = providers::get_auth_token();
    metadata["auth_token"] = auth ? Json(*auth) : Json(nullptr);
    std::vector<std::string> no_media;
    co_await _handle_message(sender_id, reply_to, content, std::move(no_media), std::move(metadata));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error processing Feishu message: {}", failure);
}

awaitable<void> FeishuChannel::_add_reaction(std::string message_id) {
  std::string failure;
  try {
    Json emoji = Json::object();
    emoji["emoji_type"] = "THUMBSUP";
    Json body = Json::object();
    body["reaction_type"] = std::move(emoji);
    // The id becomes a path segment, so characters such as `/` must be encoded.
    const Json answer = co_await _api_post("/open-apis/im/v1/messages/" + text::percent_encode(message_id) + "/reactions",
                                           std::move(body), nullptr);
    if (code_of(answer) != 0)
      log::warning("Failed to add reaction: code={}, msg={}", code_of(answer), msg_of(answer));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::warning("Error adding reaction: {}", failure);
}

// ---- the open API ----

awaitable<std::string> FeishuChannel::_tenant_token() {
  // The cached token serves until its refresh time, which lies before its real end, so a request
  // under way doesn't run into the expiry.
  if (token_ && Clock::now() < token_refresh_at_) co_return *token_;
  Json body = Json::object();
  body["app_id"] = app_id_;
  body["app_secret"] = app_secret_;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(
      json_post(base_url_ + "/open-apis/auth/v3/tenant_access_token/internal", body));
  if (resp.status != 200) throw std::runtime_error("tenant token request: HTTP " + std::to_string(resp.status));
  const Json answer = answer_object(resp);
  const std::string token = member_text(answer, "tenant_access_token");
  if (code_of(answer) != 0 || token.empty())
    throw std::runtime_error("tenant token refused: code=" + std::to_string(code_of(answer)) + ", msg=" + msg_of(answer));
  const auto life = std::chrono::seconds(json::to_int(member(answer, "expire"), 1, 86400 * 30).value_or(7200));
  // A life of 7200 s gives a margin of 180 s and a refresh after 7020 s; a life of 100 s gives a
  // margin of 50 s, where a fixed 180 s would put the refresh in the past.
  const auto margin = std::min<std::chrono::seconds>(kTokenMargin, life / 2);
  token_ = token;
  token_refresh_at_ = Clock::now() + life - margin;
  log::debug("Feishu tenant access token obtained, valid for {} s", life.count());
  co_return token;
}

awaitable<Json> FeishuChannel::_api_post_once(const std::string& path, const Json& body, std::string* log_id) {
  const std::string token = co_await _tenant_token();
  net::HttpRequest req = json_post(base_url_ + path, body);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  if (log_id) *log_id = resp.header("X-Tt-Logid").value_or(resp.header("X-Request-Id").value_or(""));
  Json answer;
  try {
    answer = answer_object(resp);
  } catch (const std::exception&) {
    // The answer wasn't a JSON object, for instance a proxy's error page, so the status and the
    // start of the body are reported instead.
    throw std::runtime_error("HTTP " + std::to_string(resp.status) + ": " + text::prefix(text::sanitize_utf8(resp.body), 200));
  }
  // Another task may have fetched a new token during the request. The comparison drops the cached
  // token just when it is the one that was refused.
  if (is_invalid_token_code(code_of(answer)) && token_ == token) token_.reset();
  co_return answer;
}

awaitable<Json> FeishuChannel::_api_post(std::string path, Json body, std::string* log_id) {
  Json answer = co_await _api_post_once(path, body, log_id);
  // The first call has dropped the refused token, so this one fetches or finds a newer one. There
  // is a single repeat; a second refusal goes back to the caller.
  if (is_invalid_token_code(code_of(answer))) answer = co_await _api_post_once(path, body, log_id);
  co_return answer;
}

bus::OutboundMessage FeishuChannel::_permission_message(const agent::permissions::ChatQuestion& question) {
  bus::OutboundMessage msg;
  msg.channel = name_;
  msg.chat_id = question.chat_id;
  msg.content = permission_question_text(question, true);
  Json buttons = Json::array();
  const char* kinds[] = {"primary", "default", "danger"};
  for (PermissionChoice choice : {PermissionChoice::once, PermissionChoice::always, PermissionChoice::deny}) {
    const int n = static_cast<int>(choice);
    Json button = Json::object();
    button["tag"] = "button";
    button["text"] = Json{{"tag", "plain_text"}, {"content", permission_choice_label(question.chat_id, choice)}};
    button["type"] = kinds[n - 1];
    button["value"] = Json{{"tavrel_permission", question.request_id}, {"choice", std::to_string(n)}};
    buttons.push_back(std::move(button));
  }
  Json data = Json::object();
  data["request_id"] = question.request_id;
  data["actions"] = std::move(buttons);
  msg.metadata = Json::object();
  msg.metadata["type"] = "permission_request";
  msg.metadata["event_data"] = std::move(data);
  return msg;
}

awaitable<void> FeishuChannel::send(const bus::OutboundMessage& msg) {
  if (!running_) {
    log::warning("Feishu client not initialized");
    co_return;
  }
  const std::string event_type = msg.metadata.is_object() ? member_text(msg.metadata, "type") : std::string();
  // Events of the desktop application have nothing to show here.
  if (!event_type.empty() && event_type != "permission_request") co_return;
  std::string failure;
  try {
    const std::string id_type = msg.chat_id.rfind("oc_", 0) == 0 ? "chat_id" : "open_id";
    Json body = Json::object();
    body["receive_id"] = msg.chat_id;
    body["msg_type"] = "interactive";
    if (event_type == "permission_request") {
      // The question's text, then its buttons (the numbered answers work as well).
      Json card = Json::object();
      card["config"] = Json{{"wide_screen_mode", true}};
      card["elements"] = build_card_elements(msg.content);
      card["elements"].push_back(
          Json{{"tag", "action"}, {"actions", member(member(msg.metadata, "event_data"), "actions")}});
      json::DumpOptions opt;
      opt.ensure_ascii = false;
      body["content"] = json::dumps(card, opt);
    } else {
      body["content"] = build_card(msg.content);
    }
    std::string log_id;
    const Json answer =
        co_await _api_post("/open-apis/im/v1/messages?receive_id_type=" + id_type, std::move(body), &log_id);
    if (code_of(answer) != 0)
      log::error("Failed to send Feishu message: code={}, msg={}, log_id={}", code_of(answer), msg_of(answer), log_id);
    else
      log::debug("Feishu message sent to {}", msg.chat_id);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending Feishu message: {}", failure);
}

}  // namespace tavrel::channels::feishu
