// The speech requests of a desktop window: dictation audio and its start.

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/integrations/resource_manager.hpp"
#include "tavrel/speech/stt_manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

awaitable<void> WebChannel::_handle_binary_frame(Connection& c, std::string data) {
  if (!c.client->stt_active) {
    limited(c.warnings, log::Level::warning, "Received binary audio but STT not active for {}", c.id);
    co_return;
  }
  if (!stt_manager_->has_model()) {
    Json p = Json::object();
    p["type"] = "stt_error";
    if (auto state = integrations::resource_manager().download_state("vosk")) {
      p["error"] = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
    } else {
      p["error"] = "语音识别未启用";
    }
    _reply(c, p);
    co_return;
  }
  stt_manager_->process_audio_bytes(std::move(data));
}

awaitable<void> WebChannel::_on_stt_start(Connection& c) {
  log::info("STT start requested by {}", c.id);
  if (!stt_manager_->is_enabled()) {
    std::string message;
    if (auto state = integrations::resource_manager().download_state("vosk")) {
      message = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
    } else {
      message = "语音识别未启用，请先下载Vosk模型";
    }
    limited(c.warnings, log::Level::warning, "STT not ready: {}", message);
    _reply(c, error_content(message));
    co_return;
  }
  auto stt = stt_manager_;
  if (c.client->stt_active) {
    log::info("STT already active, stopping previous session for {}", c.id);
    c.client->stt_active = false;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
    co_await sleep_for(std::chrono::milliseconds(100));
  }
  c.client->stt_active = true;
  // Results arrive on the recognition thread; they are delivered on this loop. The recognition is
  // stopped before the window or the channel goes away, and stop() lets posted results run first.
  const std::string id = c.id;
  bool started = stt->start_recognition([this, link = link_, id](const std::string& text, bool is_final) {
    link.post([this, id, text, is_final] { _send_stt_result(id, text, is_final); });
  });
  if (!started) {
    c.client->stt_active = false;
    _reply(c, error_content("启动语音识别失败"));
  }
}

}  // namespace tavrel::channels::web
