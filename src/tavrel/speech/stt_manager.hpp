#pragma once

// Speech recognition for the desktop application: a Vosk model, one recognizer at a time, and the
// recognition thread that feeds it queued PCM audio and hands results to a callback.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel::speech {

inline constexpr const char* STT_MODEL_NAME = "vosk-model-small-cn-0.22";
inline constexpr int STT_MODEL_SIZE_MB = 42;
// Preference order: the large model first.
inline constexpr const char* STT_MODEL_PRIORITY[] = {"vosk-model-cn-0.22", "vosk-model-small-cn-0.22"};
// The resource store base (resource setting) + "/vosk-model-small-cn-0.22.zip".
std::string stt_model_url();

// What the recognition thread needs from a recognizer (Vosk's, or a test double). Results are the
// library's JSON texts.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // 1: an utterance ended (read result()); 0: still decoding; -1: error.
  virtual int accept_waveform(std::string_view pcm) = 0;
  virtual std::string result() = 0;          // {"text": ...}
  virtual std::string partial_result() = 0;  // {"partial": ...}
  virtual std::string final_result() = 0;    // {"text": ...}, flushes
};

class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  // A recognizer with word details on; throws on failure.
  virtual std::unique_ptr<Recognizer> new_recognizer(int sample_rate) = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  // Throws with a readable text when the model cannot be loaded.
  virtual std::unique_ptr<SpeechModel> load_model(const std::filesystem::path& dir) = 0;
};

// libvosk.so opened with dlopen (beside the program, else the library search path) when the first
// model is loaded, once per process; loading a model throws when the library cannot be opened.
std::shared_ptr<SpeechEngine> vosk_engine();

struct STTConfig {
  std::optional<std::filesystem::path> model_path;
  int sample_rate = 16000;
};

// Audio waiting for the recognizer is bounded to this much sound (at the manager's sample rate,
// 16-bit mono); blocks beyond it are dropped, with one log line per run of drops.
inline constexpr int STT_MAX_QUEUED_SECONDS = 30;

class STTManager {
 public:
  // (text, is_final); called on the recognition thread, or on the thread that stops the recognition.
  using ResultCallback = std::function<void(const std::string&, bool)>;

  // Construction may download the model and loads it (seconds): on the event loop, use load().
  explicit STTManager(STTConfig config);                                   // uses vosk_engine()
  STTManager(STTConfig config, std::shared_ptr<SpeechEngine> engine);       // null engine: library missing
  // A stop request ends a model download under way (the manager then stays disabled).
  STTManager(STTConfig config, std::shared_ptr<SpeechEngine> engine, std::stop_token stop);

  // Builds a manager on a worker thread (the library is opened there too) and resumes on the
  // caller's loop. Cancelling the caller stops a model download and waits for a load under way.
  static awaitable<std::shared_ptr<STTManager>> load(STTConfig config);
  static awaitable<std::shared_ptr<STTManager>> load(STTConfig config, std::shared_ptr<SpeechEngine> engine);
  // Stands in while load() runs elsewhere: no model (disabled), the path kept, nothing logged.
  static std::shared_ptr<STTManager> pending(STTConfig config);
  ~STTManager();  // stops a running recognition
  STTManager(const STTManager&) = delete;
  STTManager& operator=(const STTManager&) = delete;

  void enable();
  void disable();
  bool is_enabled() const;
  bool has_model() const;
  bool is_recognizing() const;
  const std::optional<std::filesystem::path>& model_path() const;
  int sample_rate() const;

  bool start_recognition(ResultCallback callback);
  // The same, with every result (the one delivered by stop_recognition too) handed to `callback`
  // on the loop behind `loop`, in order; nothing is delivered once that loop has shut down.
  bool start_recognition(ResultCallback callback, const Executor& loop);
  void stop_recognition();
  // Never block: the block goes to the end of the queue (dropped unless a recognition runs).
  void process_audio_bytes(std::string pcm);
  void process_audio(const std::vector<int>& samples);
  void finalize();

 private:
  struct Pending {};
  STTManager(Pending, STTConfig config);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fetches and unpacks the small model into `target_dir`/STT_MODEL_NAME. Blocking; a stop request
// ends the transfer within about a second (answering false).
bool download_model(const std::filesystem::path& target_dir,
                    std::function<void(int64_t, int64_t)> progress = {}, std::stop_token stop = {});

}  // namespace tavrel::speech
