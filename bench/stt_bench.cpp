// Cost to the caller of handing one audio block (100 ms of 16 kHz mono PCM, 3,200 bytes) to a
// running recognition. The recognizer is a do-nothing double, so the thread keeps the queue short
// and the figure is the hand-over alone (plus building the block, as a frame handler would).

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tavrel/speech/stt_manager.hpp"
#include "tavrel/core/log.hpp"

using namespace tavrel;
using namespace tavrel::speech;

namespace {

std::atomic<int64_t> g_fed{0};

class SilentRecognizer : public Recognizer {
 public:
  int accept_waveform(std::string_view) override {
    g_fed.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::string result() override { return R"({"text": ""})"; }
  std::string partial_result() override { return R"({"partial": ""})"; }
  std::string final_result() override { return R"({"text": ""})"; }
};

class SilentModel : public SpeechModel {
 public:
  std::unique_ptr<Recognizer> new_recognizer(int) override { return std::make_unique<SilentRecognizer>(); }
};

class SilentEngine : public SpeechEngine {
 public:
  std::unique_ptr<SpeechModel> load_model(const std::filesystem::path&) override {
    return std::make_unique<SilentModel>();
  }
};

void BM_SttQueueAudioBlock(benchmark::State& state) {
  const auto old_level = log::level();
  log::set_level(log::Level::warning);
  {
    // Any existing directory serves: the double loads nothing from it.
    STTManager manager(STTConfig{std::filesystem::temp_directory_path(), 16000},
                       std::make_shared<SilentEngine>());
    manager.start_recognition([](const std::string&, bool) {});
    const std::string frame(3200, '\x11');
    g_fed = 0;
    for (auto _ : state) {
      std::string block(frame);
      manager.process_audio_bytes(std::move(block));
    }
    manager.stop_recognition();
    state.counters["fed_by_thread"] = static_cast<double>(g_fed.load());
  }
  log::set_level(old_level);
  state.SetBytesProcessed(state.iterations() * 3200);
}
BENCHMARK(BM_SttQueueAudioBlock);

}  // namespace
