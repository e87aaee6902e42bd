#pragma once

// Spoken replies: cleans Markdown replies for reading aloud and turns them into MP3 files through
// the online read-aloud service, or offline (espeak-ng + LAME) when the service cannot be reached.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel::speech {

struct TTSConfig {
  std::optional<bool> enabled;
  std::optional<std::string> voice, rate, volume, pitch;
};

class TTSManager {
 public:
  // (file, message id) of one synthesized queue record.
  using QueueCallback = std::function<void(const std::filesystem::path&, const std::optional<std::string>&)>;

  explicit TTSManager(TTSConfig config);
  TTSManager();
  ~TTSManager();
  TTSManager(const TTSManager&) = delete;
  TTSManager& operator=(const TTSManager&) = delete;

  bool is_enabled() const;
  void enable();
  void disable();

  const std::string& voice() const;
  const std::string& rate() const;
  const std::string& volume() const;
  const std::string& pitch() const;
  void set_voice(std::string voice);
  void set_parameters(std::optional<std::string> rate, std::optional<std::string> volume,
                      std::optional<std::string> pitch);

  // Path of an MP3 holding the spoken text (the caller owns and deletes it), or nullopt.
  awaitable<std::optional<std::filesystem::path>> text_to_speech_async(std::string text);
  awaitable<std::optional<std::filesystem::path>> text_to_speech_async(std::string text,
                                                                         std::filesystem::path output_file);

  awaitable<void> add_to_queue(std::string text, std::optional<std::string> message_id);
  awaitable<void> process_queue(QueueCallback callback);
  awaitable<void> process_queue();

  static const std::vector<std::string>& get_available_voices();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string format_text_for_tts(std::string_view text);

}  // namespace tavrel::speech
