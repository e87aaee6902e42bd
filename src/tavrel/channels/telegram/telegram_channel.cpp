#include "tavrel/channels/telegram/telegram_channel.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "tavrel/channels/failure_log.hpp"
#include "tavrel/channels/telegram/telegram_html.hpp"
#include "tavrel/channels/weixin/media.hpp"
#include "tavrel/core/backoff.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::telegram {

namespace stdfs = std::filesystem;
using json::member;
using json::member_id;
using json::member_text;

namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
constexpr int kRateLimitAttempts = 5;
constexpr auto kLongestRateWait = std::chrono::minutes(5);
// The typing action shows for about 5 s; it is renewed a little sooner, for at most this long.
constexpr auto kTypingEvery = std::chrono::seconds(4);
constexpr auto kLongestTyping = std::chrono::minutes(15);
constexpr std::size_t kMaxTypingChats = 100;
// A photo larger than this goes as a document (the Bot API's limit for photos).
constexpr int64_t kMaxPhotoBytes = int64_t{10} << 20;
// The longest voice clip converted (a WAV of it is about 58 MB).
constexpr int kLongestVoiceSeconds = 1800;
constexpr int kVoiceSampleRate = 16000;

std::string ms_name(const char* prefix, const char* ext) {
  return std::string(prefix) + "_" + std::to_string(time::now_ms()) + ext;
}

bool is_photo(const stdfs::path& path) {
  std::string ext = text::lower(path.extension().string());
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".bmp";
}

// A numeric chat id goes as a number, as Telegram documents it; anything else ("@channel") as text.
Json chat_ref(const std::string& chat_id) {
  if (!chat_id.empty() && chat_id.size() < 19 &&
      std::all_of(chat_id.begin() + (chat_id[0] == '-' ? 1 : 0), chat_id.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      chat_id != "-")
    return Json(std::stoll(chat_id));
  return Json(chat_id);
}

// "@alice" in allowFrom means the user name alice: the channel's sender ids are "{id}|{username}".
std::vector<std::string> allow_list(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  for (const std::string& entry : given) out.push_back(entry.starts_with('@') ? entry.substr(1) : entry);
  return out;
}

void remove_quietly(const stdfs::path& path) {
  std::error_code ec;
  if (!path.empty()) stdfs::remove(path, ec);
}

// The WAV of an OGG/Opus voice clip, or nothing when ffmpeg is missing or fails.
awaitable<std::optional<std::string>> voice_to_wav(const stdfs::path& ogg) {
  if (!find_executable("ffmpeg")) {
    log::warning("[Telegram] ffmpeg not found, voice message kept as OGG");
    co_return std::nullopt;
  }
  std::string tmpl = (stdfs::temp_directory_path() / "tavrel-voice-XXXXXX.wav").string();
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) co_return std::nullopt;
  ::close(fd);
  const stdfs::path wav = tmpl;
  std::optional<std::string> out;
  std::string failure;
  try {
    ProcessOptions run;
    run.timeout = std::chrono::seconds(120);
    run.out_limit = CaptureLimit{size_t{64} << 10, 0};
    run.err_limit = CaptureLimit{size_t{64} << 10, 0};
    std::vector<std::string> argv{"ffmpeg", "-y", "-loglevel", "error", "-i", ogg.string(), "-t",
                                  std::to_string(kLongestVoiceSeconds), "-ar", std::to_string(kVoiceSampleRate),
                                  "-ac", "1", wav.string()};
    ProcessResult result = co_await run_process(std::move(argv), run);
    if (result.exit_code != 0) {
      failure = "ffmpeg failed: " + text::rstrip(text::sanitize_utf8(result.err));
    } else {
      out = fs::read_file(wav);
      if (!out) failure = "ffmpeg wrote no WAV file";
    }
  } catch (const Cancelled&) {
    remove_quietly(wav);
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  remove_quietly(wav);
  if (!failure.empty()) log::warning("[Telegram] Voice conversion failed, kept as OGG: {}", failure);
  co_return out;
}

}  // namespace

struct TelegramChannel::Typing {
  Notifier wake;
  bool stopped = false;
  Clock::time_point until;
};

TelegramChannel::TelegramChannel(TelegramConfig config, bus::MessageBus& bus, PollTimings timings)
    : BaseChannel("telegram", allow_list(config.allow_from), bus),
      config_(std::move(config)),
      api_(config_.api_base, config_.token),
      timings_(timings) {}

TelegramChannel::~TelegramChannel() = default;

std::string TelegramChannel::_clean(std::string text) const {
  if (config_.token.empty()) return text;
  return text::replace_all(text, config_.token, "***");
}

awaitable<void> TelegramChannel::start() {
  if (config_.token.empty()) {
    log::error("Telegram bot token not configured: set channels.telegram.token to the token @BotFather gave");
    co_return;
  }
  running_ = true;
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "telegram channel");
  tasks_->spawn(_poll(), "telegram poll");
  log::info("Telegram bot started (long polling)");
}

awaitable<void> TelegramChannel::stop() {
  running_ = false;
  for (auto& [chat, typing] : typing_) {
    typing->stopped = true;
    typing->wake.notify_all();
  }
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + std::chrono::seconds(5));
  typing_.clear();
  log::info("Telegram bot stopped");
}

// ---- polling ----

awaitable<void> TelegramChannel::_poll() {
  Backoff backoff(timings_.first_retry, timings_.max_retry);
  FailureLog failures;
  bool auth_reported = false;
  bool conflict_reported = false;
  bool connected = false;
  for (;;) {
    std::optional<Clock::duration> wait;
    try {
      Json params = Json::object();
      params["offset"] = offset_;
      params["timeout"] = timings_.hold.count();
      params["allowed_updates"] = Json::array({"message", "callback_query"});
      const Json updates = co_await api_.call("getUpdates", std::move(params),
                                              std::chrono::duration_cast<std::chrono::milliseconds>(timings_.hold) +
                                                  timings_.grace);
      if (!connected || failures.in_row() > 0 || auth_reported || conflict_reported) {
        if (connected) log::info("[Telegram] Receiving updates again");
        else log::info("[Telegram] Connected, receiving updates");
      }
      connected = true;
      failures.connected();
      auth_reported = conflict_reported = false;
      backoff.reset();
      if (updates.is_array()) {
        for (const Json& update : updates) {
          const Json& id = member(update, "update_id");
          // Confirmed by the next poll whatever happens to it: an update that fails is not fetched forever.
          if (id.is_number_integer()) offset_ = std::max(offset_, id.get<int64_t>() + 1);
          co_await _on_update(update);
        }
      }
      continue;
    } catch (const Cancelled&) {
      throw;
    } catch (const BotApiError& e) {
      if (e.code() == 429 && e.retry_after()) {
        log::warning("[Telegram] Too many requests, polling again in {} s", *e.retry_after());
        wait = std::min<Clock::duration>(std::chrono::seconds(*e.retry_after()), kLongestRateWait);
      } else if (e.code() == 401 || e.code() == 404) {
        // A wrong token answers 404 for the whole bot path on some API servers.
        if (!auth_reported)
          log::error("[Telegram] The Bot API refused the token ({} {}): set channels.telegram.token to the token "
                     "@BotFather gave; retrying quietly",
                     e.code(), _clean(e.description()));
        auth_reported = true;
      } else if (e.code() == 409) {
        if (!conflict_reported)
          log::error("[Telegram] Another program receives this bot's updates (409 {}): stop the other poller or "
                     "delete its webhook; retrying quietly",
                     _clean(e.description()));
        conflict_reported = true;
      } else if (auto note = failures.failed()) {
        log::warning("[Telegram] Poll error: {}{}", _clean(e.what()), *note);
      }
    } catch (const net::HttpError& e) {
      if (e.kind() == net::HttpErrorKind::timeout && connected && failures.in_row() == 0) {
        // The hold ran out without an answer: ask again at once.
        log::debug("[Telegram] Poll went unanswered past its hold, polling again");
        continue;
      }
      if (auto note = failures.failed()) log::warning("[Telegram] Poll error: {}{}", _clean(e.what()), *note);
    } catch (const std::exception& e) {
      if (auto note = failures.failed()) log::warning("[Telegram] Poll error: {}{}", _clean(e.what()), *note);
    }
    co_await sleep_for(wait ? *wait : Clock::duration(backoff.next()));
  }
}

awaitable<void> TelegramChannel::_on_update(Json update) {
  std::string failure;
  try {
    if (const Json& message = member(update, "message"); message.is_object()) {
      co_await _on_message(message);
    } else if (const Json& query = member(update, "callback_query"); query.is_object()) {
      co_await _on_callback(query);
    } else {
      log::debug("[Telegram] Update {} ignored", member_id(update, "update_id"));
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error handling Telegram update: {}", _clean(failure));
}

awaitable<void> TelegramChannel::_on_message(Json message) {
  const Json& from = member(message, "from");
  const std::string user_id = member_id(from, "id");
  if (user_id.empty() || member(from, "is_bot") == true) co_return;
  const std::string username = member_text(from, "username");
  const std::string sender = username.empty() ? user_id : user_id + "|" + username;
  const std::string chat_id = member_id(member(message, "chat"), "id");
  if (chat_id.empty()) co_return;
  std::string said = member_text(message, "text");
  if (said.empty()) said = member_text(message, "caption");

  // The answer to a permission question the turn waits on is not a message for the agent.
  if (member(message, "text").is_string() && _take_permission_answer(sender, chat_id, said)) {
    _start_typing(chat_id);  // the turn goes on
    co_return;
  }
  if (!is_allowed(sender)) {
    // Refused before anything is downloaded; the base channel logs the refusal.
    co_await _handle_message(sender, chat_id, said);
    co_return;
  }

  std::string content = said;
  std::vector<std::pair<std::string, stdfs::path>> saved;
  auto fetch = [&](const char* kind, std::string file_id, std::string name) -> awaitable<std::optional<stdfs::path>> {
    std::string why;
    try {
      stdfs::path path = co_await _save_file(std::move(file_id), user_id, std::move(name));
      saved.emplace_back(kind, path);
      co_return path;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    }
    log::warning("[Telegram] Failed to download {} from {}: {}", kind, user_id, _clean(why));
    co_return std::nullopt;
  };

  if (const Json& photo = member(message, "photo"); photo.is_array() && !photo.empty()) {
    // The sizes come smallest first.
    if (!content.empty()) content += " ";
    content += "[图片] ";
    co_await fetch("图片", member_text(photo.back(), "file_id"), ms_name("image", ".jpg"));
  }
  if (const Json& doc = member(message, "document"); doc.is_object()) {
    std::string name = member_text(doc, "file_name");
    if (!content.empty() && !content.ends_with(' ')) content += " ";
    content += "[文件: " + (name.empty() ? std::string("未知文件") : name) + "] ";
    co_await fetch("文件", member_text(doc, "file_id"), weixin::safe_file_name(name, "file.bin"));
  }
  if (const Json& video = member(message, "video"); video.is_object()) {
    if (!content.empty() && !content.ends_with(' ')) content += " ";
    content += "[视频] ";
    co_await fetch("视频", member_text(video, "file_id"), ms_name("video", ".mp4"));
  }
  if (const Json& voice = member(message, "voice"); voice.is_object()) {
    if (!content.empty() && !content.ends_with(' ')) content += " ";
    content += "[语音] ";
    std::optional<stdfs::path> ogg = co_await fetch("语音", member_text(voice, "file_id"), ms_name("voice", ".ogg"));
    if (ogg) {
      if (std::optional<std::string> wav = co_await voice_to_wav(*ogg)) {
        stdfs::path wav_path = weixin::save_media_file(ogg->parent_path(), ogg->stem().string() + ".wav", *wav);
        remove_quietly(*ogg);
        saved.back().second = wav_path;
      }
    }
  }
  if (text::strip(content).empty() && saved.empty()) co_return;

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
  metadata["message_id"] = member(message, "message_id");
  metadata["user_id"] = user_id;
  metadata["username"] = username;
  metadata["chat_type"] = member_text(member(message, "chat"), "type");
  const std::optional<std::string> auth = providers::get_auth_token();
  metadata["auth_token"] = auth ? Json(*auth) : Json(nullptr);
  metadata["media_paths"] = media_paths;
  co_await _handle_message(sender, chat_id, content, {}, std::move(metadata));
  _start_typing(chat_id);
}

awaitable<void> TelegramChannel::_on_callback(Json query) {
  const Json& from = member(query, "from");
  const std::string user_id = member_id(from, "id");
  const std::string username = member_text(from, "username");
  const std::string sender = username.empty() ? user_id : user_id + "|" + username;
  const Json& message = member(query, "message");
  const std::string chat_id = member_id(member(message, "chat"), "id");
  const std::string data = member_text(query, "data");
  // "perm:{request id}:{choice}"
  std::string notice;
  bool answered = false;
  bool stale = false;
  const std::vector<std::string> parts = text::split(data, ":");
  if (parts.size() == 3 && parts[0] == "perm" && (parts[2] == "1" || parts[2] == "2" || parts[2] == "3")) {
    const auto choice = static_cast<PermissionChoice>(parts[2][0] - '0');
    const bool en = chat_language(chat_id) == "en";
    answered = _answer_permission(parts[1], sender, chat_id, choice);
    if (answered) notice = permission_choice_label(chat_id, choice);
    else if (_question_open(parts[1])) notice = en ? "Only the sender of the request can answer" : "只有发起请求的人可以回答";
    else notice = en ? "This question is closed" : "这个问题已经结束";
    stale = !answered && !_question_open(parts[1]);
  }
  Json params = Json::object();
  params["callback_query_id"] = member_text(query, "id");
  if (!notice.empty()) params["text"] = notice;
  co_await _call("answerCallbackQuery", std::move(params));
  if (answered || stale) {
    // The buttons go: the question is settled.
    Json edit = Json::object();
    edit["chat_id"] = chat_ref(chat_id);
    edit["message_id"] = member(message, "message_id");
    edit["reply_markup"] = Json{{"inline_keyboard", Json::array()}};
    std::string failure;
    try {
      co_await _call("editMessageReplyMarkup", std::move(edit));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log::debug("[Telegram] Could not remove the buttons: {}", _clean(failure));
  }
  if (answered) _start_typing(chat_id);
}

bus::OutboundMessage TelegramChannel::_permission_message(const agent::permissions::ChatQuestion& question) {
  bus::OutboundMessage msg;
  msg.channel = name_;
  msg.chat_id = question.chat_id;
  msg.content = permission_question_text(question, false);
  Json row = Json::array();
  for (PermissionChoice choice : {PermissionChoice::once, PermissionChoice::always, PermissionChoice::deny}) {
    Json button = Json::object();
    button["text"] = permission_choice_label(question.chat_id, choice);
    button["callback_data"] = "perm:" + question.request_id + ":" + std::to_string(static_cast<int>(choice));
    row.push_back(std::move(button));
  }
  Json data = Json::object();
  data["request_id"] = question.request_id;
  data["inline_keyboard"] = Json::array({std::move(row)});
  msg.metadata = Json::object();
  msg.metadata["type"] = "permission_request";
  msg.metadata["event_data"] = std::move(data);
  return msg;
}

awaitable<void> TelegramChannel::_send_question(const bus::OutboundMessage& msg) {
  _stop_typing(msg.chat_id);
  Json params = Json::object();
  params["chat_id"] = chat_ref(msg.chat_id);
  params["text"] = escape_html(msg.content);
  params["parse_mode"] = "HTML";
  params["reply_markup"] = Json{{"inline_keyboard", member(member(msg.metadata, "event_data"), "inline_keyboard")}};
  std::string failure;
  try {
    co_await _call("sendMessage", std::move(params));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending Telegram permission question to {}: {}", msg.chat_id, _clean(failure));
}

awaitable<stdfs::path> TelegramChannel::_save_file(std::string file_id, std::string sender, std::string name) {
  if (file_id.empty()) throw std::runtime_error("no file_id");
  Json params = Json::object();
  params["file_id"] = file_id;
  const Json file = co_await _call("getFile", std::move(params));
  const std::string file_path = member_text(file, "file_path");
  if (file_path.empty()) throw std::runtime_error("getFile gave no file_path (larger than 20 MB?)");
  const std::string data = co_await api_.download(file_path);
  co_return weixin::save_media_file(weixin::sender_media_dir(sender), name, data);
}

// ---- calls ----

awaitable<Json> TelegramChannel::_call(std::string method, Json params) {
  for (int attempt = 1;; ++attempt) {
    std::optional<int> wait;
    try {
      co_return co_await api_.call(method, params, kCallTimeout);
    } catch (const BotApiError& e) {
      if (e.code() != 429 || !e.retry_after() || attempt >= kRateLimitAttempts) throw;
      wait = *e.retry_after();
    }
    log::warning("[Telegram] Too many requests, {} again in {} s", method, *wait);
    co_await sleep_for(std::min<Clock::duration>(std::chrono::seconds(*wait), kLongestRateWait));
  }
}

awaitable<Json> TelegramChannel::_upload(std::string method, Json params, std::string field, stdfs::path file) {
  for (int attempt = 1;; ++attempt) {
    std::optional<int> wait;
    try {
      co_return co_await api_.upload(method, params, field, file);
    } catch (const BotApiError& e) {
      if (e.code() != 429 || !e.retry_after() || attempt >= kRateLimitAttempts) throw;
      wait = *e.retry_after();
    }
    log::warning("[Telegram] Too many requests, {} again in {} s", method, *wait);
    co_await sleep_for(std::min<Clock::duration>(std::chrono::seconds(*wait), kLongestRateWait));
  }
}

// ---- typing ----

void TelegramChannel::_start_typing(const std::string& chat_id) {
  if (!tasks_ || !running_) return;
  if (auto it = typing_.find(chat_id); it != typing_.end()) {
    it->second->until = Clock::now() + kLongestTyping;
    return;
  }
  if (typing_.size() >= kMaxTypingChats) return;
  auto typing = std::make_shared<Typing>();
  typing->until = Clock::now() + kLongestTyping;
  typing_[chat_id] = typing;
  tasks_->spawn(_typing(chat_id, typing), "telegram typing");
}

void TelegramChannel::_stop_typing(const std::string& chat_id) {
  auto it = typing_.find(chat_id);
  if (it == typing_.end()) return;
  it->second->stopped = true;
  it->second->wake.notify_all();
  typing_.erase(it);
}

awaitable<void> TelegramChannel::_typing(std::string chat_id, std::shared_ptr<Typing> typing) {
  while (!typing->stopped && Clock::now() < typing->until) {
    std::string failure;
    try {
      Json params = Json::object();
      params["chat_id"] = chat_ref(chat_id);
      params["action"] = "typing";
      co_await api_.call("sendChatAction", std::move(params), std::chrono::seconds(10));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) log::debug("[Telegram] Typing action failed: {}", _clean(failure));
    if (typing->stopped) break;
    co_await typing->wake.wait_until(Clock::now() + kTypingEvery);
  }
  if (auto it = typing_.find(chat_id); it != typing_.end() && it->second == typing) typing_.erase(it);
}

// ---- sending ----

awaitable<void> TelegramChannel::_send_text(const std::string& chat_id, const std::string& markdown,
                                            const Json& reply_markup) {
  const std::vector<std::string> pieces = split_html(markdown_to_html(markdown));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Json params = Json::object();
    params["chat_id"] = chat_ref(chat_id);
    params["text"] = pieces[i];
    params["parse_mode"] = "HTML";
    if (i + 1 == pieces.size() && !reply_markup.is_null()) params["reply_markup"] = reply_markup;
    try {
      co_await _call("sendMessage", params);
      continue;
    } catch (const BotApiError& e) {
      if (e.code() != 400 || !text::contains(e.description(), "parse entities")) throw;
      log::warning("[Telegram] Telegram refused the message's markup ({}), sending it as plain text", e.description());
    }
    params["text"] = html_to_text(pieces[i]);
    params.erase("parse_mode");
    co_await _call("sendMessage", params);
  }
}

awaitable<void> TelegramChannel::send(const bus::OutboundMessage& msg) {
  if (!running_) {
    log::warning("Telegram channel not running, message to {} dropped", msg.chat_id);
    co_return;
  }
  const std::string event_type =
      msg.metadata.is_object() ? member_text(msg.metadata, "type") : std::string();
  if (event_type == "permission_request") {
    co_await _send_question(msg);
    co_return;
  }
  // Events of the desktop application (progress, compression notices) have nothing to show here.
  if (!event_type.empty()) co_return;
  _stop_typing(msg.chat_id);
  std::string failure;
  try {
    if (!text::strip(msg.content).empty()) co_await _send_text(msg.chat_id, msg.content, Json());
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Error sending Telegram message to {}: {}", msg.chat_id, _clean(failure));

  std::vector<std::pair<stdfs::path, bool>> uploads;  // (file, as a photo)
  for (const std::string& item : msg.media) uploads.emplace_back(item, true);
  for (const std::string& item : msg.files) uploads.emplace_back(item, is_photo(item));
  for (auto& [path, photo] : uploads) {
    std::string why;
    try {
      std::error_code ec;
      const auto size = stdfs::file_size(path, ec);
      if (ec || !stdfs::is_regular_file(path, ec)) {
        log::error("File not found: {}", path.string());
        continue;
      }
      const bool as_photo = photo && static_cast<int64_t>(size) <= kMaxPhotoBytes;
      Json params = Json::object();
      params["chat_id"] = msg.chat_id;
      co_await _upload(as_photo ? "sendPhoto" : "sendDocument", std::move(params), as_photo ? "photo" : "document", path);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) log::error("Failed to send {} to Telegram chat {}: {}", path.filename().string(), msg.chat_id, _clean(why));
  }
}

}  // namespace tavrel::channels::telegram
