#pragma once

// The WeChat channel: long-polls the ilink bot API with the bot token obtained by QR binding,
// turns each message (text, and media fetched from the CDN and saved in the sender's media
// directory) into an inbound message, and sends replies back as separate text, picture, video and
// file items. Also the binding functions the desktop's WeChat requests call.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/recent_ids.hpp"
#include "tavrel/core/lru_cache.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::channels::weixin {

// Users whose context tokens are kept.
inline constexpr std::size_t REMEMBERED_CONTEXT_TOKENS = 10000;

using json::Json;

// How long the channel waits for the service: a long poll the server holds (an empty one that runs
// out is normal and polled again at once), one media download from the CDN, and the pause after a
// failed poll.
struct WeixinLimits {
  std::chrono::milliseconds poll = std::chrono::seconds(35);
  std::chrono::milliseconds media = std::chrono::seconds(60);
  std::chrono::milliseconds retry = std::chrono::seconds(5);
};

class WeixinChannel : public BaseChannel {
 public:
  WeixinChannel(WeixinConfig config, bus::MessageBus& bus);
  WeixinChannel(WeixinConfig config, bus::MessageBus& bus, WeixinLimits limits);
  ~WeixinChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // One received message: stores its context token, saves its media, publishes it; a message whose
  // id was among the last 1000 is dropped. Never throws (except on cancellation).
  awaitable<void> _handle_update(Json msg);

  const std::string& cursor() const { return cursor_; }
  // Whether the polling task still runs (it ends for good on 401).
  bool polling() const { return polling_; }

 private:
  awaitable<void> _poll_loop();
  // Polls once; false when polling must end.
  awaitable<bool> _poll_once();
  awaitable<std::optional<std::filesystem::path>> _save_image(const Json& item, const std::string& user);
  awaitable<std::optional<std::filesystem::path>> _save_voice(const Json& item, const std::string& user);
  awaitable<std::optional<std::filesystem::path>> _save_file(const Json& item, const std::string& user);
  awaitable<std::optional<std::filesystem::path>> _save_video(const Json& item, const std::string& user);
  awaitable<int> _send_item(std::string to_user, std::string context_token, Json item, std::string& body);

  std::string api_base_;
  WeixinLimits limits_;
  std::optional<std::string> bot_token_;
  std::optional<TaskGroup> tasks_;
  bool client_open_ = false;
  bool polling_ = false;
  std::string cursor_;
  // The latest context token per user (a reply needs it); the users heard from least recently are
  // forgotten first.
  LruCache<std::string, std::string> context_tokens_{REMEMBERED_CONTEXT_TOKENS};
  // The service may hand a message out again; its id is checked before anything else is done.
  RecentIds seen_;
};

// The login code: {"qrcode", "qrcode_url" (image address or data URL, or null), "qrcode_img_content"}.
// Throws on failure (after logging it).
awaitable<Json> get_weixin_qrcode(std::string api_base);
// One status request (35 s at most); the answer unchanged. Throws on failure (after logging it).
awaitable<Json> check_weixin_qrcode_status(std::string api_base, std::string qrcode);
// Stores the token as channels.weixin.botToken of the configuration file (kept 0600, replaced
// atomically, everything else as read). False on a blank token or any failure.
bool save_weixin_bot_token(const std::string& bot_token);
bool save_weixin_bot_token(const std::string& bot_token, const std::filesystem::path& config_path);
// Sets channels.weixin.botToken to "" in the configuration file (created when missing). Throws.
void clear_weixin_bot_token(const std::filesystem::path& config_path);

}  // namespace tavrel::channels::weixin
