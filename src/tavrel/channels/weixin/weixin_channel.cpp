#include "tavrel/channels/weixin/weixin_channel.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "tavrel/channels/weixin/media.hpp"
#include "tavrel/channels/weixin/qr_image.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::weixin {
namespace stdfs = std::filesystem;

namespace {

// Limits only the connection phase, apart from each request's total timeout: an unreachable host
// is noticed after 10 s, although a poll may then stay open for 35 s.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// An answer to getupdates or sendmessage larger than this is refused, not buffered.
constexpr int64_t kMaxApiBody = int64_t{16} << 20;

using json::member;
using json::member_text;

// The service's id of an inbound message (a number, or a text), as text; empty when it has none.
std::string message_id_of(const Json& msg) {
  const Json& id = member(msg, "message_id");
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return id.dump();
  return {};
}

// The result keeps its dot: "A.JPG" gives ".jpg", and a name without an extension gives "", which
// matches neither list below.
std::string lower_extension(const stdfs::path& p) { return text::lower(p.extension().string()); }

bool is_picture(const stdfs::path& p) {
  const std::string e = lower_extension(p);
  return e == ".png" || e == ".jpg" || e == ".jpeg" || e == ".gif" || e == ".webp" || e == ".bmp";
}

bool is_video(const stdfs::path& p) {
  const std::string e = lower_extension(p);
  return e == ".mp4" || e == ".mov" || e == ".avi" || e == ".mkv" || e == ".flv" || e == ".wmv";
}

// Builds the reference by which a sent item points at its uploaded file. The key is the base64 of
// the hexadecimal text itself, not of the bytes it spells, unlike the conversion in _save_image().
Json outbound_media(const UploadResult& r) {
  Json media = Json::object();
  media["encrypt_query_param"] = r.download_encrypted_query_param;
  media["aes_key"] = base64::encode(r.aeskey_hex);
  media["encrypt_type"] = 1;
  return media;
}

// The text of a message made of text items only (what a permission answer looks like); "" otherwise.
std::string permission_answer_text(const Json& msg) {
  const Json& items = member(msg, "item_list");
  if (!items.is_array() || items.empty()) return "";
  std::string out;
  for (const Json& item : items) {
    if (member(item, "type") != 1) return "";
    out += member_text(member(item, "text_item"), "text");
  }
  return out;
}

// Names a saved file by the current millisecond: "image" and ".png" at 1234 ms give
// "image_1234.png".
std::string ms_name(const char* prefix, const char* ext) {
  return std::string(prefix) + "_" + std::to_string(time::now_ms()) + ext;
}

}  // namespace

WeixinChannel::WeixinChannel(WeixinConfig config, bus::MessageBus& bus)
    : WeixinChannel(std::move(config), bus, WeixinLimits{}) {}

WeixinChannel::WeixinChannel(WeixinConfig config, bus::MessageBus& bus, WeixinLimits limits)
    : BaseChannel("weixin", config.allow_from, bus), api_base_(text::rstrip(config.api_base_url, "/")), limits_(limits) {
  if (!config.bot_token.empty()) bot_token_ = config.bot_token;
}

WeixinChannel::~WeixinChannel() = default;

// Returns as soon as the polling task is spawned. Without a token it still leaves the channel
// running but idle, and since bot_token_ is set only in the constructor, a token bound later needs
// a newly built channel.
awaitable<void> WeixinChannel::start() {
  running_ = true;
  client_open_ = true;
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "weixin channel");
  // No save runs yet: whatever a crash cut short is removed before new media arrive.
  sweep_unfinished_media(media_root());
  if (!bot_token_) {
    log::info("No bot token found, WeChat channel is idle (waiting for manual bind)");
    log::info("Use settings page to start WeChat QR binding when needed");
    co_return;
  }
  log::info("Using existing bot token");
  // Set before the spawn, so polling() already answers true while the task is waiting for its
  // first turn.
  polling_ = true;
  tasks_->spawn(_poll_loop(), "weixin polling");
  log::info("WeChat channel started");
}

// Clearing running_ stops the loop at its next check, while the cancellation interrupts a poll or
// pause already in progress; the join waits 5 s at most. tasks_ is empty if start() was not
// called, hence the test.
awaitable<void> WeixinChannel::stop() {
  running_ = false;
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  client_open_ = false;
  log::info("WeChat channel stopped");
}

awaitable<void> WeixinChannel::_poll_loop() {
  while (running_) {
    const bool go_on = co_await _poll_once();
    if (!go_on) break;
  }
  polling_ = false;
}

// Sorts the outcome of one request: a timeout polls again at once, 401 ends polling, other
// failures pause for limits_.retry and go on, and a valid answer moves the cursor and is handled.
// The cursor changes only in that last case, so a failed poll is repeated from the same position.
awaitable<bool> WeixinChannel::_poll_once() {
  Json body = Json::object();
  body["get_updates_buf"] = cursor_;
  body["base_info"] = base_info();
  net::HttpRequest req;
  req.method = "POST";
  req.url = api_base_ + "/ilink/bot/getupdates";
  req.headers = ilink_auth_headers(*bot_token_);
  req.body = json::dumps(body);
  req.timeout = limits_.poll;
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = kMaxApiBody;
  std::optional<net::HttpResponse> resp;
  // Errors are carried out of the handlers as text because C++ forbids co_await inside a catch
  // block, and the pause before the next try has to be awaited.
  std::string failure;
  try {
    resp = co_await net::HttpClient::instance().request(std::move(req));
  } catch (const Cancelled&) {
    throw;
  } catch (const net::HttpError& e) {
    // An empty long poll that runs out is normal.
    if (e.kind() == net::HttpErrorKind::timeout) co_return true;
    // The HTTP client's own form of cancellation is turned into Cancelled; otherwise it would be
    // logged as a poll error and the loop would carry on.
    if (e.kind() == net::HttpErrorKind::cancelled) throw Cancelled();
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  Json data;
  // Only a 200 body is parsed. Malformed JSON, or JSON that is not an object, becomes a failure,
  // so it also gets the retry pause instead of spinning.
  if (resp && resp->status == 200) {
    try {
      data = resp->json();
      if (!data.is_object()) throw std::runtime_error("answer is not a JSON object");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  // Retrying with the same token would not help, so false makes _poll_loop() leave for good.
  if (resp && resp->status == 401) {
    log::error("Auth failed, token may be expired: {}", text::prefix(text::sanitize_utf8(resp->body), 500));
    co_return false;
  }
  if (resp && resp->status != 200 && failure.empty()) {
    log::error("Poll error: HTTP {}: {}", resp->status, text::prefix(text::sanitize_utf8(resp->body), 500));
    co_await sleep_for(limits_.retry);
    co_return true;
  }
  if (!failure.empty()) {
    log::error("Poll error: {}", failure);
    co_await sleep_for(limits_.retry);
    co_return true;
  }
  const Json& buf = member(data, "get_updates_buf");
  // Stored before the messages are handled, so an error in one of them does not bring the batch
  // back. A missing or non-string value returns the cursor to the empty string it starts with.
  cursor_ = buf.is_string() ? buf.get<std::string>() : std::string();
  const Json& msgs = member(data, "msgs");
  if (msgs.is_array() && !msgs.empty()) {
    log::info("Received {} message(s)", msgs.size());
    // Messages are awaited one after another, which keeps their order; the next poll starts only
    // when the whole batch, downloads included, is done.
    for (const Json& m : msgs) co_await _handle_update(m);
  }
  co_return true;
}

awaitable<void> WeixinChannel::_handle_update(Json msg) {
  std::string failure;
  try {
    const std::string user = member_text(msg, "from_user_id");
    if (user.empty()) co_return;
    if (const std::string id = message_id_of(msg); !id.empty() && !seen_.insert(id)) {
      log::debug("Message {} delivered again, ignored", id);
      co_return;
    }
    // Checked before any media is fetched: a sender who may not talk to the assistant cannot fill the
    // disk with downloads either.
    if (!is_allowed(user)) {
      log::warning("Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant access.",
                   user, name_);
      co_return;
    }
    const Json& ctx = member(msg, "context_token");
    if (ctx.is_string()) context_tokens_.put(user, ctx.get<std::string>());
    // The answer to a permission question the turn waits on is not a message for the agent.
    if (_take_permission_answer(user, user, permission_answer_text(msg))) co_return;
    std::string content;
    std::vector<std::pair<std::string, stdfs::path>> saved;
    const Json& items = member(msg, "item_list");
    if (items.is_array()) {
      for (const Json& item : items) {
        const Json& type = member(item, "type");
        if (!type.is_number_integer()) continue;
        const int kind = type.get<int>();
        std::optional<stdfs::path> path;
        if (kind == 1) {
          content += member_text(member(item, "text_item"), "text");
        } else if (kind == 2) {
          content += "[图片] ";
          path = co_await _save_image(member(item, "image_item"), user);
          if (path) saved.emplace_back("图片", *path);
        } else if (kind == 3) {
          const Json& voice = member(item, "voice_item");
          const std::string said = text::strip(member_text(voice, "text"));
          if (!said.empty()) {
            content += said;
          } else {
            content += "[语音] ";
            path = co_await _save_voice(voice, user);
            if (path) saved.emplace_back("语音", *path);
          }
        } else if (kind == 4) {
          const Json& file = member(item, "file_item");
          std::string name = member_text(file, "file_name");
          if (name.empty()) name = "未知文件";
          content += "[文件: " + name + "] ";
          path = co_await _save_file(file, user);
          if (path) saved.emplace_back("文件", *path);
        } else if (kind == 5) {
          content += "[视频] ";
          path = co_await _save_video(member(item, "video_item"), user);
          if (path) saved.emplace_back("视频", *path);
        }
      }
    }
    if (content.empty() && saved.empty()) co_return;
    Json media_paths = Json::object();
    if (!saved.empty()) {
      content += "\n\n媒体文件已保存到：\n";
      for (const auto& [kind, path] : saved) {
        content += "- " + kind + ": " + path.string() + "\n";
        media_paths[kind] = path.string();
      }
      content += "\n你可以使用vision工具查看图片，或使用read_file工具读取文件内容。";
    }
    Json metadata = Json::object();
    metadata["from_user_id"] = user;
    metadata["context_token"] = ctx.is_string() ? ctx : Json(nullptr);
    const std::optional<std::string> auth = providers::get_auth_token();
    metadata["auth_token"] = auth ? Json(*auth) : Json(nullptr);
    metadata["media_paths"] = media_paths;
    std::vector<std::string> no_media;
    co_await _handle_message(user, user, content, std::move(no_media), std::move(metadata));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error handling message: {}", failure);
}

// Returns nullopt on a missing parameter or any ordinary error, after logging it, so one bad
// picture does not cost the rest of the message.
awaitable<std::optional<stdfs::path>> WeixinChannel::_save_image(const Json& item, const std::string& user) {
  const Json& media = member(item, "media");
  const std::string param = member_text(media, "encrypt_query_param");
  if (param.empty()) {
    log::warning("Image item missing media information");
    co_return std::nullopt;
  }
  std::string failure;
  try {
    std::string key = member_text(media, "aes_key");
    const std::string hex = member_text(item, "aeskey");
    // A key inside `media` wins; the item's own hexadecimal key is the fallback and is converted
    // to the base64 form used for the other. 32 digits become 16 bytes, which become 24 base64
    // characters.
    if (key.empty() && !hex.empty()) {
      auto bytes = hex_key_bytes(hex);
      if (!bytes) throw MediaError("aeskey is not 32 hexadecimal digits");
      key = base64::encode(*bytes);
    }
    const std::string label = "image from " + user;
    std::string data;
    // Pictures may come without any key and are then fetched unencrypted. Voice, files and videos
    // have no such path: those methods refuse an item that lacks a key.
    if (key.empty())
      data = co_await download_plain_cdn(param, label, limits_.media);
    else
      data = co_await download_and_decrypt_media(param, key, label, limits_.media);
    co_return save_media_file(sender_media_dir(user), ms_name("image", ".png"), data);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("Failed to download image: {}", failure);
  co_return std::nullopt;
}

awaitable<std::optional<stdfs::path>> WeixinChannel::_save_voice(const Json& item, const std::string& user) {
  const Json& media = member(item, "media");
  const std::string param = member_text(media, "encrypt_query_param");
  const std::string key = member_text(media, "aes_key");
  if (param.empty() || key.empty()) {
    log::warning("Voice item missing media information");
    co_return std::nullopt;
  }
  std::string failure;
  try {
    const std::string label = "voice from " + user;
    std::string silk = co_await download_and_decrypt_media(param, key, label, limits_.media);
    std::optional<std::string> wav = co_await silk_to_wav(silk, std::nullopt);
    // When the conversion yields nothing, the original SILK data is stored instead, so the
    // recording is kept either way and the extension tells which form it has.
    if (wav) co_return save_media_file(sender_media_dir(user), ms_name("voice", ".wav"), *wav);
    co_return save_media_file(sender_media_dir(user), ms_name("voice", ".silk"), silk);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("Failed to download voice: {}", failure);
  co_return std::nullopt;
}

awaitable<std::optional<stdfs::path>> WeixinChannel::_save_file(const Json& item, const std::string& user) {
  const Json& media = member(item, "media");
  const std::string param = member_text(media, "encrypt_query_param");
  const std::string key = member_text(media, "aes_key");
  if (param.empty() || key.empty()) {
    log::warning("File item missing media information");
    co_return std::nullopt;
  }
  std::string failure;
  try {
    const std::string label = "file from " + user;
    std::string data = co_await download_and_decrypt_media(param, key, label, limits_.media);
    // The name comes from the sender, so it goes through safe_file_name() before it becomes part
    // of a path. The other kinds use generated names and need no such step.
    co_return save_media_file(sender_media_dir(user), safe_file_name(member_text(item, "file_name"), "file.bin"), data);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("Failed to download file: {}", failure);
  co_return std::nullopt;
}

awaitable<std::optional<stdfs::path>> WeixinChannel::_save_video(const Json& item, const std::string& user) {
  const Json& media = member(item, "media");
  const std::string param = member_text(media, "encrypt_query_param");
  const std::string key = member_text(media, "aes_key");
  if (param.empty() || key.empty()) {
    log::warning("Video item missing media information");
    co_return std::nullopt;
  }
  std::string failure;
  try {
    const std::string label = "video from " + user;
    std::string data = co_await download_and_decrypt_media(param, key, label, limits_.media);
    // The name is generated and ends in .mp4 whatever container the data holds.
    co_return save_media_file(sender_media_dir(user), ms_name("video", ".mp4"), data);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log::error("Failed to download video: {}", failure);
  co_return std::nullopt;
}

// Posts one item and returns the HTTP status, with the response text in `body_out`, which must
// stay alive until the call is awaited. bot_token_ must be set, as send() ensures; transport
// errors are left for send() to catch.
awaitable<int> WeixinChannel::_send_item(std::string to_user, std::string context_token, Json item,
                                         std::string& body_out) {
  Json msg = Json::object();
  msg["to_user_id"] = to_user;
  msg["from_user_id"] = "";
  // The short id keeps two items built within the same millisecond apart.
  msg["client_id"] = "tavrel:" + std::to_string(time::now_ms()) + "-" + short_id();
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["context_token"] = context_token;
  Json list = Json::array();
  list.push_back(std::move(item));
  msg["item_list"] = std::move(list);
  Json body = Json::object();
  body["msg"] = std::move(msg);
  body["base_info"] = base_info();
  net::HttpRequest req;
  req.method = "POST";
  req.url = api_base_ + "/ilink/bot/sendmessage";
  req.headers = ilink_auth_headers(*bot_token_);
  req.body = json::dumps(body);
  req.timeout = std::chrono::seconds(60);
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = kMaxApiBody;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  body_out = text::sanitize_utf8(resp.body);
  co_return resp.status;
}

awaitable<void> WeixinChannel::send(const bus::OutboundMessage& msg) {
  if (!bot_token_ || !client_open_) {
    log::warning("WeChat not authenticated");
    co_return;
  }
  if (msg.content.empty() && msg.media.empty() && msg.files.empty()) co_return;
  const std::string to = msg.chat_id;
  const std::string* ctx = context_tokens_.get(to);
  if (!ctx) {
    log::warning("No context token for {}", to);
    co_return;
  }
  const std::string context_token = *ctx;
  std::string failure;
  try {
    std::vector<Json> items;
    if (!msg.content.empty()) {
      Json text_item = Json::object();
      text_item["type"] = 1;
      text_item["text_item"] = Json{{"text", msg.content}};
      items.push_back(std::move(text_item));
    }
    for (const std::string& p : msg.media) {
      if (!fs::entry_exists(p)) {
        log::warning("Image file not found: {}", p);
        continue;
      }
      std::string upload_error;
      try {
        UploadResult r = co_await upload_media_to_weixin(api_base_, p, to, *bot_token_, UPLOAD_MEDIA_TYPE_IMAGE);
        Json image = Json::object();
        image["media"] = outbound_media(r);
        image["aeskey"] = r.aeskey_hex;
        image["mid_size"] = r.filesize_ciphertext;
        image["hd_size"] = r.filesize_ciphertext;
        Json item = Json::object();
        item["type"] = 2;
        item["image_item"] = std::move(image);
        items.push_back(std::move(item));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        upload_error = e.what();
      }
      if (!upload_error.empty()) log::error("Failed to upload image {}: {}", p, upload_error);
    }
    for (const std::string& p : msg.files) {
      if (!fs::entry_exists(p)) {
        log::warning("File not found: {}", p);
        continue;
      }
      std::string upload_error;
      try {
        const int type = is_picture(p) ? UPLOAD_MEDIA_TYPE_IMAGE : is_video(p) ? UPLOAD_MEDIA_TYPE_VIDEO
                                                                             : UPLOAD_MEDIA_TYPE_FILE;
        UploadResult r = co_await upload_media_to_weixin(api_base_, p, to, *bot_token_, type);
        Json item = Json::object();
        Json inner = Json::object();
        if (type == UPLOAD_MEDIA_TYPE_IMAGE) {
          inner["media"] = outbound_media(r);
          inner["mid_size"] = r.filesize_ciphertext;
          item["type"] = 2;
          item["image_item"] = std::move(inner);
        } else if (type == UPLOAD_MEDIA_TYPE_VIDEO) {
          inner["media"] = outbound_media(r);
          inner["video_size"] = r.filesize_ciphertext;
          item["type"] = 5;
          item["video_item"] = std::move(inner);
        } else {
          inner["file_name"] = stdfs::path(p).filename().string();
          inner["media"] = outbound_media(r);
          inner["len"] = std::to_string(r.filesize);
          item["type"] = 4;
          item["file_item"] = std::move(inner);
        }
        items.push_back(std::move(item));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        upload_error = e.what();
      }
      if (!upload_error.empty()) log::error("Failed to upload media {}: {}", p, upload_error);
    }
    if (items.empty()) {
      Json text_item = Json::object();
      text_item["type"] = 1;
      text_item["text_item"] = Json{{"text", msg.content}};
      items.push_back(std::move(text_item));
    }
    int status = 0;
    std::string body;
    for (Json& item : items) status = co_await _send_item(to, context_token, std::move(item), body);
    if (status == 200)
      log::info("Message sent to {} successfully", to);
    else
      log::error("Send failed: HTTP {} {}", status, body);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending message: {}", failure);
}

// ---- binding ----

awaitable<Json> get_weixin_qrcode(std::string api_base) {
  std::string failure;
  Json result;
  try {
    net::HttpRequest req;
    req.url = text::rstrip(api_base, "/") + "/ilink/bot/get_bot_qrcode?bot_type=3";
    req.timeout = std::chrono::seconds(60);
    req.connect_timeout = kConnectTimeout;
    req.max_body_bytes = int64_t{4} << 20;
    req.fail_on_http_error = true;
    net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
    if (resp.status < 200 || resp.status > 299) throw std::runtime_error("HTTP " + std::to_string(resp.status));
    const Json data = resp.json();
    const std::string qrcode = member_text(data, "qrcode");
    std::string img;
    // The picture is looked for under several member names; the first that holds a non-empty
    // string wins, and `img` stays empty when none does.
    for (const char* name : {"qrcode_img_content", "qr_img_content", "qr_img", "qrcode_img", "img_content"}) {
      img = member_text(data, name);
      if (!img.empty()) break;
    }
    Json url = nullptr;
    // An address or a data URL is used as it stands. Anything else must be bare base64: it is
    // decoded only to test it, the bytes are discarded, and the PNG prefix is added to the
    // original text.
    if (img.rfind("http", 0) == 0 || img.rfind("data:image", 0) == 0) {
      url = img;
    } else if (!img.empty()) {
      try {
        base64::decode(img);
        url = "data:image/png;base64," + img;
      } catch (const std::exception& e) {
        // A bad picture is not fatal: `url` stays null, so the code is drawn from the ticket
        // instead if there is one.
        log::error("Failed to decode QR image content: {}", e.what());
      }
    }
    // The ticket is a live login credential: it is drawn here, never handed to an outside service.
    if (url.is_null() && !qrcode.empty()) url = qr_png_data_url(qrcode);
    result = Json::object();
    result["qrcode"] = qrcode;
    result["qrcode_url"] = url;
    result["qrcode_img_content"] = img;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("Failed to get WeChat QR code: {}", failure);
    // The caller gets a plain runtime_error carrying the message text, whatever type was caught;
    // only cancellation keeps its own type.
    throw std::runtime_error(failure);
  }
  co_return result;
}

awaitable<Json> check_weixin_qrcode_status(std::string api_base, std::string qrcode) {
  std::string failure;
  Json result;
  try {
    net::HttpRequest req;
    // The ticket is escaped because a character such as "&" in it would otherwise end the query
    // parameter early.
    req.url = text::rstrip(api_base, "/") + "/ilink/bot/get_qrcode_status?qrcode=" + text::percent_encode(qrcode);
    req.headers = {{"iLink-App-ClientVersion", "1"}};
    req.timeout = std::chrono::seconds(35);
    req.connect_timeout = kConnectTimeout;
    req.max_body_bytes = int64_t{1} << 20;
    req.fail_on_http_error = true;
    net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
    result = resp.json();
    if (!result.is_object()) throw std::runtime_error("answer is not a JSON object");
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("Failed to check QR code status: {}", failure);
    throw std::runtime_error(failure);
  }
  co_return result;
}

namespace {

// Sets channels.weixin.botToken in the file at `path`, keeping every other member as read.
void write_weixin_token(const stdfs::path& path, const std::string& token) {
  Json root = Json::object();
  if (auto raw = fs::read_file(path)) {
    root = json::parse(*raw);
    if (!root.is_object()) throw std::runtime_error("configuration file does not hold a JSON object");
  }
  Json& channels = root["channels"];
  if (!channels.is_object()) channels = Json::object();
  Json& weixin = channels["weixin"];
  if (!weixin.is_object()) weixin = Json::object();
  weixin["botToken"] = token;
  json::DumpOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = false;
  fs::ensure_dir(path.parent_path());
  fs::write_file_atomic(path, json::dumps(root, opt), fs::Access::owner_only);
}

}  // namespace

bool save_weixin_bot_token(const std::string& bot_token) {
  return save_weixin_bot_token(bot_token, config::get_config_path());
}

bool save_weixin_bot_token(const std::string& bot_token, const stdfs::path& config_path) {
  // Stripping serves only this test; the token is stored exactly as given.
  if (text::strip(bot_token).empty()) {
    log::error("Failed to save bot token: empty token");
    return false;
  }
  // Read, parse and write errors all become a logged false, so callers need only check the result.
  try {
    write_weixin_token(config_path, bot_token);
    log::info("Saved WeChat bot token to {}", config_path.string());
    return true;
  } catch (const std::exception& e) {
    log::error("Failed to save bot token: {}", e.what());
    return false;
  }
}

// Shares the writer with saving but skips the blank check and lets exceptions through. A channel
// later built from this configuration sees an empty token and stays idle.
void clear_weixin_bot_token(const stdfs::path& config_path) { write_weixin_token(config_path, ""); }

}  // namespace tavrel::channels::weixin
