#pragma once

// The Telegram channel: the Bot API's long poll (getUpdates with an offset that confirms what was
// handled and a 30 s hold), text, photos, documents and voice in (files fetched through getFile and
// saved under the sender's media directory, voice converted to WAV when ffmpeg is there), replies
// out as HTML made from the model's Markdown and cut at Telegram's length limit, pictures and files
// out as uploads, and the "typing" action while a turn runs. A 429 answer is waited out for the time
// it names; a refused token (401) and a second poller on the same token (409) are reported once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/telegram/bot_api.hpp"
#include "tavrel/channels/telegram/telegram_config.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::channels::telegram {

struct PollTimings {
  std::chrono::seconds hold{30};  // the long poll's `timeout`
  // How long past the hold an answer may take before the poll counts as lost.
  std::chrono::milliseconds grace{std::chrono::seconds(15)};
  std::chrono::milliseconds first_retry{std::chrono::seconds(1)};
  std::chrono::milliseconds max_retry{std::chrono::seconds(60)};
};

class TelegramChannel : public BaseChannel {
 public:
  TelegramChannel(TelegramConfig config, bus::MessageBus& bus, PollTimings timings = {});
  ~TelegramChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // One update of getUpdates. Never throws (except on cancellation).
  awaitable<void> _on_update(Json update);

  // The offset the next getUpdates asks with (the last update handled + 1).
  int64_t offset() const { return offset_; }

 protected:
  // Questions go with inline buttons (callback data "perm:{request id}:{1|2|3}").
  bus::OutboundMessage _permission_message(const agent::permissions::ChatQuestion& question) override;

 private:
  struct Typing;

  awaitable<void> _poll();
  awaitable<void> _on_message(Json message);
  awaitable<void> _on_callback(Json query);
  // A call that waits out 429 answers (a few times, for the time Telegram names).
  awaitable<Json> _call(std::string method, Json params);
  awaitable<Json> _upload(std::string method, Json params, std::string field, std::filesystem::path file);
  // Fetches a file through getFile and saves it as `name` in the sender's media directory.
  awaitable<std::filesystem::path> _save_file(std::string file_id, std::string sender, std::string name);
  awaitable<void> _send_text(const std::string& chat_id, const std::string& markdown, const Json& reply_markup);
  awaitable<void> _send_question(const bus::OutboundMessage& msg);
  awaitable<void> _typing(std::string chat_id, std::shared_ptr<Typing> typing);
  void _start_typing(const std::string& chat_id);
  void _stop_typing(const std::string& chat_id);
  // An error text with the token taken out.
  std::string _clean(std::string text) const;

  TelegramConfig config_;
  BotApi api_;
  PollTimings timings_;
  std::optional<TaskGroup> tasks_;
  int64_t offset_ = 0;
  std::map<std::string, std::shared_ptr<Typing>> typing_;
};

}  // namespace tavrel::channels::telegram
