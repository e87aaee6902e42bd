/*
 * Turns text into MP3 files, one text at a time or from a queue drained by a single worker loop.
 * Both routes meet in text_to_speech_async(), which cleans the text, takes the current settings
 * from Impl, synthesizes online or else offline, and writes the audio to a file. Queued records
 * wait until process_queue() is called; it returns once the queue is empty, so later records need
 * a new call. The flags and settings are plain fields without a lock, so calls must not overlap on
 * several threads.
 */
#include "tavrel/speech/tts_manager.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <system_error>

#include "tavrel/speech/offline_speech.hpp"
#include "tavrel/speech/read_aloud_client.hpp"
#include "tavrel/core/async_queue.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::speech {

namespace {

struct QueueRecord {
  std::string text;
  std::optional<std::string> message_id;
};

// A new empty file named "....mp3" in the temporary directory, owned by the caller.
std::filesystem::path make_temp_mp3() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-tts-XXXXXX.mp3").string();
  // The 4 is the length of ".mp3", which mkstemps keeps while it overwrites the six X's in the
  // buffer. The file exists from here on, so the name cannot be taken by another process.
  const int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a temporary file");
  ::close(fd);
  return tmpl;
}

// The read-aloud service first; when it cannot be reached at all, espeak-ng. A service that was
// reached and refused the text (unknown voice, bad parameter, no audio) is a failure: speaking
// with another voice than the one chosen would hide the mistake.
awaitable<std::string> synthesize(std::string text, SpeechParams params) {
  // Holds the reason past the handler: C++ forbids co_await inside a catch block, so the offline
  // attempt has to run after it.
  std::optional<std::string> unreachable;
  try {
    ReadAloudClient client;
    co_return co_await client.synthesize(text, params);
  } catch (const ReadAloudError& e) {
    if (!e.unreachable()) throw;
    unreachable = e.what();
  }
  std::string audio;
  try {
    audio = co_await synthesize_offline(text, params);
  } catch (const Cancelled&) {
    // Cancellation has to pass unchanged; the handler below would report it as a failed synthesis.
    throw;
  } catch (const std::exception& e) {
    log::error("[TTS] Online service unavailable ({}); offline synthesis failed: {}", *unreachable, e.what());
    throw std::runtime_error("online service unavailable (" + *unreachable + "); offline synthesis failed: " +
                             e.what());
  }
  log::info("[TTS] Online service unavailable ({}); synthesized offline with espeak-ng", *unreachable);
  co_return audio;
}

}  // namespace

struct TTSManager::Impl {
  bool enabled = false;
  std::string voice = "zh-CN-XiaoxiaoNeural";
  std::string rate = "+0%";
  std::string volume = "+0%";
  std::string pitch = "+0Hz";
  AsyncQueue<QueueRecord> queue;
  // True while a process_queue() worker runs; a second worker is turned away by it.
  bool is_playing = false;
  // Set by disable(), cleared when a worker starts, and read between records.
  bool stop_requested = false;
};

TTSManager::TTSManager() : TTSManager(TTSConfig{}) {}

TTSManager::TTSManager(TTSConfig config) : impl_(std::make_unique<Impl>()) {
  // Only the settings present in the config replace the defaults in Impl.
  if (config.enabled) impl_->enabled = *config.enabled;
  if (config.voice) impl_->voice = *config.voice;
  if (config.rate) impl_->rate = *config.rate;
  if (config.volume) impl_->volume = *config.volume;
  if (config.pitch) impl_->pitch = *config.pitch;
  log::info("TTS Manager initialized (enabled={}, voice={})", text::py_bool(impl_->enabled), impl_->voice);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
TTSManager::~TTSManager() = default;

bool TTSManager::is_enabled() const { return impl_->enabled; }

// Starts no worker: the caller still has to run process_queue().
void TTSManager::enable() {
  impl_->enabled = true;
  log::info("TTS enabled");
}

void TTSManager::disable() {
  impl_->enabled = false;
  // A worker in the middle of a synthesis finishes that record, callback included, and leaves its
  // loop before the next one.
  impl_->stop_requested = true;
  while (impl_->queue.try_pop()) {
  }
  log::info("TTS disabled and queue cleared");
}

// These getters return references into Impl, so a later setter changes what a held reference
// shows.
const std::string& TTSManager::voice() const { return impl_->voice; }
const std::string& TTSManager::rate() const { return impl_->rate; }
const std::string& TTSManager::volume() const { return impl_->volume; }
const std::string& TTSManager::pitch() const { return impl_->pitch; }

void TTSManager::set_voice(std::string voice) {
  impl_->voice = std::move(voice);
  log::info("TTS voice set to: {}", impl_->voice);
}

// An absent value keeps the current setting: passing only rate "+10%" leaves volume and pitch as
// they were.
void TTSManager::set_parameters(std::optional<std::string> rate, std::optional<std::string> volume,
                                std::optional<std::string> pitch) {
  if (rate) impl_->rate = std::move(*rate);
  if (volume) impl_->volume = std::move(*volume);
  if (pitch) impl_->pitch = std::move(*pitch);
  log::info("TTS parameters updated: rate={}, volume={}, pitch={}", impl_->rate, impl_->volume, impl_->pitch);
}

awaitable<std::optional<std::filesystem::path>> TTSManager::text_to_speech_async(std::string text) {
  // The empty path asks the overload below for a new temporary file.
  co_return co_await text_to_speech_async(std::move(text), std::filesystem::path());
}

awaitable<std::optional<std::filesystem::path>> TTSManager::text_to_speech_async(std::string text,
                                                                               std::filesystem::path output_file) {
  // nullopt stands for disabled, nothing to speak and failed synthesis alike; only cancellation is
  // thrown once synthesis has begun.
  if (!impl_->enabled || text::strip(text).empty()) co_return std::nullopt;
  const std::string cleaned = format_text_for_tts(text);
  // Text can vanish in cleaning: a reply that is one fenced code block becomes empty.
  if (text::strip(cleaned).empty()) {
    log::debug("Text is empty after formatting, skipping TTS");
    co_return std::nullopt;
  }
  // A change of voice or prosody during this synthesis applies to the next one.
  SpeechParams params;
  params.voice = impl_->voice;
  params.rate = impl_->rate;
  params.volume = impl_->volume;
  params.pitch = impl_->pitch;

  // Marks a temporary file made here, the only kind removed on failure; a path given by the caller
  // is left alone.
  bool created = false;
  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    if (output_file.empty()) {
      output_file = make_temp_mp3();
      created = true;
    }
    const std::string audio = co_await synthesize(cleaned, params);
    fs::write_file_atomic(output_file, audio, fs::Access::keep, false);
    log::debug("TTS generated: {}... -> {}", text::prefix(cleaned, 50), output_file.string());
    co_return output_file;
  } catch (const Cancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (created) {
    // The error_code overload keeps a failed removal from throwing and hiding the original
    // outcome.
    std::error_code ec;
    std::filesystem::remove(output_file, ec);
  }
  if (cancelled) throw Cancelled();
  log::error("TTS generation failed: {}", *failure);
  co_return std::nullopt;
}

awaitable<void> TTSManager::add_to_queue(std::string text, std::optional<std::string> message_id) {
  // While disabled, the record is dropped silently.
  if (!impl_->enabled) co_return;
  log::debug("Added to TTS queue: {}...", text::prefix(text, 50));
  impl_->queue.push(QueueRecord{std::move(text), std::move(message_id)});
}

awaitable<void> TTSManager::process_queue() { co_await process_queue(QueueCallback()); }

awaitable<void> TTSManager::process_queue(QueueCallback callback) {
  Impl& st = *impl_;
  // No suspension lies between this test and setting the mark, so two coroutines on one loop
  // cannot both get through.
  if (st.is_playing) co_return;
  st.is_playing = true;
  st.stop_requested = false;
  log::info("TTS queue processing started");
  // Leaves the running mark however the worker ends, cancellation included.
  struct Running {
    Impl& st;
    ~Running() {
      st.is_playing = false;
      log::info("TTS queue processing stopped");
    }
  } running{st};
  while (!st.queue.empty() && !st.stop_requested) {
    std::optional<std::string> failure;
    try {
      auto record = co_await st.queue.pop_for(std::chrono::seconds(1));
      // An empty pop goes back to the loop condition, which checks the queue and the stop flag
      // again.
      if (!record) continue;
      auto file = co_await text_to_speech_async(record->text);
      // Without a file the record is skipped and the callback is not told.
      if (file) {
        if (callback) {
          callback(*file, record->message_id);
        } else {
          log::info("TTS ready: {}", file->string());
        }
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // An exception, including one thrown by the callback, costs only this record; the loop goes
      // on.
      failure = e.what();
    }
    if (failure) log::error("Error processing TTS queue: {}", *failure);
  }
}

// A fixed list that set_voice() does not check against.
const std::vector<std::string>& TTSManager::get_available_voices() {
  static const std::vector<std::string> voices = {"zh-CN-XiaoxiaoNeural", "zh-CN-XiaoyiNeural", "zh-CN-YunxiNeural",
                                                  "zh-CN-YunyangNeural",  "zh-CN-XiaoyuNeural", "zh-CN-XiaohanNeural"};
  return voices;
}

}  // namespace tavrel::speech
