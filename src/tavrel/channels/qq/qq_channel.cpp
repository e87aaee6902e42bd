#include "tavrel/channels/qq/qq_channel.hpp"
#include "tavrel/channels/qq/qq_config.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::qq {

namespace {

constexpr auto kApiTimeout = std::chrono::seconds(10);
constexpr int64_t kMaxApiBody = int64_t{1} << 20;
// Chats whose last message is remembered for the answer (the oldest forgotten first).
constexpr std::size_t kMaxRoutes = 1000;
constexpr int64_t kDefaultTokenLifetime = 7200;
constexpr int64_t kTokenMargin = 60;
constexpr int64_t kMaxTokenLifetime = 86400;
constexpr std::size_t kLoggedBody = 500;
// The server's heartbeat interval is taken within these bounds.
constexpr auto kMinHeartbeat = std::chrono::milliseconds(500);
constexpr auto kMaxHeartbeat = std::chrono::minutes(5);
constexpr auto kDefaultHeartbeat = std::chrono::seconds(45);

// Only the wait for the first frame is set here; the other timings keep their defaults.
LongConnectionTimings qq_timings() {
  LongConnectionTimings t;
  t.first_frame_timeout = std::chrono::seconds(10);  // the server's hello
  return t;
}

using json::member;
// The platform sends ids as numbers or as text; either reads as text here.
std::string member_text(const Json& obj, const char* name) { return json::member_id(obj, name); }

// The body is made valid UTF-8 before it is cut; the result goes into exception messages, which
// end up in the log.
std::string body_for_log(const std::string& body) { return text::prefix(text::sanitize_utf8(body), kLoggedBody); }

}  // namespace

QQChannel::QQChannel(QQConfig config, bus::MessageBus& bus)
    : BaseChannel("qq", config.allow_from, bus),
      LongConnection("[QQ]", qq_timings()),
      config_(std::move(config)),
      api_base_(text::rstrip(config::settings().qq_api_base, "/")),
      token_url_(config::settings().qq_token_url) {}

QQChannel::~QQChannel() = default;

awaitable<void> QQChannel::start() {
  if (config_.app_id.empty() || config_.secret.empty()) {
    log::error("QQ appId and secret not configured");
    co_return;
  }
  running_ = true;
  client_open_ = true;
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "qq channel");
  tasks_->spawn(run_connection(), "qq gateway");
  log::info("QQ bot started (C2C private message)");
}

// The flags fall before the tasks are cancelled, so on_lost does not ask for a reconnect and send
// accepts nothing new while the join waits up to five seconds.
awaitable<void> QQChannel::stop() {
  running_ = false;
  client_open_ = false;
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  log::info("QQ bot stopped");
}

// ---- token and gateway address ----

awaitable<std::string> QQChannel::_access_token() {
  // An empty token means none is cached, whatever the expiry says; that is how the other methods
  // discard one.
  if (!access_token_.empty() && Clock::now() < token_expiry_) co_return access_token_;
  Json body = Json::object();
  body["appId"] = config_.app_id;
  body["clientSecret"] = config_.secret;
  net::HttpRequest req;
  req.method = "POST";
  req.url = token_url_;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dumps(body);
  req.timeout = kApiTimeout;
  req.connect_timeout = kApiTimeout;
  req.max_body_bytes = kMaxApiBody;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  const std::optional<Json> data = json::try_parse(text::sanitize_utf8(resp.body));
  const std::string token = data ? member_text(*data, "access_token") : std::string();
  if (token.empty()) {
    // The server's own message is preferred; otherwise the status and the start of the body
    // explain the failure.
    const std::string why = data && data->is_object() && data->contains("message")
                                ? member_text(*data, "message")
                                : "HTTP " + std::to_string(resp.status) + " " + body_for_log(resp.body);
    // Only a refusal in the platform's words counts as bad credentials.
    if (resp.status >= 500 || !data || !data->is_object())
      throw std::runtime_error("access token request failed: " + why);
    // A JSON object without a token and with a status below 500 ends here, even when the status is
    // 200.
    throw CredentialError("QQ authentication failed, check the AppID and Secret in the QQ bot console: " + why);
  }
  // The lifetime comes as a text ("7200") or as a number.
  int64_t lifetime = kDefaultTokenLifetime;
  const Json& expires = member(*data, "expires_in");
  if (expires.is_number()) {
    // Clamped while still a double, because casting a double that does not fit into int64_t is
    // undefined.
    lifetime = static_cast<int64_t>(std::clamp(expires.get<double>(), 0.0, double(kMaxTokenLifetime)));
  } else if (expires.is_string()) {
    // Text that is no number, or one too large for the type, leaves the default of 7200 seconds in
    // place.
    try {
      lifetime = std::stoll(expires.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  lifetime = std::clamp<int64_t>(lifetime, 0, kMaxTokenLifetime);
  access_token_ = token;
  // A lifetime of 7200 is cached for 7140 seconds. One of 60 or less expires at once: the token
  // serves this caller and the next call requests another.
  token_expiry_ = Clock::now() + std::chrono::seconds(std::max<int64_t>(0, lifetime - kTokenMargin));
  co_return access_token_;
}

awaitable<std::string> QQChannel::open_address() {
  const std::string token = co_await _access_token();
  net::HttpRequest req;
  req.url = api_base_ + "/gateway/bot";
  req.headers = {{"Authorization", "QQBot " + token}, {"X-Union-Appid", config_.app_id}};
  req.timeout = kApiTimeout;
  req.connect_timeout = kApiTimeout;
  req.max_body_bytes = kMaxApiBody;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  if (resp.status == 401 || resp.status == 403) {
    // The cached token was refused, so the next attempt must not reuse it.
    access_token_.clear();
    throw CredentialError("QQ authentication failed, check the AppID and Secret in the QQ bot console: HTTP " +
                          std::to_string(resp.status) + " " + body_for_log(resp.body));
  }
  if (resp.status != 200)
    throw std::runtime_error("gateway address request failed: HTTP " + std::to_string(resp.status) + " " +
                             body_for_log(resp.body));
  const std::string url = member_text(resp.json(), "url");
  if (url.empty()) throw std::runtime_error("gateway address answer without url");
  co_return url;
}

// ---- gateway session ----

void QQChannel::_send_heartbeat() {
  // Carries the last sequence number received, or null when no dispatch of the session has brought
  // one.
  Json beat = Json::object();
  beat["op"] = 1;
  beat["d"] = seq_ ? Json(*seq_) : Json(nullptr);
  send_frame(beat);
}

// Sleeps first, so the first beat goes out one interval after the hello. The loop has no exit of
// its own and ends by cancellation or an exception.
awaitable<void> QQChannel::_heartbeat(std::chrono::milliseconds interval) {
  for (;;) {
    co_await sleep_for(interval);
    _send_heartbeat();
  }
}

// Handles one frame by its op and tells the connection through FrameOutcome whether to stay,
// reconnect now or reconnect later. `d` refers into `frame`, which the coroutine holds by value,
// so it stays valid across each co_await. A frame without an integer op, or with an unknown one,
// throws.
awaitable<FrameOutcome> QQChannel::on_frame(Json frame) {
  const Json& op_value = member(frame, "op");
  if (!op_value.is_number_integer()) throw std::runtime_error("a frame without op");
  const int64_t op = op_value.get<int64_t>();
  const Json& d = member(frame, "d");

  if (op == 10) {  // hello
    std::chrono::milliseconds interval = kDefaultHeartbeat;
    const Json& given = member(d, "heartbeat_interval");
    // 100 ms is raised to 500 ms and ten minutes are cut to five; without an integer the default
    // of 45 seconds stands, which makes the read limit below 95 seconds.
    if (given.is_number_integer())
      interval = std::clamp<std::chrono::milliseconds>(std::chrono::milliseconds(given.get<int64_t>()), kMinHeartbeat,
                                                       kMaxHeartbeat);
    // One heartbeat per connection, however many hellos arrive.
    if (heartbeat_connection_ != connections()) {
      heartbeat_connection_ = connections();
      spawn_for_connection(_heartbeat(interval), "qq heartbeat");
    }
    // Every heartbeat is acknowledged: two intervals of silence mean a dead connection.
    set_read_limit(interval * 2 + std::chrono::seconds(5));
    std::string token;
    std::string failure;
    // Cancellation passes through instead of being reported as a failed token request.
    try {
      token = co_await _access_token();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log::error("[QQ] {}", failure);
      // Without a token the hello cannot be answered, so the connection is given up and tried
      // again later.
      co_return FrameOutcome::reconnect_later;
    }
    Json payload = Json::object();
    payload["token"] = "QQBot " + token;
    Json out = Json::object();
    // A resume needs both the session id and the last sequence number; if either is missing, a new
    // session is identified.
    if (!session_id_.empty() && seq_) {
      payload["session_id"] = session_id_;
      payload["seq"] = *seq_;
      out["op"] = 6;
      // Stays set until RESUMED arrives, so on_lost can tell that the connection broke during a
      // resume.
      resuming_ = true;
      log::info("[QQ] Resuming session at seq {}", *seq_);
    } else {
      payload["intents"] = QQ_INTENTS;
      payload["shard"] = Json::array({0, 1});
      payload["properties"] = Json::object();
      out["op"] = 2;
      log::info("[QQ] Identifying");
    }
    out["d"] = std::move(payload);
    send_frame(out);
    co_return FrameOutcome::keep;
  }
  if (op == 0) {  // dispatch
    const Json& s = member(frame, "s");
    // Recorded before the event is handled, so a heartbeat sent while the message below is awaited
    // already carries it.
    if (s.is_number_integer()) seq_ = s.get<int64_t>();
    const std::string event = member_text(frame, "t");
    if (event == "READY") {
      session_id_ = member_text(d, "session_id");
      log::info("QQ bot ready: {}", member_text(member(d, "user"), "username"));
      proved();
    } else if (event == "RESUMED") {
      resuming_ = false;
      log::info("[QQ] Session resumed");
      proved();
    } else if (event == "C2C_MESSAGE_CREATE" || event == "DIRECT_MESSAGE_CREATE") {
      // Awaited, so the frame is not finished until the message has been handed on. Its errors are
      // logged inside and do not cost the connection.
      co_await _on_message(event, d);
    } else {
      log::debug("[QQ] Event {} ignored", event);
    }
    co_return FrameOutcome::keep;
  }
  if (op == 11) co_return FrameOutcome::keep;  // heartbeat acknowledged
  if (op == 1) {  // the server asks for a heartbeat now
    _send_heartbeat();
    co_return FrameOutcome::keep;
  }
  if (op == 7) {
    log::info("[QQ] Server asked to reconnect");
    co_return FrameOutcome::reconnect_now;
  }
  if (op == 9) {
    log::warning("[QQ] Session invalid, identifying anew");
    // With both values gone, the next hello identifies instead of resuming.
    session_id_.clear();
    seq_.reset();
    co_return FrameOutcome::reconnect_later;
  }
  throw std::runtime_error("unknown op " + std::to_string(op));
}

// Decides what the next connection may reuse and returns whether there should be one. Token and
// session are dropped separately: unless a resume was pending, code 4004 discards only the token,
// and the session can be resumed with a new one.
bool QQChannel::on_lost(int close_code) {
  if (resuming_) {
    // Lost again while missed events were replayed (one of them may be what broke the last
    // connection, a frame over the bound): start a new session instead of replaying it forever.
    resuming_ = false;
    session_id_.clear();
    seq_.reset();
    log::warning("[QQ] Resume failed, identifying anew");
  }
  if (close_code == 4004) {
    // Authentication failed: the next attempt fetches a new token.
    access_token_.clear();
  } else if (close_code == 4006 || close_code == 4007 || (close_code >= 4900 && close_code <= 4913) ||
             close_code == 9001 || close_code == 9005) {
    // The session cannot be resumed.
    session_id_.clear();
    seq_.reset();
  } else if (close_code == 4914 || close_code == 4915) {
    log::error("[QQ] The bot is offline or banned on the platform (close code {}); not reconnecting", close_code);
    return false;
  }
  // False after stop, so a connection closed on purpose is not opened again.
  return running_;
}

awaitable<void> QQChannel::_on_message(std::string event, Json d) {
  std::string failure;
  try {
    const std::string id = member_text(d, "id");
    if (!id.empty() && !seen_.insert(id)) {
      log::debug("[QQ] Message {} delivered again, ignored", id);
      co_return;
    }
    const bool direct = event == "DIRECT_MESSAGE_CREATE";
    const Json& author = member(d, "author");
    // A C2C answer goes to the user's open id; a direct message's author is known by id.
    std::string sender = direct ? member_text(author, "id") : member_text(author, "user_openid");
    if (sender.empty()) sender = member_text(author, "id");
    if (sender.empty()) sender = member_text(author, "user_openid");
    if (sender.empty()) sender = "unknown";
    const Json& text_value = member(d, "content");
    const std::string content = text_value.is_string() ? text::strip(text_value.get<std::string>()) : std::string();
    if (content.empty()) co_return;
    // The answer to a permission question the turn waits on is not a message for the agent.
    if (_take_permission_answer(sender, sender, content)) co_return;
    ReplyRoute route;
    route.direct = direct;
    route.guild_id = member_text(d, "guild_id");
    route.msg_id = id;
    _remember_route(sender, std::move(route));
    Json metadata = Json::object();
    metadata["message_id"] = id;
    const std::optional<std::string> auth = providers::get_auth_token();
    metadata["auth_token"] = auth ? Json(*auth) : Json(nullptr);
    std::vector<std::string> no_media;
    co_await _handle_message(sender, sender, content, std::move(no_media), std::move(metadata));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error handling QQ message: {}", failure);
}

void QQChannel::_remember_route(const std::string& chat_id, ReplyRoute route) {
  auto [it, added] = routes_.insert_or_assign(chat_id, std::move(route));
  (void)it;
  if (!added) return;
  route_order_.push_back(chat_id);
  while (route_order_.size() > kMaxRoutes) {
    routes_.erase(route_order_.front());
    route_order_.pop_front();
  }
}

// ---- sending ----

awaitable<void> QQChannel::send(const bus::OutboundMessage& msg) {
  // False until start has found credentials, and again after stop.
  if (!client_open_) {
    log::warning("QQ client not initialized");
    co_return;
  }
  if (msg.content.empty()) co_return;
  std::string failure;
  try {
    // A chat without a remembered route keeps these defaults: the message goes to the user path
    // without a msg_id.
    ReplyRoute route;
    if (auto it = routes_.find(msg.chat_id); it != routes_.end()) {
      // The copy keeps the current number and the stored one moves on before the first co_await,
      // so a send that starts meanwhile takes the next. Answers to one message are numbered 1, 2,
      // 3; a failed send uses up its number too.
      route = it->second;
      it->second.next_seq += 1;
    }
    Json body = Json::object();
    body["content"] = msg.content;
    std::string path;
    // A direct message without a guild id has no DM session to address and takes the user path
    // instead.
    if (route.direct && !route.guild_id.empty()) {
      path = "/dms/" + text::percent_encode(route.guild_id) + "/messages";
      if (!route.msg_id.empty()) body["msg_id"] = route.msg_id;
    } else {
      path = "/v2/users/" + text::percent_encode(msg.chat_id) + "/messages";
      body["msg_type"] = 0;
      if (!route.msg_id.empty()) {
        body["msg_id"] = route.msg_id;
        body["msg_seq"] = route.next_seq;
      }
    }
    const std::string token = co_await _access_token();
    net::HttpRequest req;
    req.method = "POST";
    req.url = api_base_ + path;
    req.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "QQBot " + token},
                   {"X-Union-Appid", config_.app_id}};
    req.body = json::dumps(body, json::DumpOptions{std::nullopt, false});
    req.timeout = std::chrono::seconds(30);
    req.connect_timeout = kApiTimeout;
    req.max_body_bytes = kMaxApiBody;
    net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
    // The next send fetches a new token; this message is not sent again.
    if (resp.status == 401) access_token_.clear();
    if (resp.status < 200 || resp.status > 299)
      throw std::runtime_error("HTTP " + std::to_string(resp.status) + " " + body_for_log(resp.body));
    log::debug("QQ message sent to {}", msg.chat_id);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure ends in the log, so the caller sees a failed send as finished.
  if (!failure.empty()) log::error("Error sending QQ message: {}", failure);
}

}  // namespace tavrel::channels::qq
