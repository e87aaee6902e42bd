/*
 * Checks the speech-to-text manager from construction to shutdown, mostly with scripted doubles in
 * place of the real Vosk library. A test queues audio blocks whose text tells the recognizer what
 * to do; the manager's worker thread feeds them to ScriptedRecognizer, and the answers come back
 * through a callback into Results. World is the state that engine, model, recognizers and test
 * share: it records what was loaded and fed and holds the failure switches. Because the work
 * crosses threads, tests wait on a condition variable, a Gate or a polled condition before they
 * assert or stop. The last tests run the model download against a fake HTTP store chosen through
 * an environment variable.
 */
#include "tavrel/speech/stt_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tavrel/speech/vosk_library.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/http_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = tavrel::speech;
using namespace std::chrono_literals;
using tavrel::speech::Recognizer;
using tavrel::speech::SpeechEngine;
using tavrel::speech::SpeechModel;
using tavrel::speech::STTConfig;
using tavrel::speech::STTManager;
using tavrel::json::Json;

constexpr auto kWait = 5s;  // upper bound of every wait; a hang fails the test instead

// Waits for `pred` under `mu`, at most kWait.
template <class Pred>
bool wait_until(std::mutex& mu, std::condition_variable& cv, Pred pred) {
  // The predicate is evaluated with this lock held, so it may read the guarded fields directly but
  // must not lock `mu` again.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, kWait, pred);
}

// For conditions that have no condition variable to wait on, such as captured log lines or an
// atomic counter. The predicate is tested before the deadline, so it runs at least once, and it
// does its own locking.
template <class Pred>
bool poll_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A one-shot gate a test opens to let a held thread go on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  // Announces the arrival, then blocks until release(). The result of the timed wait is ignored,
  // so a forgotten release lets the thread go on after kWait instead of hanging the test. An
  // opened gate stays open, and later callers pass straight through.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return open; });
  }
  bool wait_entered() { return wait_until(mu, cv, [&] { return entered; }); }
  void release() {
    // Setting the flag under the mutex keeps the wakeup from falling between the waiter's check of
    // `open` and its going to sleep.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// What the scripted recognizers saw, shared with the test.
struct World {
  // Guards the plain containers and the failure flags while the manager's threads run. `live` is
  // atomic and `hold` brings its own mutex, so neither needs this one.
  std::mutex mu;
  std::vector<std::vector<std::string>> fed;  // blocks per recognizer, in order of creation
  std::vector<int> rates;
  // Recognizers that exist now: up in the constructor, down in the destructor. Tests read zero as
  // proof that the manager has let go of its recognizer.
  std::atomic<int> live{0};
  Gate hold;  // the block "HOLD" waits here
  bool fail_recognizer = false;
  std::vector<fs::path> loaded;
  bool fail_load = false;

  // Returns a copy, so the caller can compare it while the worker goes on appending. An index
  // without a recognizer yields an empty list, which lets tests poll before the first block
  // arrives.
  std::vector<std::string> fed_to(std::size_t i) {
    std::lock_guard lock(mu);
    return i < fed.size() ? fed[i] : std::vector<std::string>{};
  }
};

// A recognizer driven by the content of the blocks it is fed:
//   "P:<words>"  still decoding; the partial result is <words>
//   "F:<words>"  an utterance ended with <words>
//   "E"          the library reports an error
//   "J"          the partial result is not JSON
//   "HOLD"       waits at the world's gate, then decodes nothing
// Anything else decodes nothing. The final result is the running hypothesis, once.
class ScriptedRecognizer : public Recognizer {
 public:
  // Runs while new_recognizer() holds the world's mutex, which is not recursive; locking it here
  // would deadlock. The atomic counter avoids that.
  ScriptedRecognizer(std::shared_ptr<World> world, std::size_t index) : world_(world), index_(index) {
    ++world_->live;
  }
  ~ScriptedRecognizer() override { --world_->live; }

  // Returns 1 when an utterance ended, so that result() is read next, 0 while decoding goes on, so
  // that partial_result() is read, and -1 for an error. A block is recorded before it is acted on,
  // so even a failing one shows up in fed_to().
  int accept_waveform(std::string_view pcm) override {
    const std::string block(pcm);
    {
      // The lock ends with this scope, before "HOLD" can block. Held any longer, it would stop the
      // test from calling fed_to() while the recognizer waits at the gate.
      std::lock_guard lock(world_->mu);
      world_->fed[index_].push_back(block);
    }
    // The broken answer lasts for one block. The hypothesis in `pending_` is left alone by "J",
    // "E" and noise, so a later final_result() can still deliver it.
    broken_json_ = false;
    if (block == "HOLD") world_->hold.pass();
    if (block == "E") return -1;
    if (block == "J") broken_json_ = true;
    // Replaces the whole hypothesis rather than extending it; a bare "P:" therefore empties it.
    if (block.rfind("P:", 0) == 0) pending_ = block.substr(2);
    if (block.rfind("F:", 0) == 0) {
      utterance_ = block.substr(2);
      pending_.clear();
      return 1;
    }
    return 0;
  }
  std::string result() override { return Json{{"text", utterance_}}.dump(); }
  std::string partial_result() override {
    return broken_json_ ? "{partial" : Json{{"partial", pending_}}.dump();
  }
  std::string final_result() override {
    std::string text = std::move(pending_);
    // A moved-from string is valid but has no promised content, so it is emptied explicitly. That
    // makes a second call answer with empty text.
    pending_.clear();
    return Json{{"text", text}}.dump();
  }

 private:
  std::shared_ptr<World> world_;
  std::size_t index_;
  std::string pending_, utterance_;
  bool broken_json_ = false;
};

class ScriptedModel : public SpeechModel {
 public:
  explicit ScriptedModel(std::shared_ptr<World> world) : world_(std::move(world)) {}
  // Gives each recognizer its own slot in `fed`, found by index, so audio from successive
  // recognitions can be told apart.
  std::unique_ptr<Recognizer> new_recognizer(int sample_rate) override {
    std::lock_guard lock(world_->mu);
    // Thrown before anything is recorded, so a failed creation leaves no rate and no slot in
    // `fed`.
    if (world_->fail_recognizer) throw std::runtime_error("no recognizer today");
    world_->rates.push_back(sample_rate);
    world_->fed.emplace_back();
    return std::make_unique<ScriptedRecognizer>(world_, world_->fed.size() - 1);
  }

 private:
  std::shared_ptr<World> world_;
};

class ScriptedEngine : public speech::SpeechEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<World> world) : world_(std::move(world)) {}
  std::unique_ptr<SpeechModel> load_model(const fs::path& dir) override {
    std::lock_guard lock(world_->mu);
    // Recorded before the possible failure, so `loaded` lists attempts to load, not successes.
    world_->loaded.push_back(dir);
    if (world_->fail_load) throw std::runtime_error("bad model");
    return std::make_unique<ScriptedModel>(world_);
  }

 private:
  std::shared_ptr<World> world_;
};

struct Result {
  std::string text;
  bool is_final;
  std::thread::id thread;
  // Leaves out the thread, so expected lists can write {} for it; tests that care about the
  // delivering thread compare it separately.
  bool operator==(const Result& o) const { return text == o.text && is_final == o.is_final; }
};

// GoogleTest prints values through this operator when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "(" << r.text << ", " << (r.is_final ? "final" : "partial") << ")";
}

// Collects what the manager delivers.
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Result> got;

  // The callback keeps a bare pointer to this object. Tests declare Results after the Rig, so it
  // is destroyed before the manager; a test therefore has to stop its recognition before it
  // returns.
  speech::STTManager::ResultCallback callback() {
    return [this](const std::string& text, bool is_final) {
      std::lock_guard lock(mu);
      got.push_back({text, is_final, std::this_thread::get_id()});
      cv.notify_all();
    };
  }
  // Satisfied by more than n results as well, so surplus deliveries have to be caught by comparing
  // all() afterwards.
  bool wait_for(std::size_t n) { return wait_until(mu, cv, [&] { return got.size() >= n; }); }
  std::vector<Result> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A manager over the scripted engine, with a model directory that exists.
struct Rig {
  // Declared first so that it is destroyed last: the manager goes before the directory its model
  // path points into.
  tavrel::testing::TempHome home;
  std::shared_ptr<World> world = std::make_shared<World>();
  std::unique_ptr<speech::STTManager> manager;

  explicit Rig(int sample_rate = 16000) {
    // A missing model path would send the manager down its not-found branch. The scripted engine
    // never reads the directory, so an empty one is enough.
    fs::create_directories(home.path() / "model");
    manager = std::make_unique<speech::STTManager>(speech::STTConfig{home.path() / "model", sample_rate},
                                           std::make_shared<ScriptedEngine>(world));
  }
};

// ---------------------------------------------------------------------------------------------
// The real library

TEST(SttVoskLibrary, OpensBesideTheProgramAndRefusesBrokenModels) {
  std::error_code ec;
  const auto beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "libvosk.so";
  // The library is an optional download, so its absence skips the test instead of failing it.
  if (!fs::exists(beside)) GTEST_SKIP() << "no libvosk.so beside the test program (run scripts/fetch-vosk)";
  ASSERT_NE(tavrel::speech::vosk_engine(), nullptr);

  tavrel::testing::TempHome home;
  const fs::path empty = home.path() / "empty";
  fs::create_directories(empty);
  // Looks like a model to the library's layout check, but every file is garbage.
  const fs::path garbage = home.path() / "garbage";
  fs::create_directories(garbage / "am");
  fs::create_directories(garbage / "conf");
  std::ofstream(garbage / "am" / "final.mdl") << "<TransitionModel> <Topology> not really";
  std::ofstream(garbage / "conf" / "model.conf") << "this is no option\n";
  std::ofstream(garbage / "conf" / "mfcc.conf") << "--sample-frequency=16000\n";

  for (const auto& dir : {empty, garbage}) {
    SCOPED_TRACE(dir.filename().string());
    // Capturing starts before the manager is built, because the load error is logged by the
    // constructor.
    tavrel::log::Capture logs;
    // No engine is passed here, unlike in the scripted tests, so the manager works with the real
    // library.
    speech::STTManager manager(speech::STTConfig{dir, 16000});
    EXPECT_FALSE(manager.is_enabled());
    EXPECT_FALSE(manager.has_model());
    EXPECT_TRUE(logs.contains("error|Failed to load Vosk model: ")) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(manager.start_recognition([](const std::string&, bool) {}));
    EXPECT_TRUE(logs.contains("error|Cannot start recognition: STT not enabled or model not loaded"));
  }
}

TEST(SttVoskLibrary, RefusesFilesThatAreNotTheLibrary) {
  struct Case {
    std::string file;
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent/libvosk.so", "/nonexistent/libvosk.so"},
      {"libm.so.6", "missing function vosk_set_log_level"},  // a real library without Vosk's functions
  };
  for (const auto& c : cases) {
    // The first file cannot be opened and the reason has to name it; the second opens but lacks a
    // needed function, so the reason has to name that function.
    SCOPED_TRACE(c.file);
    std::string why;
    EXPECT_EQ(tavrel::speech::open_vosk_library(c.file, &why), nullptr);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(SttManager, StaysDisabledWithoutLibraryPathOrLoadableModel) {
  tavrel::testing::TempHome home;
  fs::create_directories(home.path() / "model");
  struct Case {
    const char* name;
    bool engine;
    bool path;
    bool fail_load;
    const char* log;
  };
  const Case cases[] = {
      {"no library", false, true, false, "error|Vosk library not available. STT cannot be initialized."},
      {"no path", true, false, false, "warning|STT model path not provided. STT will be disabled."},
      {"load fails", true, true, true, "error|Failed to load Vosk model: bad model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto world = std::make_shared<World>();
    world->fail_load = c.fail_load;
    std::shared_ptr<speech::SpeechEngine> engine;
    // For "no library" the pointer stays null, which is how the manager is told that Vosk is not
    // available.
    if (c.engine) engine = std::make_shared<ScriptedEngine>(world);
    speech::STTConfig config;
    if (c.path) config.model_path = home.path() / "model";
    tavrel::log::Capture logs;
    speech::STTManager manager(config, engine);
    EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(manager.is_enabled());
    // Switching it on does not conjure a model.
    manager.enable();
    // The enabled flag and the loaded model are separate conditions: enable() sets the flag even
    // without a model, and start_recognition() then still refuses.
    EXPECT_TRUE(manager.is_enabled());
    EXPECT_FALSE(manager.start_recognition([](const std::string&, bool) {}));
    EXPECT_TRUE(logs.contains("error|Cannot start recognition: STT not enabled or model not loaded"));
    EXPECT_FALSE(manager.is_recognizing());
  }
}

// ---------------------------------------------------------------------------------------------
// Recognition

TEST(SttManager, DeliversPartialsAndFinalsInOrderAndTheLastWordsOnStop) {
  // Differs from the usual 16000, so the check of `rates` below shows that the configured rate
  // reaches the recognizer.
  Rig rig(8000);
  Results results;
  tavrel::log::Capture logs;
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  EXPECT_TRUE(logs.contains("info|STT recognition started"));
  // Traced through: "你" is delivered, the bare "P:" empties the hypothesis, so it and the noise
  // deliver nothing, "你好" is the second result, the "F:" block the third, and the last block the
  // fourth with its outer spaces trimmed.
  for (const char* block : {"P:你", "P:", "noise", "P:你好", "F:你好 世界", "P:  打开 chrome 浏览器 "})
    rig.manager->process_audio_bytes(block);
  // Stopping earlier could leave blocks unread in the queue, so the four results that come from
  // the audio have to be in first.
  ASSERT_TRUE(results.wait_for(4));
  rig.manager->stop_recognition();
  rig.manager->stop_recognition();  // nothing left to stop: no second delivery

  const std::vector<Result> expected = {
      {"你", false, {}},
      {"你好", false, {}},
      {"你好世界", true, {}},
      {"打开 chrome 浏览器", false, {}},
      {"打开 chrome 浏览器", true, {}},  // from the stop, without an utterance end
  };
  const auto got = results.all();
  EXPECT_EQ(got, expected);
  // Ends the test on a wrong count, since back() below must not be called on an empty list.
  ASSERT_EQ(got.size(), expected.size());
  // Results that come from audio are delivered on the worker thread, while the last words are
  // delivered on the thread that calls stop_recognition(). Callbacks thus have to cope with both.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_NE(got[i].thread, std::this_thread::get_id());
  EXPECT_EQ(got.back().thread, std::this_thread::get_id());
  EXPECT_EQ(rig.world->rates, std::vector<int>{8000});
  EXPECT_TRUE(logs.contains("info|[STT] Final result: 你好世界"));
  EXPECT_TRUE(logs.contains("info|Recognition thread stopped"));
  EXPECT_TRUE(logs.contains("info|STT recognition stopped"));
  EXPECT_FALSE(rig.manager->is_recognizing());
  EXPECT_EQ(rig.world->live.load(), 0);  // the recognizer is dropped with the recognition
}

TEST(SttManager, JoinsChineseWordsButKeepsSpacesAroundOtherWords) {
  // A space goes when the characters on both sides belong to a script written without spaces, and
  // stays otherwise. In "今天 是 2024 年" the first space is dropped, but the two around the digits
  // remain.
  const std::pair<const char*, const char*> cases[] = {
      {"你好 世界", "你好世界"},
      {"  你 好  ", "你好"},
      {"hello world", "hello world"},
      {"打开 chrome 浏览器", "打开 chrome 浏览器"},
      {"今天 是 2024 年", "今天是 2024 年"},
      {"你好，  世界", "你好，世界"},  // full-width comma, a run of spaces
      {"こんにちは 世界", "こんにちは世界"},
      {"안녕 하세요", "안녕 하세요"},  // Korean writes spaces between words
  };
  Rig rig;
  Results results;
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  // Every input is sent as a finished utterance and gives one final, so result i belongs to case
  // i.
  for (const auto& [in, out] : cases) rig.manager->process_audio_bytes(std::string("F:") + in);
  ASSERT_TRUE(results.wait_for(std::size(cases)));
  const auto got = results.all();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i].text, cases[i].second) << cases[i].first;
  rig.manager->stop_recognition();
}

TEST(SttManager, SecondStartIsRefusedWhileTheFirstGoesOn) {
  Rig rig;
  Results first, second;
  tavrel::log::Capture logs;
  ASSERT_TRUE(rig.manager->start_recognition(first.callback()));
  // The refusal must leave the running recognition untouched: the audio below still goes to the
  // first callback, and no second recognizer is created.
  EXPECT_FALSE(rig.manager->start_recognition(second.callback()));
  EXPECT_TRUE(logs.contains("warning|Recognition already in progress"));
  rig.manager->process_audio_bytes("P:还在");
  ASSERT_TRUE(first.wait_for(1));
  EXPECT_EQ(first.all()[0].text, "还在");
  rig.manager->stop_recognition();
  EXPECT_TRUE(second.all().empty());
  EXPECT_EQ(rig.world->fed.size(), 1u);  // one recognizer only
}

TEST(SttManager, OnlyAudioQueuedDuringARecognitionReachesItsRecognizer) {
  Rig rig;
  Results results;
  rig.manager->process_audio_bytes("P:too early");
  rig.manager->process_audio({1, 2, 3});
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));

  // The first recognition is busy with a block while more audio waits behind it; the stop leaves
  // that audio and the stop marker queued.
  rig.manager->process_audio_bytes("HOLD");
  // Once the worker is known to be inside "HOLD", the next two blocks are sure to stay queued
  // behind it.
  ASSERT_TRUE(rig.world->hold.wait_entered());
  rig.manager->process_audio_bytes("P:left behind");
  rig.manager->process_audio_bytes("F:also left behind");
  // The stop waits for the worker, which is held at the gate, so it needs a thread of its own;
  // called here, it would use up its whole bounded wait.
  std::thread stopper([&] { rig.manager->stop_recognition(); });
  // The gate may open only after the stop has taken effect. Opened sooner, the worker could go on
  // to read the blocks meant to be left behind.
  ASSERT_TRUE(poll_until([&] { return !rig.manager->is_recognizing(); }));
  rig.world->hold.release();
  stopper.join();
  rig.manager->process_audio_bytes("P:too late");

  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  rig.manager->process_audio_bytes("F:第二次");
  ASSERT_TRUE(results.wait_for(1));
  rig.manager->stop_recognition();

  EXPECT_EQ(rig.world->fed_to(0), std::vector<std::string>{"HOLD"});
  // Neither the audio left over from the first recognition, nor its stop marker, nor the block
  // sent between the two reaches the second recognizer. A leftover marker would have ended the new
  // worker at once.
  EXPECT_EQ(rig.world->fed_to(1), std::vector<std::string>{"F:第二次"});
  // The "F:" block emptied the hypothesis, so the second stop has no words left to deliver.
  EXPECT_EQ(results.all(), (std::vector<Result>{{"第二次", true, {}}}));
}

// A recognizer that falls behind the microphone: at most 30 s of audio waits (at 100 samples a
// second, 6000 bytes); the rest is dropped with one warning per run of drops.
TEST(SttManager, AudioBeyondThirtySecondsWaitingIsDropped) {
  Rig rig(100);
  Results results;
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  tavrel::log::Capture logs;
  rig.manager->process_audio_bytes("HOLD");
  // By now "HOLD" has been taken off the queue and does not count towards the limit.
  ASSERT_TRUE(rig.world->hold.wait_entered());
  // Six blocks of 1000 bytes fill the 6000 exactly and are still accepted; the "b" blocks that
  // follow are over the limit.
  for (int i = 0; i < 6; ++i) rig.manager->process_audio_bytes(std::string(1000, 'a'));
  for (int i = 0; i < 3; ++i) rig.manager->process_audio_bytes(std::string(1000, 'b'));
  rig.world->hold.release();
  // Seven blocks are "HOLD" and the six "a" blocks. Waiting for them empties the queue, so the
  // next block is accepted again.
  ASSERT_TRUE(poll_until([&] { return rig.world->fed_to(0).size() == 7; }));
  rig.manager->process_audio_bytes("F:caught up");
  ASSERT_TRUE(results.wait_for(1));
  rig.manager->stop_recognition();

  const auto fed = rig.world->fed_to(0);
  EXPECT_EQ(std::count(fed.begin(), fed.end(), std::string(1000, 'a')), 6);
  EXPECT_EQ(std::count(fed.begin(), fed.end(), std::string(1000, 'b')), 0);
  EXPECT_EQ(std::count(fed.begin(), fed.end(), "F:caught up"), 1);
  const auto lines = logs.lines();
  // Three blocks were dropped in one run, so the warning must appear once and not three times.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l == "warning|[STT] Audio queue full (30 s of audio waiting); dropping audio until "
                                        "the recognizer catches up";
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// Results handed to a loop arrive there, in order, the last words of the stop included; the
// manager itself can be built off the loop.
TEST(SttManager, ResultsReachTheCallersLoopInOrder) {
  tavrel::testing::TempHome home;
  fs::create_directories(home.path() / "model");
  auto world = std::make_shared<World>();
  // Runs the asynchronous load to its end on a blocking call, without using the loop created
  // below.
  auto manager = tavrel::run_sync(STTManager::load(STTConfig{home.path() / "model", 16000},
                                                   std::make_shared<ScriptedEngine>(world)));
  ASSERT_TRUE(manager && manager->has_model());

  tavrel::asio::io_context ctx;
  std::vector<Result> got;
  // The loop is run by this very thread further down, so `got` is touched by one thread and needs
  // no lock.
  const auto loop_thread = std::this_thread::get_id();
  ASSERT_TRUE(manager->start_recognition(
      [&](const std::string& text, bool is_final) { got.push_back({text, is_final, std::this_thread::get_id()}); },
      ctx.get_executor()));
  manager->process_audio_bytes("P:one");
  manager->process_audio_bytes("F:one two");
  manager->process_audio_bytes("P:three");
  ASSERT_TRUE(poll_until([&] { return world->fed_to(0).size() == 3; }));
  EXPECT_TRUE(got.empty());  // nothing runs on the loop's thread before the loop does
  // Returns although the loop has not run yet: the last words are queued on the loop behind the
  // earlier results instead of being delivered directly, as happens without an executor.
  manager->stop_recognition();
  // Returns as soon as the loop runs out of work; the two seconds are an upper bound.
  ctx.run_for(2s);
  EXPECT_EQ(got, (std::vector<Result>{{"one", false, {}}, {"one two", true, {}}, {"three", false, {}}, {"three", true, {}}}));
  for (const Result& r : got) EXPECT_EQ(r.thread, loop_thread);
}

TEST(SttManager, ProcessAudioPacksSixteenBitLittleEndianAndRejectsOtherValues) {
  Rig rig;
  Results results;
  tavrel::log::Capture logs;
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  rig.manager->process_audio({40000});
  // One value outside -32768 to 32767 rejects the whole call, so the valid 0 in front of it must
  // not reach the recognizer either.
  rig.manager->process_audio({0, -32769});
  rig.manager->process_audio({0, 1, -1, 32767, -32768});
  rig.manager->process_audio_bytes("F:done");
  ASSERT_TRUE(results.wait_for(1));
  rig.manager->stop_recognition();

  // The length is given because the data contains zero bytes, at which a plain C string would end.
  // Low byte first, 1 becomes 01 00, -1 becomes ff ff, 32767 becomes ff 7f and -32768 becomes 00
  // 80.
  const std::string packed("\x00\x00\x01\x00\xff\xff\xff\x7f\x00\x80", 10);
  EXPECT_EQ(rig.world->fed_to(0), (std::vector<std::string>{packed, "F:done"}));
  int errors = 0;
  for (const auto& line : logs.lines()) errors += line.rfind("error|Error processing audio data: ", 0) == 0;
  EXPECT_EQ(errors, 2) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("40000"));
}

TEST(SttManager, CallbackFailuresAreLoggedAndRecognitionGoesOn) {
  Rig rig;
  Results results;
  auto record = results.callback();
  tavrel::log::Capture logs;
  ASSERT_TRUE(rig.manager->start_recognition([&](const std::string& text, bool is_final) {
    // Thrown before recording, so the failed delivery does not count and the single result awaited
    // below is the one that follows it.
    if (text == "炸了") throw std::runtime_error("receiver is gone");
    record(text, is_final);
  }));
  rig.manager->process_audio_bytes("F:炸了");
  rig.manager->process_audio_bytes("P:还在听");
  ASSERT_TRUE(results.wait_for(1));
  EXPECT_TRUE(logs.contains("error|Error in result callback: receiver is gone"));
  EXPECT_EQ(results.all(), (std::vector<Result>{{"还在听", false, {}}}));
  EXPECT_TRUE(rig.manager->is_recognizing());
  rig.manager->stop_recognition();
}

TEST(SttManager, RecognizerFailuresEndTheThreadButNotTheRecognition) {
  // "E" fails in accept_waveform() and "J" when the partial answer is parsed. For "J" just the
  // prefix is compared, as the rest is the JSON parser's own wording.
  const std::pair<const char*, const char*> cases[] = {
      {"E", "error|Error in recognition loop: Failed to process waveform"},
      {"J", "error|Error in recognition loop: "},
  };
  for (const auto& [block, log] : cases) {
    SCOPED_TRACE(block);
    Rig rig;
    Results results;
    tavrel::log::Capture logs;
    ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
    rig.manager->process_audio_bytes("P:之前");
    rig.manager->process_audio_bytes(block);
    ASSERT_TRUE(poll_until([&] { return logs.contains("info|Recognition thread stopped"); }));
    EXPECT_TRUE(logs.contains(log)) << ::testing::PrintToString(logs.lines());
    rig.manager->process_audio_bytes("P:之后");  // nobody reads it any more
    // A dead worker does not end the recognition: it counts as running, and blocks a new start,
    // until stop_recognition() is called.
    EXPECT_TRUE(rig.manager->is_recognizing());
    EXPECT_FALSE(rig.manager->start_recognition(results.callback()));
    rig.manager->stop_recognition();
    EXPECT_EQ(rig.world->fed_to(0), (std::vector<std::string>{"P:之前", block}));
    // The stop still reads what the recognizer held.
    EXPECT_EQ(results.all(), (std::vector<Result>{{"之前", false, {}}, {"之前", true, {}}}));
  }
}

TEST(SttManager, FinalizeDeliversTheHeldTextWithoutStopping) {
  Rig rig;
  Results results;
  tavrel::log::Capture logs;
  rig.manager->finalize();  // nothing running: nothing to do
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  rig.manager->process_audio_bytes("P:说完了");
  // The block has to be decoded before finalize(), which would otherwise find no held text to
  // deliver.
  ASSERT_TRUE(results.wait_for(1));
  rig.manager->finalize();
  rig.manager->process_audio_bytes("P:接着说");
  // Three results: the first partial, its final from finalize(), and the partial of the new words.
  // Finalizing emptied the hypothesis, so the later stop delivers "接着说" alone.
  ASSERT_TRUE(results.wait_for(3));
  rig.manager->stop_recognition();
  EXPECT_EQ(results.all(), (std::vector<Result>{
                               {"说完了", false, {}},
                               {"说完了", true, {}},
                               {"接着说", false, {}},
                               {"接着说", true, {}},
                           }));
  EXPECT_FALSE(logs.contains("error|"));
}

TEST(SttManager, DisableStopsTheRecognitionAndEnableAllowsANewOne) {
  Rig rig;
  Results results;
  tavrel::log::Capture logs;
  ASSERT_TRUE(rig.manager->start_recognition(results.callback()));
  rig.manager->process_audio_bytes("P:停");
  ASSERT_TRUE(results.wait_for(1));
  rig.manager->disable();
  EXPECT_TRUE(logs.contains("info|STT disabled"));
  EXPECT_FALSE(rig.manager->is_recognizing());
  // Checked without waiting, since the last words are delivered before disable() returns.
  EXPECT_EQ(results.all().back(), (Result{"停", true, {}}));
  EXPECT_FALSE(rig.manager->start_recognition(results.callback()));
  rig.manager->enable();
  EXPECT_TRUE(rig.manager->start_recognition(results.callback()));
  rig.manager->stop_recognition();
}

TEST(SttManager, FailingRecognizerCreationAnswersFalse) {
  Rig rig;
  rig.world->fail_recognizer = true;
  tavrel::log::Capture logs;
  EXPECT_FALSE(rig.manager->start_recognition([](const std::string&, bool) {}));
  // The exception from the recognizer's creation is turned into a log line and a false return, and
  // the manager is left idle.
  EXPECT_TRUE(logs.contains("error|Failed to start recognition: no recognizer today"));
  EXPECT_FALSE(rig.manager->is_recognizing());
}

TEST(SttManager, StopGivesUpOnAStuckThreadWhichThenEndsOnItsOwn) {
  // Held by pointer so that the manager can be destroyed while its worker is still stuck. The copy
  // of `world` keeps the counters readable after that.
  auto rig = std::make_unique<Rig>();
  auto world = rig->world;
  Gate in_callback;
  std::atomic<int> calls{0};
  tavrel::log::Capture logs;
  // The callback refers to locals of this test, so the test must not return before the worker has
  // ended; the poll on `live` below sees to that.
  ASSERT_TRUE(rig->manager->start_recognition([&](const std::string&, bool) {
    ++calls;
    in_callback.pass();
  }));
  rig->manager->process_audio_bytes("P:卡住");
  rig->manager->process_audio_bytes("P:后面的");
  ASSERT_TRUE(in_callback.wait_entered());

  // Relies on the stop's limit of 2 seconds being shorter than kWait; otherwise the gate would
  // time out first and the worker would not be stuck.
  rig->manager->stop_recognition();  // returns after its bounded wait
  EXPECT_TRUE(logs.contains("did not stop within 2 seconds"));
  // The final result cannot be read while the abandoned worker is still using the recognizer, so
  // the held words are given up with an error.
  EXPECT_TRUE(logs.contains("error|Error getting final result: "));
  EXPECT_FALSE(rig->manager->is_recognizing());
  rig.reset();  // manager and test home gone; the thread still holds its recognizer
  EXPECT_EQ(world->live.load(), 1);

  in_callback.release();
  EXPECT_TRUE(poll_until([&] { return world->live.load() == 0; }));
  EXPECT_EQ(calls.load(), 1);  // the thread delivered nothing after being left behind
  // After its release the worker ends without taking the second block, although that block was
  // queued before the stop.
  EXPECT_EQ(world->fed_to(0), std::vector<std::string>{"P:卡住"});
}

TEST(SttManager, CallbackMayStopTheRecognitionFromItsOwnThread) {
  Rig rig;
  std::atomic<int> finals{0};
  // The stop hands the last words to this same callback, so the final branch just counts; stopping
  // there too would call back into the manager again.
  ASSERT_TRUE(rig.manager->start_recognition([&](const std::string&, bool is_final) {
    if (is_final) ++finals;
    else rig.manager->stop_recognition();
  }));
  rig.manager->process_audio_bytes("P:够了");
  ASSERT_TRUE(poll_until([&] { return !rig.manager->is_recognizing(); }));
  // A thread cannot join itself, so the recognizer may be released only after the callback has
  // returned; hence the poll.
  EXPECT_TRUE(poll_until([&] { return rig.world->live.load() == 0; }));
  EXPECT_EQ(finals.load(), 1);
}

// ---------------------------------------------------------------------------------------------
// Model download

// Points the resource store at a fake one for the life of a test.
class StoreAt {
 public:
  // The variable is set by the member initializer, before the body reloads the settings, so they
  // pick up the fake address.
  explicit StoreAt(const std::string& base) : env_("TAVREL_RESOURCES_BASE_URL", base) {
    tavrel::config::reload_settings();
  }

 private:
  // Destroyed after the variable is restored, so the settings are read back without it.
  struct ReloadOnExit {
    ~ReloadOnExit() { tavrel::config::reload_settings(); }
  } reload_;
  // Has to stay declared below `reload_`, because members are destroyed in reverse order. Swapped,
  // the settings would be reloaded with the fake address still in place and carry it into later
  // tests.
  tavrel::testing::ScopedEnv env_;
};

// Asks the fake store over HTTP which requests it has received; the answer has to be a JSON array
// of strings.
std::vector<std::string> requests_seen(const tavrel::testing::FakeService& store) {
  tavrel::net::HttpRequest req;
  req.url = store.url() + "/_control/requests";
  const auto answer = tavrel::net::HttpClient::instance().request_blocking(std::move(req));
  return answer.json().get<std::vector<std::string>>();
}

TEST(SttModelDownload, InstallsTheModelDirectoryOrCleansUp) {
  tavrel::testing::FakeService store("fake_model_store.py");
  struct Case {
    const char* layout;
    bool ok;
    const char* log;     // a line starting with this
    const char* detail;  // and naming this
  };
  const Case cases[] = {
      {"exact", true, "info|✅ Model downloaded and installed at: ", "stt/vosk-model-small-cn-0.22"},
      {"nested", true, "info|✅ Model downloaded and installed at: ", "stt/vosk-model-small-cn-0.22"},
      {"missing", false, "error|Failed to download model: ", "404"},
      {"garbage", false, "error|Error downloading model: ", "vosk-model-small-cn-0.22.zip"},
      {"noname", false, "error|Error downloading model: ", "no directory named like"},
      {"evil", false, "error|Error downloading model: ", "../escaped.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    tavrel::testing::TempHome home;
    // The layout becomes part of the base address, which is how one running store serves a
    // different archive or failure for each case.
    StoreAt at(store.url() + "/" + c.layout);
    const fs::path target = home.path() / "resources" / "stt";
    fs::create_directories(target);
    std::vector<std::pair<int64_t, int64_t>> progress;
    tavrel::log::Capture logs;

    const bool ok = tavrel::speech::download_model(
        target, [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });

    EXPECT_EQ(ok, c.ok);
    const auto lines = logs.lines();
    // Both texts have to be in the same line, so the reason cannot come from an unrelated message.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(c.log, 0) == 0 && line.find(c.detail) != std::string::npos;
    })) << ::testing::PrintToString(lines);
    EXPECT_TRUE(logs.contains("info|Downloading Vosk model (42MB)..."));
    // The working directory has to be gone after success and failure alike.
    EXPECT_FALSE(fs::exists(target / ".downloading"));
    // Seen from the target directory, the entry "../escaped.txt" would land here, outside the
    // place meant for models.
    EXPECT_FALSE(fs::exists(home.path() / "resources" / "escaped.txt"));
    const fs::path model = target / "vosk-model-small-cn-0.22";
    EXPECT_EQ(fs::exists(model / "README"), c.ok);
    if (c.ok) {
      EXPECT_EQ(fs::file_size(model / "am" / "final.mdl"), 300000u);
      ASSERT_FALSE(progress.empty());
      // The last report must show the download complete, and the amounts done must never go
      // backwards on the way there.
      EXPECT_EQ(progress.back().first, progress.back().second);
      for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
    }
    if (std::string(c.layout) == "missing") {
      EXPECT_TRUE(logs.contains("error|Please check your internet connection"));
    }
  }
}

TEST(SttModelDownload, ExistingModelIsKeptWithoutTouchingTheNetwork) {
  // The store runs although nothing should be fetched, so that its empty request list can prove
  // it.
  tavrel::testing::FakeService store("fake_model_store.py");
  tavrel::testing::TempHome home;
  StoreAt at(store.url() + "/exact");
  const fs::path model = home.path() / "vosk-model-small-cn-0.22";
  fs::create_directories(model);
  // This marker would be lost if the directory were downloaded again and replaced.
  std::ofstream(model / "mine") << "keep";
  tavrel::log::Capture logs;
  EXPECT_TRUE(tavrel::speech::download_model(home.path()));
  EXPECT_TRUE(logs.contains("info|Model already exists at: " + model.string()));
  EXPECT_TRUE(fs::exists(model / "mine"));
  EXPECT_TRUE(requests_seen(store).empty());
}

TEST(SttModelDownload, ManagerFetchesAMissingModelBeforeLoadingIt) {
  tavrel::testing::FakeService store("fake_model_store.py");
  struct Case {
    const char* layout;
    const char* model;
    bool enabled;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"exact", "vosk-model-small-cn-0.22", true,
       {"warning|STT model not found at: ", "warning|Attempting to download model automatically...",
        "info|Loading Vosk model from: ", "info|Vosk model loaded successfully, STT enabled"}},
      // Only the small model is downloaded; a path naming the large one is still missing.
      {"exact", "vosk-model-cn-0.22", false, {"error|STT model path not found: "}},
      {"missing", "vosk-model-small-cn-0.22", false,
       {"error|Failed to download Vosk model automatically.", "error|You can download it manually:",
        "vosk-model-small-cn-0.22.zip", "error|  2. Extract to: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.model);
    tavrel::testing::TempHome home;
    StoreAt at(store.url() + "/" + c.layout);
    auto world = std::make_shared<World>();
    const fs::path path = home.path() / "models" / c.model;
    // Just the parent is created, so the model path itself is missing when the manager looks for
    // it.
    fs::create_directories(path.parent_path());
    tavrel::log::Capture logs;
    // The download and the load both happen inside this constructor, so the results can be checked
    // right after it.
    speech::STTManager manager(speech::STTConfig{path, 16000}, std::make_shared<ScriptedEngine>(world));
    EXPECT_EQ(manager.is_enabled(), c.enabled);
    for (const auto& line : c.logs) EXPECT_TRUE(logs.contains(line)) << line;
    // When the model cannot be had, the engine must not even be asked to load the path.
    EXPECT_EQ(world->loaded, c.enabled ? std::vector<fs::path>{path} : std::vector<fs::path>{});
  }
}

}  // namespace
