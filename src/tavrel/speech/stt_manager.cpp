#include "tavrel/speech/stt_manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/archive.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::speech {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kPollInterval = 500ms;  // the thread notices a cleared flag at least this often
constexpr auto kStopWait = 2000ms;
constexpr auto kFinalizeDelay = 200ms;
const std::string kFrame(60, '=');

// Ideographs, kana and CJK punctuation: scripts written without spaces between words. Hangul is
// left out on purpose, Korean separates words with spaces.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) ||    // unified ideographs
         (c >= 0x3400 && c <= 0x4DBF) ||    // extension A
         (c >= 0x20000 && c <= 0x3134F) ||  // extensions B to G
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0x3000 && c <= 0x30FF) ||    // CJK punctuation, hiragana, katakana
         (c >= 0x3100 && c <= 0x312F) ||    // bopomofo
         (c >= 0x31F0 && c <= 0x31FF) ||    // katakana extensions
         (c >= 0xFF00 && c <= 0xFFEF);      // full-width forms
}

// Vosk joins the words of a result with single spaces, which reads as "你好 世界" for Chinese
// models. Spaces between two CJK characters go; spaces next to Latin words stay.
std::string join_cjk_words(std::string_view s) {
  const std::u32string in = text::to_u32(s);
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    if (in[i] != U' ') {
      out.push_back(in[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < in.size() && in[end] == U' ') ++end;
    const bool between_cjk = !out.empty() && is_cjk(out.back()) && end < in.size() && is_cjk(in[end]);
    if (!between_cjk) out.append(in, i, end - i);
    i = end;
  }
  return text::from_u32(out);
}

// The text under `key` of one of the recognizer's JSON answers, trimmed and joined; "" when absent.
std::string result_text(const std::string& answer, const char* key) {
  const auto doc = json::parse(answer);
  if (!doc.is_object()) return {};
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return join_cjk_words(text::strip(it->get_ref<const std::string&>()));
}

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

struct StopMarker {};
using QueueItem = std::variant<std::string, StopMarker>;

// Everything one recognition shares between the caller and its thread. The thread holds its own
// reference, so a thread left behind by a stop that timed out never touches freed state.
struct Session {
  explicit Session(size_t max_queued) : max_queued_bytes(max_queued) {}

  std::mutex mu;  // guards queue, queued_bytes, dropping and finished
  std::condition_variable queue_cv;
  std::condition_variable finished_cv;
  std::deque<QueueItem> queue;
  const size_t max_queued_bytes;
  size_t queued_bytes = 0;  // audio in the queue
  bool dropping = false;    // in a run of dropped blocks (logged once)
  bool finished = false;

  std::atomic<bool> running{true};
  // Set when a stop gave up waiting: the thread then neither feeds nor delivers anything more.
  std::atomic<bool> abandoned{false};
  // Held while the recognizer or the callback is in use, so that the two threads never use the
  // recognizer at once and results reach the callback one at a time.
  std::mutex busy;

  std::shared_ptr<SpeechModel> model;  // declared first: outlives the recognizer made from it
  std::unique_ptr<Recognizer> recognizer;
  STTManager::ResultCallback callback;
  std::thread thread;  // touched by the caller's thread only

  void push(QueueItem item) {
    bool first_drop = false;
    {
      std::lock_guard lock(mu);
      if (finished) return;  // nobody left to read it
      if (const auto* audio = std::get_if<std::string>(&item)) {
        // A recognizer slower than the microphone (or a stuck one) must not let audio pile up.
        if (queued_bytes + audio->size() > max_queued_bytes) {
          first_drop = !dropping;
          dropping = true;
        } else {
          dropping = false;
          queued_bytes += audio->size();
          queue.push_back(std::move(item));
        }
      } else {
        queue.push_back(std::move(item));
      }
    }
    if (first_drop) {
      log::warning("[STT] Audio queue full ({} s of audio waiting); dropping audio until the recognizer catches up",
                   STT_MAX_QUEUED_SECONDS);
      return;
    }
    queue_cv.notify_one();
  }

  std::optional<QueueItem> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    if (!queue_cv.wait_for(lock, wait, [this] { return !queue.empty(); })) return std::nullopt;
    QueueItem item = std::move(queue.front());
    queue.pop_front();
    if (const auto* audio = std::get_if<std::string>(&item)) queued_bytes -= audio->size();
    return item;
  }
};

// A bounded wait for a lock that a stuck callback might hold forever.
bool lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The session whose recognition thread is the calling thread, if any (a callback that calls back
// into the manager must not wait for its own thread or lock what it already holds).
thread_local const Session* t_running_session = nullptr;

void deliver_from_thread(Session& s, const std::string& text, bool is_final) {
  // A stop that gave up on this thread has already told the receiver the recognition ended.
  if (!s.callback || s.abandoned.load()) return;
  try {
    s.callback(text, is_final);
  } catch (...) {
    log::error("Error in result callback: {}", what_of(std::current_exception()));
  }
}

void recognition_loop(std::shared_ptr<Session> s) {
  t_running_session = s.get();
  log::info("Recognition thread started");
  try {
    while (s->running.load()) {
      auto item = s->pop(kPollInterval);
      if (!item) continue;
      if (std::holds_alternative<StopMarker>(*item)) break;
      std::lock_guard busy(s->busy);
      if (s->abandoned.load()) break;
      const int status = s->recognizer->accept_waveform(std::get<std::string>(*item));
      if (status < 0) throw std::runtime_error("Failed to process waveform");
      if (status > 0) {
        const std::string text = result_text(s->recognizer->result(), "text");
        if (!text.empty()) {
          log::info("[STT] Final result: {}", text);
          deliver_from_thread(*s, text, true);
        }
      } else {
        const std::string partial = result_text(s->recognizer->partial_result(), "partial");
        if (!partial.empty()) deliver_from_thread(*s, partial, false);
      }
    }
  } catch (...) {
    log::error("Error in recognition loop: {}", what_of(std::current_exception()));
  }
  log::info("Recognition thread stopped");
  t_running_session = nullptr;
  {
    std::lock_guard lock(s->mu);
    s->finished = true;
    s->queue.clear();
    s->queued_bytes = 0;
  }
  s->finished_cv.notify_all();
}

}  // namespace

std::string stt_model_url() {
  std::string base = config::settings().resources_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + STT_MODEL_NAME + ".zip";
}

struct STTManager::Impl {
  std::shared_ptr<SpeechEngine> engine;
  std::optional<fs::path> model_path;
  int sample_rate = 16000;
  std::atomic<bool> enabled{false};
  std::shared_ptr<SpeechModel> model;

  // Guards `session` only; never held while waiting on the thread.
  mutable std::mutex mu;
  std::shared_ptr<Session> session;  // set while a recognition runs

  std::shared_ptr<Session> current() const {
    std::lock_guard lock(mu);
    return session;
  }
  void queue_block(std::string pcm) {
    std::lock_guard lock(mu);
    if (!session || !session->running.load()) return;
    session->push(std::move(pcm));
  }
};

STTManager::STTManager(STTConfig config) : STTManager(std::move(config), vosk_engine()) {}

STTManager::STTManager(STTConfig config, std::shared_ptr<SpeechEngine> engine)
    : STTManager(std::move(config), std::move(engine), std::stop_token()) {}

STTManager::STTManager(STTConfig config, std::shared_ptr<SpeechEngine> engine, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  impl_->model_path = std::move(config.model_path);
  impl_->sample_rate = config.sample_rate;

  if (!impl_->engine) {
    log::error("Vosk library not available. STT cannot be initialized.");
    return;
  }
  if (!impl_->model_path || impl_->model_path->empty()) {
    log::warning("STT model path not provided. STT will be disabled.");
    return;
  }
  const fs::path path = *impl_->model_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log::warning("{}", kFrame);
    log::warning("STT model not found at: {}", path.string());
    log::warning("Attempting to download model automatically...");
    log::warning("{}", kFrame);
    fs::path parent = path.parent_path();
    if (parent.empty()) parent = ".";
    if (!download_model(parent, {}, stop)) {
      log::error("{}", kFrame);
      log::error("Failed to download Vosk model automatically.");
      log::error("You can download it manually:");
      log::error("  1. Download from: {}", stt_model_url());
      log::error("  2. Extract to: {}", path.string());
      log::error("{}", kFrame);
      return;
    }
    // Only the small model is downloaded: a path naming another model is still missing.
    if (!fs::exists(path, ec)) {
      log::error("STT model path not found: {}", path.string());
      return;
    }
  }
  if (stop.stop_requested()) return;
  log::info("Loading Vosk model from: {}", path.string());
  try {
    impl_->model = impl_->engine->load_model(path);
    if (!impl_->model) throw std::runtime_error("no model returned");
    impl_->enabled = true;
    log::info("Vosk model loaded successfully, STT enabled");
  } catch (...) {
    impl_->model.reset();
    log::error("Failed to load Vosk model: {}", what_of(std::current_exception()));
  }
}

STTManager::STTManager(Pending, STTConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->model_path = std::move(config.model_path);
  impl_->sample_rate = config.sample_rate;
}

std::shared_ptr<STTManager> STTManager::pending(STTConfig config) {
  return std::shared_ptr<STTManager>(new STTManager(Pending{}, std::move(config)));
}

STTManager::~STTManager() { stop_recognition(); }

awaitable<std::shared_ptr<STTManager>> STTManager::load(STTConfig config) {
  auto build = [config = std::move(config)](std::stop_token stop) {
    return std::make_shared<STTManager>(config, vosk_engine(), stop);
  };
  co_return co_await worker_pool().run_stoppable(std::move(build));
}

awaitable<std::shared_ptr<STTManager>> STTManager::load(STTConfig config, std::shared_ptr<SpeechEngine> engine) {
  auto build = [config = std::move(config), engine = std::move(engine)](std::stop_token stop) {
    return std::make_shared<STTManager>(config, engine, stop);
  };
  co_return co_await worker_pool().run_stoppable(std::move(build));
}

void STTManager::enable() {
  impl_->enabled = true;
  log::info("STT enabled");
}

void STTManager::disable() {
  impl_->enabled = false;
  if (is_recognizing()) stop_recognition();
  log::info("STT disabled");
}

bool STTManager::is_enabled() const { return impl_->enabled.load(); }
bool STTManager::has_model() const { return impl_->model != nullptr; }
bool STTManager::is_recognizing() const { return impl_->current() != nullptr; }
const std::optional<fs::path>& STTManager::model_path() const { return impl_->model_path; }
int STTManager::sample_rate() const { return impl_->sample_rate; }

bool STTManager::start_recognition(ResultCallback callback) {
  if (!impl_->enabled.load() || !impl_->model) {
    log::error("Cannot start recognition: STT not enabled or model not loaded");
    return false;
  }
  if (is_recognizing()) {
    log::warning("Recognition already in progress");
    return false;
  }
  try {
    // A fresh session is a fresh queue: whatever an earlier recognition left behind (audio
    // and its stop marker) stays with it.
    const size_t max_queued = static_cast<size_t>(std::max(impl_->sample_rate, 1)) * 2 * STT_MAX_QUEUED_SECONDS;
    auto s = std::make_shared<Session>(max_queued);
    s->model = impl_->model;
    s->recognizer = impl_->model->new_recognizer(impl_->sample_rate);
    if (!s->recognizer) throw std::runtime_error("no recognizer returned");
    s->callback = std::move(callback);
    s->thread = std::thread(recognition_loop, s);
    {
      std::lock_guard lock(impl_->mu);
      impl_->session = s;
    }
    log::info("STT recognition started");
    return true;
  } catch (...) {
    log::error("Failed to start recognition: {}", what_of(std::current_exception()));
    return false;
  }
}

bool STTManager::start_recognition(ResultCallback callback, const Executor& loop) {
  if (!callback) return start_recognition(ResultCallback());
  auto shared = std::make_shared<ResultCallback>(std::move(callback));
  const LoopLink link(loop);
  auto on_loop = [shared, link](const std::string& text, bool is_final) {
    link.post([shared, text, is_final] { (*shared)(text, is_final); });
  };
  return start_recognition(std::move(on_loop));
}

void STTManager::stop_recognition() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = std::move(impl_->session);
    if (!s) return;
    s->running = false;
  }
  s->push(StopMarker{});

  const bool on_own_thread = t_running_session == s.get();
  bool ended = false;
  if (!on_own_thread) {
    std::unique_lock lock(s->mu);
    ended = s->finished_cv.wait_for(lock, kStopWait, [&] { return s->finished; });
  }
  if (ended) {
    s->thread.join();
  } else {
    s->abandoned = true;
    // Detached: a recognition engine stuck in a call cannot be stopped, and joining it would hold
    // the caller. The thread owns its session through the shared pointer it was started with and
    // looks at nothing else; `abandoned` keeps it from calling back once it comes loose.
    s->thread.detach();
    if (!on_own_thread)
      log::warning("[STT] Recognition thread did not stop within 2 seconds; leaving it to end on its own");
  }

  try {
    std::unique_lock<std::mutex> busy(s->busy, std::defer_lock);
    // From inside a callback the busy lock is already ours.
    if (!on_own_thread && !busy.try_lock())
      throw std::runtime_error("the recognition thread is still using the recognizer");
    const std::string text = result_text(s->recognizer->final_result(), "text");
    if (!text.empty()) {
      log::debug("STT final result (stop): {}", text);
      if (s->callback) s->callback(text, true);
    }
  } catch (...) {
    log::error("Error getting final result: {}", what_of(std::current_exception()));
  }
  // A thread left running keeps the recognizer and callback until it ends; it calls neither again.
  if (ended) {
    s->callback = nullptr;
    s->recognizer.reset();
  }
  log::info("STT recognition stopped");
}

void STTManager::process_audio_bytes(std::string pcm) {
  try {
    impl_->queue_block(std::move(pcm));
  } catch (...) {
    log::error("Error processing audio bytes: {}", what_of(std::current_exception()));
  }
}

void STTManager::process_audio(const std::vector<int>& samples) {
  try {
    if (!is_recognizing()) return;
    std::string pcm(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const int v = samples[i];
      if (v < -32768 || v > 32767)
        throw std::out_of_range(
            fmt::format("sample {} at index {} is outside the 16-bit range -32768..32767", v, i));
      const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
      pcm[2 * i] = static_cast<char>(u & 0xFF);
      pcm[2 * i + 1] = static_cast<char>(u >> 8);
    }
    impl_->queue_block(std::move(pcm));
  } catch (...) {
    log::error("Error processing audio data: {}", what_of(std::current_exception()));
  }
}

void STTManager::finalize() {
  const std::shared_ptr<Session> s = impl_->current();
  if (!s) return;
  try {
    std::this_thread::sleep_for(kFinalizeDelay);
    std::unique_lock<std::mutex> busy(s->busy, std::defer_lock);
    if (t_running_session != s.get() && !lock_within(busy, kStopWait))
      throw std::runtime_error("the recognition thread is still using the recognizer");
    const std::string text = result_text(s->recognizer->final_result(), "text");
    if (!text.empty()) {
      log::debug("STT final result (finalize): {}", text);
      if (s->callback) s->callback(text, true);
    }
  } catch (...) {
    log::error("Error finalizing recognition: {}", what_of(std::current_exception()));
  }
}

bool download_model(const fs::path& target_dir, std::function<void(int64_t, int64_t)> progress,
                    std::stop_token stop) {
  const fs::path model_dir = target_dir / STT_MODEL_NAME;
  std::error_code ec;
  if (fs::exists(model_dir, ec)) {
    log::info("Model already exists at: {}", model_dir.string());
    return true;
  }
  log::info("Downloading Vosk model ({}MB)...", STT_MODEL_SIZE_MB);
  const fs::path work = target_dir / ".downloading";
  auto clean_up = [&] {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  };
  try {
    // A crashed earlier attempt may have left pieces that would be mistaken for this one's.
    clean_up();
    fs::create_directories(work);
    const fs::path archive = work / (std::string(STT_MODEL_NAME) + ".zip");
    {
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + archive.string());
      net::HttpRequest req;
      req.url = stt_model_url();
      req.fail_on_http_error = true;
      // 42 MB over a slow line takes minutes: no limit on the whole, only on a stalled transfer.
      req.timeout = std::chrono::milliseconds(0);
      req.stall_timeout = std::chrono::seconds(60);
      req.connect_timeout = std::chrono::seconds(30);
      req.stop = stop;
      req.sink = [&out, &archive](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw std::runtime_error("cannot write " + archive.string());
        return true;
      };
      if (progress)
        req.progress = [&progress](int64_t received, int64_t total) {
          if (total > 0) progress(received, total);
        };
      net::HttpClient::instance().request_blocking(std::move(req));
      out.close();
      if (!out) throw std::runtime_error("cannot write " + archive.string());
    }
    log::info("Download completed: {}", archive.string());
    log::info("Extracting model files...");
    extract_archive(archive, work, ExtractLimits::around(static_cast<uint64_t>(STT_MODEL_SIZE_MB) << 20, 8));

    fs::path unpacked = work / STT_MODEL_NAME;
    if (!fs::is_directory(fs::symlink_status(unpacked))) {
      unpacked.clear();
      std::vector<fs::path> dirs;
      for (const auto& entry : fs::directory_iterator(work))
        if (entry.is_directory() && !entry.is_symlink() &&
            entry.path().filename().string().find(STT_MODEL_NAME) != std::string::npos)
          dirs.push_back(entry.path());
      std::sort(dirs.begin(), dirs.end());
      if (dirs.empty()) throw std::runtime_error("the archive holds no directory named like " +
                                                 std::string(STT_MODEL_NAME));
      unpacked = dirs.front();
    }
    if (fs::exists(fs::symlink_status(model_dir))) fs::remove_all(model_dir);
    fs::rename(unpacked, model_dir);
    clean_up();
    log::info("✅ Model downloaded and installed at: {}", model_dir.string());
    return true;
  } catch (const net::HttpError& e) {
    log::error("Failed to download model: {}", e.what());
    log::error("Please check your internet connection");
  } catch (...) {
    log::error("Error downloading model: {}", what_of(std::current_exception()));
  }
  clean_up();
  return false;
}

}  // namespace tavrel::speech
