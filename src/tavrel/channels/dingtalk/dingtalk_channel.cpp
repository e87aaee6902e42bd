/*
 * Keeps a stream connection to the DingTalk gateway for inbound robot messages and sends answers
 * through the HTTP API. open_address() trades the client id and secret for a ticketed address,
 * on_frame() sorts what arrives, _process() checks and deduplicates a robot message, and
 * _publish() hands it on in a task of its own. send() takes the other direction, with a token that
 * _get_access_token() caches. start() has to run first: it creates the task group and sets
 * client_open_, and once stop() clears that flag, token refreshes and sends are turned away.
 */
#include "tavrel/channels/dingtalk/dingtalk_channel.hpp"
#include "tavrel/channels/dingtalk/dingtalk_config.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::dingtalk {

namespace {

constexpr auto kApiTimeout = std::chrono::seconds(10);
constexpr auto kSendTimeout = std::chrono::seconds(30);
// 1 << 20 is 1048576 bytes, so an API answer may be up to 1 MiB.
constexpr int64_t kMaxApiBody = int64_t{1} << 20;
// In seconds. It applies when the token answer has no numeric expireIn; less the margin, such a
// token is reused for 7200 - 60 = 7140 seconds.
constexpr double kDefaultTokenLifetime = 7200;
constexpr double kTokenMargin = 60;
constexpr std::size_t kLoggedBody = 500;

using json::member;
using json::member_text;

// Sanitized before it is cut, so the prefix is taken from valid UTF-8, and the cap keeps a long
// error page from flooding the log.
std::string body_for_log(const std::string& body) { return text::prefix(text::sanitize_utf8(body), kLoggedBody); }

// The token cache's default clock. Dividing by 1000.0 keeps the fraction: 1500 ms becomes 1.5.
double epoch_seconds() { return static_cast<double>(time::now_ms()) / 1000.0; }

// Shared by the three API calls. A caller may adjust the result: send() raises the total timeout
// to 30 seconds, while the connect timeout stays at 10.
net::HttpRequest json_post(std::string url, const Json& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = json::dumps(body);
  req.timeout = kApiTimeout;
  req.connect_timeout = kApiTimeout;
  req.max_body_bytes = kMaxApiBody;
  return req;
}

}  // namespace

// Base classes are initialized before members, so allow_from is read before config is moved into
// config_. Trailing slashes go from the base address because each API path appended to it starts
// with one.
DingTalkChannel::DingTalkChannel(DingTalkConfig config, bus::MessageBus& bus)
    : BaseChannel("dingtalk", config.allow_from, bus),
      LongConnection("[DingTalk]", LongConnectionTimings{}),
      config_(std::move(config)),
      api_base_(text::rstrip(config::settings().dingtalk_api_base, "/")),
      clock_(epoch_seconds) {}

DingTalkChannel::~DingTalkChannel() = default;

// Without both credentials it returns before tasks_ exists, so running_ stays false and a later
// stop() has nothing to join.
awaitable<void> DingTalkChannel::start() {
  if (config_.client_id.empty() || config_.client_secret.empty()) {
    log::error("DingTalk clientId and clientSecret not configured");
    co_return;
  }
  // Both flags are set before the connection task is spawned, because on_lost() reads running_ and
  // would otherwise answer false from the start.
  running_ = true;
  client_open_ = true;
  log::info("Initializing DingTalk Stream Client with Client ID: {}...", config_.client_id);
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "dingtalk channel");
  tasks_->spawn(run_connection(), "dingtalk stream");
  log::info("DingTalk bot started with Stream Mode");
}

awaitable<void> DingTalkChannel::stop() {
  // Cleared before the join suspends, so a connection lost meanwhile is answered with false by
  // on_lost() and a send that resumes meanwhile stops at its client_open_ check. The tasks get
  // five seconds to end.
  running_ = false;
  client_open_ = false;
  // The stream and every inbound hand-over still running end here.
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
}

// ---- stream ----

awaitable<std::string> DingTalkChannel::open_address() {
  Json subscription = Json::object();
  subscription["type"] = "CALLBACK";
  subscription["topic"] = ROBOT_MESSAGE_TOPIC;
  Json body = Json::object();
  body["clientId"] = config_.client_id;
  body["clientSecret"] = config_.client_secret;
  body["subscriptions"] = Json::array({subscription});
  body["ua"] = "tavrel";
  net::HttpResponse resp =
      co_await net::HttpClient::instance().request(json_post(api_base_ + "/v1.0/gateway/connections/open", body));
  // These statuses point at the credentials themselves, so they get their own exception type;
  // other failures below are plain runtime errors.
  if (resp.status == 400 || resp.status == 401 || resp.status == 403)
    throw CredentialError("DingTalk refused the clientId and clientSecret (HTTP " + std::to_string(resp.status) +
                          "): " + body_for_log(resp.body));
  if (resp.status != 200)
    throw std::runtime_error("connection registration failed: HTTP " + std::to_string(resp.status) + " " +
                             body_for_log(resp.body));
  const Json data = resp.json();
  const std::string endpoint = member_text(data, "endpoint");
  const std::string ticket = member_text(data, "ticket");
  // The address needs both parts, so an answer lacking either counts as a failed registration even
  // with status 200.
  if (endpoint.empty() || ticket.empty())
    throw std::runtime_error("connection registration answered without endpoint or ticket");
  log::info("[DingTalk] Connection ticket received, opening the stream");
  // The endpoint may already carry a query: one without "?" gets "?ticket=...", one ending in
  // "?a=1" gets "&ticket=...". Percent-encoding keeps a "&" inside the ticket from splitting it.
  const char* joint = endpoint.find('?') == std::string::npos ? "?" : "&";
  std::string address = endpoint + joint + "ticket=" + text::percent_encode(ticket);
  co_return address;
}

awaitable<void> DingTalkChannel::on_open() {
  // The ticket, and with it the credentials, were accepted.
  proved();
  co_return;
}

// The close code plays no part; the answer turns false once stop() has cleared running_.
bool DingTalkChannel::on_lost(int) { return running_; }

// Echoes the frame's messageId so the acknowledgement can be matched to it. data is passed as JSON
// text and stays a string inside the acknowledgement. A frame that can't be queued is only logged.
void DingTalkChannel::_ack(const std::string& message_id, int code, const std::string& message,
                           const std::string& data) {
  Json headers = Json::object();
  headers["contentType"] = "application/json";
  headers["messageId"] = message_id;
  Json ack = Json::object();
  ack["code"] = code;
  ack["headers"] = std::move(headers);
  ack["message"] = message;
  ack["data"] = data;
  if (!send_frame(ack)) log::warning("[DingTalk] Could not queue the acknowledgement of {}", message_id);
}

// Dispatches on type first, then on topic. Acknowledgements are queued from here, before the agent
// has dealt with the message; a frame without an id or of an unknown type throws instead of
// returning an outcome.
awaitable<FrameOutcome> DingTalkChannel::on_frame(Json frame) {
  const std::string type = member_text(frame, "type");
  const Json& headers = member(frame, "headers");
  const std::string topic = member_text(headers, "topic");
  const std::string message_id = member_text(headers, "messageId");
  // `data` is a JSON text inside the frame; an object in its place is taken as it is.
  const Json& data_value = member(frame, "data");
  const std::string data = data_value.is_object() ? json::dumps(data_value) : member_text(frame, "data");
  // An acknowledgement needs this id, so the check comes before any branch that sends one.
  if (message_id.empty()) throw std::runtime_error("a " + type + " frame without messageId");

  if (type == "SYSTEM") {
    if (topic == "ping") {
      // A ping is answered with the very data it brought.
      _ack(message_id, 200, "OK", data);
    } else if (topic == "disconnect") {
      // The reason serves the log alone; data that doesn't parse leaves it empty and the reconnect
      // goes ahead all the same.
      const auto parsed = json::try_parse(data);
      const std::string reason = parsed ? member_text(*parsed, "reason") : std::string();
      log::info("[DingTalk] Server asked to reconnect: {}", reason.empty() ? std::string("no reason given") : reason);
      co_return FrameOutcome::reconnect_now;
    } else {
      log::debug("[DingTalk] System frame {}", topic);
    }
    co_return FrameOutcome::keep;
  }
  if (type == "CALLBACK") {
    if (topic != ROBOT_MESSAGE_TOPIC) {
      log::warning("[DingTalk] Callback topic {} not subscribed, refused", topic);
      _ack(message_id, 404, "topic not supported", "{\"response\": null}");
      co_return FrameOutcome::keep;
    }
    const std::string answer = _process(data, message_id);
    // The code is 200 even when processing failed; the outcome travels in the message text, "OK"
    // or "Error".
    _ack(message_id, 200, answer, "{\"response\": null}");
    co_return FrameOutcome::keep;
  }
  if (type == "EVENT") {
    // Nothing is subscribed; acknowledged so that the platform does not push it again.
    log::debug("[DingTalk] Event {} ignored", member_text(headers, "eventType"));
    _ack(message_id, 200, "OK", "{\"status\": \"SUCCESS\", \"message\": \"success\"}");
    co_return FrameOutcome::keep;
  }
  throw std::runtime_error("unknown frame type '" + text::prefix(type, 40) + "'");
}

// Runs without suspending, so the acknowledgement follows as soon as the message is checked and
// its hand-over spawned. Exceptions are turned into "Error" here and don't reach on_frame().
// Repeats and messages without text count as "OK", since there is nothing to hand on.
std::string DingTalkChannel::_process(const std::string& data, const std::string& frame_id) {
  std::string failure;
  try {
    const auto parsed = json::try_parse(text::sanitize_utf8(data));
    if (!parsed || !parsed->is_object()) throw std::runtime_error("robot message data is not a JSON object");
    const Json& msg = *parsed;
    std::string id = member_text(msg, "msgId");
    // The message's own id is preferred for spotting repeats; the frame id is the fallback.
    if (id.empty()) id = frame_id;
    if (!seen_.insert(id)) {
      log::debug("[DingTalk] Message {} delivered again, ignored", id);
      return "OK";
    }
    const std::string content = text::strip(member_text(member(msg, "text"), "content"));
    if (content.empty()) {
      log::warning("Received empty or unsupported message type: {}", member_text(msg, "msgtype"));
      return "OK";
    }
    // The staff id wins over senderId. Whichever is chosen also becomes the chat id, and so the
    // address of the answer.
    std::string sender = member_text(msg, "senderStaffId");
    if (sender.empty()) sender = member_text(msg, "senderId");
    if (sender.empty()) throw std::runtime_error("robot message without a sender");
    std::string name = member_text(msg, "senderNick");
    if (name.empty()) name = "Unknown";
    log::info("Received DingTalk message from {} ({}): {}", name, sender, content);
    // The acknowledgement does not wait for the agent.
    if (!tasks_ || !tasks_->spawn(_publish(sender, name, content), "dingtalk inbound"))
      throw std::runtime_error("channel is stopping");
    return "OK";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("Error processing DingTalk message: {}", failure);
  return "Error";
}

// Takes its strings by value because the coroutine outlives the _process() call that spawned it.
awaitable<void> DingTalkChannel::_publish(std::string sender, std::string name, std::string content) {
  std::string failure;
  try {
    log::info("DingTalk inbound: {} from {}", content, name);
    // The answer to a permission question the turn waits on is not a message for the agent.
    if (_take_permission_answer(sender, sender, content)) co_return;
    Json metadata = Json::object();
    metadata["sender_name"] = name;
    metadata["platform"] = "dingtalk";
    const std::optional<std::string> auth = providers::get_auth_token();
    // The key is present in either case, with JSON null when there is no token.
    metadata["auth_token"] = auth ? Json(*auth) : Json(nullptr);
    std::vector<std::string> no_media;
    // The sender is passed as the chat id too; send() puts chat_id into userIds, so the answer
    // goes back to that person alone.
    co_await _handle_message(sender, sender, content, std::move(no_media), std::move(metadata));
  } catch (const Cancelled&) {
    // Passed on rather than logged, so that a cancelled task ends as cancelled; send() and
    // _get_access_token() do the same.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error publishing DingTalk message: {}", failure);
}

// ---- open API ----

awaitable<std::optional<std::string>> DingTalkChannel::_get_access_token() {
  // A cached token needs no open channel, which is why send() checks client_open_ again for
  // itself.
  if (!access_token_.empty() && clock_() < token_expiry_) co_return access_token_;
  if (!client_open_) {
    log::warning("DingTalk HTTP client not initialized, cannot refresh token");
    co_return std::nullopt;
  }
  std::string failure;
  try {
    Json body = Json::object();
    body["appKey"] = config_.client_id;
    body["appSecret"] = config_.client_secret;
    net::HttpResponse resp =
        co_await net::HttpClient::instance().request(json_post(api_base_ + "/v1.0/oauth2/accessToken", body));
    if (resp.status != 200) throw std::runtime_error("HTTP " + std::to_string(resp.status) + " " + body_for_log(resp.body));
    const Json data = resp.json();
    const std::string token = member_text(data, "accessToken");
    if (token.empty()) throw std::runtime_error("answer without accessToken");
    double lifetime = kDefaultTokenLifetime;
    const Json& expire = member(data, "expireIn");
    if (expire.is_number()) lifetime = expire.get<double>();
    access_token_ = token;
    // Set back by the margin so a token isn't used right up to its end. Fetched at clock 1000 with
    // expireIn 7200, it is reused while the clock is below 1000 + 7200 - 60 = 8140.
    token_expiry_ = clock_() + lifetime - kTokenMargin;
    log::debug("DingTalk access token refreshed");
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("Failed to get DingTalk access token: {}", failure);
    co_return std::nullopt;
  }
  co_return access_token_;
}

// Failures are logged and not thrown, so the caller can't tell a sent message from a failed one.
awaitable<void> DingTalkChannel::send(const bus::OutboundMessage& msg) {
  std::string failure;
  try {
    const std::optional<std::string> token = co_await _get_access_token();
    if (!token) co_return;
    // Fetching the token may have suspended, and stop() may have run in between.
    if (!client_open_) {
      log::warning("DingTalk HTTP client not initialized, cannot send");
      co_return;
    }
    Json param = Json::object();
    param["text"] = msg.content;
    param["title"] = "tavrel Reply";
    Json body = Json::object();
    body["robotCode"] = config_.client_id;
    body["userIds"] = Json::array({msg.chat_id});
    body["msgKey"] = "sampleMarkdown";
    // msgParam is a string field holding JSON text, so the parameters are serialized here and
    // escaped again with the body.
    body["msgParam"] = json::dumps(param, json::DumpOptions{std::nullopt, false});
    net::HttpRequest req = json_post(api_base_ + "/v1.0/robot/oToMessages/batchSend", body);
    req.headers.emplace_back("x-acs-dingtalk-access-token", *token);
    req.timeout = kSendTimeout;
    net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
    if (resp.status == 401) access_token_.clear();  // revoked early: the next answer fetches a new one
    if (resp.status != 200) {
      log::error("DingTalk send failed: {}", body_for_log(resp.body));
    } else {
      log::debug("DingTalk message sent to {}", msg.chat_id);
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending DingTalk message: {}", failure);
}

}  // namespace tavrel::channels::dingtalk
