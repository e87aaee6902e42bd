// The speech requests of a desktop window: spoken replies on or off and their voice, dictation and
// its audio.

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/resources/resource_manager.hpp"
#include "tavrel/speech/stt_manager.hpp"
#include "tavrel/speech/tts_manager.hpp"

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
    if (auto state = resources::resource_manager().download_state("vosk")) {
      p["error"] = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
    } else {
      p["error"] = "语音识别未启用";
    }
    _reply(c, p);
    co_return;
  }
  stt_manager_->process_audio_bytes(std::move(data));
}

struct WebChannel::SpeechHandlers {
  // The voice and the rate, volume and pitch texts of a frame, each where the frame gives one.
  static void apply_tts_parameters(WebChannel& ch, const Json& data) {
    const Json voice = member(data, "voice"), rate = member(data, "rate"), volume = member(data, "volume"),
               pitch = member(data, "pitch");
    if (data.contains("voice") && voice.is_string()) ch.tts_manager_->set_voice(voice.get<std::string>());
    auto opt = [](const Json& v) -> std::optional<std::string> {
      if (v.is_string()) return v.get<std::string>();
      return std::nullopt;
    };
    if (opt(rate) || opt(volume) || opt(pitch)) ch.tts_manager_->set_parameters(opt(rate), opt(volume), opt(pitch));
  }

  static awaitable<void> on_tts_toggle(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    if (truthy(member(data, "enabled"))) {
      ch.tts_manager_->enable();
    } else {
      ch.tts_manager_->disable();
    }
    apply_tts_parameters(ch, data);
    log::info("TTS toggled: {} by {}, params: voice={}, rate={}, volume={}, pitch={}",
              text::py_bool(truthy(member(data, "enabled"))), c.id, shown(member(data, "voice")),
              shown(member(data, "rate")), shown(member(data, "volume")), shown(member(data, "pitch")));
    co_return;
  }

  static awaitable<void> on_tts_params_update(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    apply_tts_parameters(ch, data);
    log::info("TTS parameters updated by {}: voice={}, rate={}, volume={}, pitch={}", c.id,
              shown(member(data, "voice")), shown(member(data, "rate")), shown(member(data, "volume")),
              shown(member(data, "pitch")));
    co_return;
  }

  static awaitable<void> on_stt_start(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    log::info("STT start requested by {}", c.id);
    if (!ch.stt_manager_->is_enabled()) {
      std::string message;
      if (auto state = resources::resource_manager().download_state("vosk")) {
        message = fmt::format("语音识别组件正在下载中（{}%），请稍后再试", state->percent);
      } else {
        message = "语音识别未启用，请先下载Vosk模型";
      }
      limited(c.warnings, log::Level::warning, "STT not ready: {}", message);
      ch._reply(c, error_content(message));
      co_return;
    }
    auto stt = ch.stt_manager_;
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
    bool started = stt->start_recognition([self = &ch, link = ch.link_, id](const std::string& text, bool is_final) {
      link.post([self, id, text, is_final] { self->_send_stt_result(id, text, is_final); });
    });
    if (!started) {
      c.client->stt_active = false;
      ch._reply(c, error_content("启动语音识别失败"));
    }
  }

  static awaitable<void> on_stt_stop(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    log::info("STT stop requested by {}", c.id);
    c.client->stt_active = false;
    auto stt = ch.stt_manager_;
    auto stop = [stt] { stt->stop_recognition(); };
    co_await worker_pool().run(std::move(stop));
  }
};

void add_speech_requests(RequestTable& table) {
  using H = WebChannel::SpeechHandlers;
  table.add("tts_toggle", "on_tts_toggle", H::on_tts_toggle);
  table.add("tts_params_update", "on_tts_params_update", H::on_tts_params_update);
  table.add("stt_start", "on_stt_start", H::on_stt_start);
  table.add("stt_stop", "on_stt_stop", H::on_stt_stop);
}

}  // namespace tavrel::channels::web
