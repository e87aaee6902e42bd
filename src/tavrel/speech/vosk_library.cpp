#include "tavrel/speech/vosk_library.hpp"

#include <dlfcn.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::speech {
namespace {

// Opaque handles of the C API.
struct VoskModelHandle;
struct VoskRecognizerHandle;

// Prototypes as the C API declares them (vosk_api.h, which we do not ship).
struct VoskApi {
  void (*set_log_level)(int) = nullptr;
  VoskModelHandle* (*model_new)(const char*) = nullptr;
  void (*model_free)(VoskModelHandle*) = nullptr;
  VoskRecognizerHandle* (*recognizer_new)(VoskModelHandle*, float) = nullptr;
  void (*recognizer_free)(VoskRecognizerHandle*) = nullptr;
  void (*recognizer_set_words)(VoskRecognizerHandle*, int) = nullptr;
  int (*accept_waveform)(VoskRecognizerHandle*, const char*, int) = nullptr;
  const char* (*result)(VoskRecognizerHandle*) = nullptr;
  const char* (*partial_result)(VoskRecognizerHandle*) = nullptr;
  const char* (*final_result)(VoskRecognizerHandle*) = nullptr;
};

template <class F>
bool bind(void* handle, const char* name, F& fn, std::string* error) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && error) *error = std::string("missing function ") + name;
  return fn != nullptr;
}

// The strings the library returns belong to the recognizer and change on the next call: copy them.
std::string copy_result(const char* s) { return s ? std::string(s) : std::string(); }

class VoskRecognizer final : public Recognizer {
 public:
  VoskRecognizer(std::shared_ptr<const VoskApi> api, std::shared_ptr<VoskModelHandle> model,
                 VoskRecognizerHandle* rec)
      : api_(std::move(api)), model_(std::move(model)), rec_(rec) {}
  ~VoskRecognizer() override { api_->recognizer_free(rec_); }

  int accept_waveform(std::string_view pcm) override {
    // The C API takes an int length; real blocks are a few kilobytes, but never let a huge one wrap.
    int last = 0;
    do {
      const auto n = static_cast<int>(std::min<std::size_t>(pcm.size(), INT_MAX - 1));
      last = api_->accept_waveform(rec_, pcm.data(), n);
      if (last < 0) return last;
      pcm.remove_prefix(static_cast<std::size_t>(n));
    } while (!pcm.empty());
    return last;
  }
  std::string result() override { return copy_result(api_->result(rec_)); }
  std::string partial_result() override { return copy_result(api_->partial_result(rec_)); }
  std::string final_result() override { return copy_result(api_->final_result(rec_)); }

 private:
  std::shared_ptr<const VoskApi> api_;
  std::shared_ptr<VoskModelHandle> model_;  // the library counts references too; this is for us
  VoskRecognizerHandle* rec_;
};

class VoskModel final : public SpeechModel {
 public:
  VoskModel(std::shared_ptr<const VoskApi> api, VoskModelHandle* model)
      : api_(api), model_(model, [api](VoskModelHandle* m) { api->model_free(m); }) {}

  std::unique_ptr<Recognizer> new_recognizer(int sample_rate) override {
    VoskRecognizerHandle* rec = api_->recognizer_new(model_.get(), static_cast<float>(sample_rate));
    if (!rec) throw std::runtime_error("Failed to create a recognizer");
    api_->recognizer_set_words(rec, 1);
    return std::make_unique<VoskRecognizer>(api_, model_, rec);
  }

 private:
  std::shared_ptr<const VoskApi> api_;
  std::shared_ptr<VoskModelHandle> model_;
};

class VoskEngine final : public SpeechEngine {
 public:
  explicit VoskEngine(std::shared_ptr<const VoskApi> api) : api_(std::move(api)) {}

  std::unique_ptr<SpeechModel> load_model(const std::filesystem::path& dir) override {
    // The library reports why on standard error and answers only "no model".
    VoskModelHandle* model = api_->model_new(dir.c_str());
    if (!model) throw std::runtime_error("Failed to create a model from " + dir.string());
    return std::make_unique<VoskModel>(api_, model);
  }

 private:
  std::shared_ptr<const VoskApi> api_;
};

}  // namespace

std::shared_ptr<SpeechEngine> open_vosk_library(const std::string& file, std::string* error) {
  // Never closed: the library starts threads and keeps static state of its own.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (error) {
      const char* why = dlerror();
      *error = why ? why : "cannot open " + file;
    }
    return nullptr;
  }
  auto api = std::make_shared<VoskApi>();
  if (!bind(handle, "vosk_set_log_level", api->set_log_level, error) ||
      !bind(handle, "vosk_model_new", api->model_new, error) ||
      !bind(handle, "vosk_model_free", api->model_free, error) ||
      !bind(handle, "vosk_recognizer_new", api->recognizer_new, error) ||
      !bind(handle, "vosk_recognizer_free", api->recognizer_free, error) ||
      !bind(handle, "vosk_recognizer_set_words", api->recognizer_set_words, error) ||
      !bind(handle, "vosk_recognizer_accept_waveform", api->accept_waveform, error) ||
      !bind(handle, "vosk_recognizer_result", api->result, error) ||
      !bind(handle, "vosk_recognizer_partial_result", api->partial_result, error) ||
      !bind(handle, "vosk_recognizer_final_result", api->final_result, error))
    return nullptr;
  // Kaldi's informational lines would otherwise flood the log on every model load.
  api->set_log_level(-1);
  return std::make_shared<VoskEngine>(std::move(api));
}

namespace {

// The library found beside the program, else on the library search path; null when neither opens.
std::shared_ptr<SpeechEngine> opened_library(std::string* reasons_out) {
  static std::string reasons;
  static const std::shared_ptr<SpeechEngine> engine = [] {
    std::vector<std::string> candidates;
    if (const auto dir = fs::program_dir()) candidates.push_back((*dir / "libvosk.so").string());
    candidates.emplace_back("libvosk.so");
    for (const auto& file : candidates) {
      std::string why;
      if (auto found = open_vosk_library(file, &why)) {
        log::debug("[STT] Vosk library opened: {}", file);
        return found;
      }
      if (!reasons.empty()) reasons += "; ";
      reasons += why;
    }
    log::warning("[STT] Vosk library not available ({}): speech recognition will not work", reasons);
    return std::shared_ptr<SpeechEngine>();
  }();
  if (reasons_out) *reasons_out = reasons;
  return engine;
}

// Opens the library when the first model is loaded: it maps megabytes and starts nothing useful
// until then, and most starts have no model at all.
class LazyVoskEngine : public SpeechEngine {
 public:
  std::unique_ptr<SpeechModel> load_model(const std::filesystem::path& dir) override {
    std::string reasons;
    const std::shared_ptr<SpeechEngine> engine = opened_library(&reasons);
    if (!engine) throw std::runtime_error("Vosk library not available (" + reasons + ")");
    return engine->load_model(dir);
  }
};

}  // namespace

std::shared_ptr<SpeechEngine> vosk_engine() {
  static const std::shared_ptr<SpeechEngine> engine = std::make_shared<LazyVoskEngine>();
  return engine;
}

}  // namespace tavrel::speech
