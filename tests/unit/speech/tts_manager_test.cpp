// Spoken replies: the read-aloud protocol against a fake service on a real socket, the offline
// path through espeak-ng and LAME, and the manager around them.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/speech/offline_speech.hpp"
#include "tavrel/speech/read_aloud_client.hpp"
#include "tavrel/speech/tts_manager.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::speech {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using tavrel::testing::FakeService;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempHome;
using tavrel::testing::run_loop;

// Every URL handed to the client ends in this path, and the first client test compares it with the
// path the fake recorded, so the URL and the expectation can't drift apart.
constexpr const char* kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
// Goes to the client through TAVREL_TTS_CLIENT_TOKEN and, by default, to the fake through --token.
// Tests also search captured log lines and error texts for this exact string to show that the
// token isn't printed.
constexpr const char* kToken = "0123456789ABCDEF0123456789ABCDEF";

// Built outside the co_await statement: g++ 12 mishandles a braced temporary there.
SpeechParams default_params() { return SpeechParams(); }

// A port on 127.0.0.1 with nobody listening.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port. The socket never
  // calls listen, so the number is only claimed long enough to be read back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // In and out parameter: getsockname reads the buffer size from it and writes the real address
  // length back, so it must be set first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Binary mode keeps the bytes untouched for comparison with fake_audio. A file that can't be
// opened gives an empty string, not an exception.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "[c0f0][c0f1]..." as the fake sends it for `connections` accepted connections of `frames` frames.
std::string fake_audio(int connections, int frames) {
  std::string out;
  // Connections are the outer loop because the client joins pieces in order: fake_audio(2, 2) is
  // "[c0f0][c0f1][c1f0][c1f1]".
  for (int c = 0; c < connections; ++c)
    for (int f = 0; f < frames; ++f) out += "[c" + std::to_string(c) + "f" + std::to_string(f) + "]";
  return out;
}

// A fresh HOME and temporary directory, a fake read-aloud service started with `args`, and the
// process settings pointed at it with a test client token.
class ReadAloudFixture : public ::testing::Test {
 protected:
  // The order matters: the overrides are dropped first so that the reload no longer sees them. The
  // clock skew is process-wide, and a test that leaves it near 7200 would make the next test's
  // first token wrong.
  void TearDown() override {
    envs_.clear();
    config::reload_settings();
    read_aloud::set_clock_skew(0);
  }

  // `token`: the client token the fake expects (ours unless a test wants every upgrade refused).
  void start(std::vector<std::string> args, const std::string& token = kToken) {
    // The test's own flags come first, then the two that each fake needs. `args` is a by-value
    // copy, so a case table that passes its vector stays unchanged.
    args.insert(args.end(), {"--record", record_.string(), "--token", token});
    fake_ = std::make_unique<FakeService>("fake_read_aloud.py", args);
    // The port is known only once the fake is running, so the settings can't be pointed at it any
    // earlier.
    point_at("ws://127.0.0.1:" + std::to_string(fake_->port()) + kPath);
  }

  // Both variables are set before the reload so that a single pass picks them up. Tests call this,
  // directly or through start, before they build a client or manager.
  void point_at(const std::string& url) {
    envs_.push_back(std::make_unique<ScopedEnv>("TAVREL_TTS_URL", url));
    envs_.push_back(std::make_unique<ScopedEnv>("TAVREL_TTS_CLIENT_TOKEN", kToken));
    config::reload_settings();
  }

  // Unlike point_at, this doesn't reload the settings; a variable that feeds them needs a
  // config::reload_settings() afterwards.
  void set_env(const std::string& name, const std::string& value) {
    envs_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Every upgrade attempt the fake saw, in order.
  std::vector<Json> records() const {
    std::vector<Json> out;
    std::ifstream in(record_);
    // A last line without its newline is still being written by the fake: it is read next time.
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && !in.eof()) out.push_back(Json::parse(line));
    return out;
  }

  // Lists the directory that TMPDIR names. It starts empty for each test, so anything found here
  // was left behind by the code under test.
  std::vector<stdfs::path> temp_files() const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  // Declaration order is load-bearing: record_, tmp_ and tmpdir_ are initialised from home_, so it
  // must come first. Destruction runs in reverse, so the fake goes first and the home directory
  // last.
  TempHome home_;
  stdfs::path record_ = home_.path() / "requests.jsonl";
  // Created inside the initialiser because the directory must exist before TMPDIR names it;
  // temp_files() would also throw on a missing path.
  stdfs::path tmp_ = [this] {
    auto dir = home_.path() / "tmp";
    stdfs::create_directories(dir);
    return dir;
  }();
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  std::unique_ptr<FakeService> fake_;
};

// --- protocol pieces -------------------------------------------------------------------------

TEST(ReadAloudProtocolTest, VoiceNamesExpandAndUnsafeOnesAreRefused) {
  struct Case {
    std::string voice;
    std::optional<std::string> expanded;  // nullopt: refused
  };
  // The locale is everything before the last hyphen, so zh-CN-liaoning-XiaobeiNeural gives
  // "zh-CN-liaoning" and "XiaobeiNeural". A name already in the long form passes through
  // unchanged. Refused rows include one without a locale and one whose quote and angle brackets
  // would break out of the markup.
  const Case cases[] = {
      {"zh-CN-XiaoxiaoNeural", "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)"},
      {"en-US-AriaNeural", "Microsoft Server Speech Text to Speech Voice (en-US, AriaNeural)"},
      {"zh-CN-liaoning-XiaobeiNeural", "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)"},
      {"Microsoft Server Speech Text to Speech Voice (zh-CN, YunxiNeural)",
       "Microsoft Server Speech Text to Speech Voice (zh-CN, YunxiNeural)"},
      {"Xiaoxiao", std::nullopt},
      {"", std::nullopt},
      {"zh-CN-X'><evil/>Neural", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expanded) {
      EXPECT_EQ(read_aloud::expand_voice(c.voice), *c.expanded) << c.voice;
    } else {
      // ADD_FAILURE is reached only if the call returns normally. An exception of another type
      // isn't caught here and fails the test as well.
      try {
        read_aloud::expand_voice(c.voice);
        ADD_FAILURE() << "accepted " << c.voice;
      } catch (const ReadAloudError& e) {
        // A bad voice name is the caller's mistake, not a connection problem, so it must not carry
        // the flag that marks the service as out of reach.
        EXPECT_FALSE(e.unreachable()) << c.voice;
      }
    }
  }
}

TEST(ReadAloudProtocolTest, ProsodyValuesMustHaveTheServiceForms) {
  struct Case {
    const char* rate;
    const char* volume;
    const char* pitch;
    bool ok;
  };
  // Each refused row breaks one rule while the other two values stay valid: a missing sign, Hz for
  // a volume, a percentage for a pitch, a trailing newline, a decimal fraction, and a quote that
  // would add an attribute to the markup.
  const Case cases[] = {
      {"+0%", "+0%", "+0Hz", true},   {"-10%", "+25%", "-5Hz", true},  {"10%", "+0%", "+0Hz", false},
      {"+0%", "+0Hz", "+0Hz", false}, {"+0%", "+0%", "+5%", false},     {"+0%", "+0%", "+5Hz\n", false},
      {"+1.5%", "+0%", "+0Hz", false}, {"+0%' x='1", "+0%", "+0Hz", false},
  };
  for (const auto& c : cases) {
    SpeechParams p;
    p.rate = c.rate;
    p.volume = c.volume;
    p.pitch = c.pitch;
    bool ok = true;
    try {
      read_aloud::validate_params(p);
    } catch (const ReadAloudError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.rate << " " << c.volume << " " << c.pitch;
  }
}

TEST(ReadAloudProtocolTest, TokenDateAndTextPreparation) {
  // 2026-01-04 10:00:00 UTC, and 299 s later: the same five-minute window.
  const std::string expected = "2A8C3D47D8491966507A884137B2043296B5D3F2B0D6E3B21341956DD120DD88";
  EXPECT_EQ(read_aloud::sec_ms_gec(1767520800.0, "6A5AA1D4EAFF4E9FB37E23D68491D6F4"), expected);
  EXPECT_EQ(read_aloud::sec_ms_gec(1767521099.9, "6A5AA1D4EAFF4E9FB37E23D68491D6F4"), expected);
  // Windows start at multiples of 300 s: 1767520800 is 300 × 5891736 and 1767521100 is 300 ×
  // 5891737. The value 0.1 s earlier still rounds down to the old window; this one opens the next,
  // so the hash must change.
  EXPECT_NE(read_aloud::sec_ms_gec(1767521100.0, "6A5AA1D4EAFF4E9FB37E23D68491D6F4"), expected);

  const auto instant = std::chrono::system_clock::from_time_t(1767520800);
  EXPECT_EQ(read_aloud::js_date(instant), "Sun Jan 04 2026 10:00:00 GMT+0000 (Coordinated Universal Time)");
  EXPECT_EQ(read_aloud::parse_http_date("Sun, 04 Jan 2026 10:00:00 GMT"), 1767520800);
  // An unreadable date must be distinguishable from a real time, since a default of 0 would read
  // as 1970 and yield a huge clock correction.
  EXPECT_EQ(read_aloud::parse_http_date("yesterday"), std::nullopt);

  // Control characters that XML forbids turn into spaces, while newline, tab and carriage return
  // survive. The literal is broken after \x0b because a hex escape swallows following hex digits,
  // and the next letter is "b".
  EXPECT_EQ(read_aloud::prepare_text("a\x0b" "b\x01" "c & <tag> \"q\" 'q'\n\t\r"),
            "a b c &amp; &lt;tag&gt; \"q\" 'q'\n\t\r");
}

TEST(ReadAloudProtocolTest, SplittingKeepsCharactersAndEntitiesWhole) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in UTF-8 bytes, not characters. Each character of "你好世界" takes 3 bytes, so a limit
    // of 7 leaves room for two of them (6 bytes); a third would need 9.
    std::size_t limit;
    std::vector<std::string> pieces;
  };
  // In the entity row the first 5 bytes are "xx&am", which would cut the entity, so the piece ends
  // before it; "&amp;" then fills the next piece exactly. In the newline row the last space within
  // 10 bytes is at offset 8, yet the cut falls on the newline at offset 2.
  const Case cases[] = {
      {"at the last space", "hello world again", 10, {"hello", "world", "again"}},
      {"a newline wins over a later space", "ab\ncd ef gh", 10, {"ab", "cd ef gh"}},
      {"whole characters when there is no space", "你好世界", 7, {"你好", "世界"}},
      {"never inside an entity", "xx&amp;yy", 5, {"xx", "&amp;", "yy"}},
      {"short text stays one piece", "  short  ", 4096, {"short"}},
      {"whitespace only gives nothing", " \n ", 4096, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_aloud::split_text(c.text, c.limit), c.pieces) << c.name;

  std::string words;
  // A newline follows each seventh word, so both kinds of break occur. The text comes to 10890
  // bytes, more than two pieces of 4096 can hold, hence at least three.
  for (int i = 0; i < 2000; ++i) words += "w" + std::to_string(i) + (i % 7 == 6 ? "\n" : " ");
  const auto pieces = read_aloud::split_text(words, 4096);
  ASSERT_GE(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) {
    EXPECT_LE(p.size(), 4096u);
    joined += p + " ";
  }
  // Splitting drops the separator at each cut and the loop above puts a space back. Turning
  // newlines into spaces and trimming the end on both sides leaves a difference only if a word was
  // lost, repeated or broken.
  auto normalized = [](std::string s) {
    for (char& ch : s)
      if (ch == '\n') ch = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  EXPECT_EQ(normalized(joined), normalized(words));
}

// --- the online client against the fake service --------------------------------------------

using ReadAloudClientTest = ReadAloudFixture;

TEST_F(ReadAloudClientTest, SendsTheServiceFramesAndJoinsTheAudioFrames) {
  start({"--frames", "4"});
  log::Capture capture;
  const auto old_level = log::level();
  // Debug level makes the token check at the end cover the most detailed messages too. The level
  // is global, so it is put back before the first ASSERT, which could leave the test early.
  log::set_level(log::Level::debug);
  SpeechParams params;
  params.voice = "zh-CN-liaoning-XiaobeiNeural";
  params.rate = "+10%";
  params.volume = "-20%";
  params.pitch = "+5Hz";
  std::string audio;
  run_loop([&]() -> awaitable<void> {
    ReadAloudClient client;
    audio = co_await client.synthesize("Tom & Jerry <3 \x0b ok", params);
  }, 20s);
  log::set_level(old_level);

  EXPECT_EQ(audio, fake_audio(1, 4));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  const Json& r = recs[0];
  // The fake lists the protocol violations it noticed under "errors"; dumping the record shows
  // which one when this fails.
  EXPECT_EQ(r["errors"], Json::array()) << r.dump();
  EXPECT_EQ(r["path"], kPath);
  EXPECT_EQ(r["query"]["TrustedClientToken"], kToken);
  EXPECT_EQ(r["voice"], "Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)");
  EXPECT_EQ(r["rate"], "+10%");
  EXPECT_EQ(r["volume"], "-20%");
  EXPECT_EQ(r["pitch"], "+5Hz");
  // "escaped" is the text as it travelled and "text" is the same after unescaping. The vertical
  // tab became a space between two existing ones, which explains the three spaces before "ok".
  EXPECT_EQ(r["escaped"], "Tom &amp; Jerry &lt;3   ok");
  EXPECT_EQ(r["text"], "Tom & Jerry <3   ok");
  // The token is part of the request's query string, so logging the full URL would be enough to
  // fail here.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(ReadAloudClientTest, LongTextGoesOverOneConnectionPerPiece) {
  start({"--frames", "2"});
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "语音" + std::to_string(i) + "，";  // ~13 kB without spaces
  std::string audio;
  run_loop([&]() -> awaitable<void> {
    ReadAloudClient client;
    audio = co_await client.synthesize(text, default_params());
  }, 30s);

  const auto recs = records();
  // The text is longer than 3 × 4096 = 12288 bytes, so it can't fit in three pieces.
  ASSERT_GE(recs.size(), 4u);
  std::string spoken;
  std::set<std::string> connection_ids;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i]["errors"], Json::array()) << recs[i].dump();
    EXPECT_EQ(recs[i]["index"], i);
    EXPECT_LE(recs[i]["escaped"].get<std::string>().size(), 4096u);
    connection_ids.insert(recs[i]["query"]["ConnectionId"].get<std::string>());
    spoken += recs[i]["text"].get<std::string>();
  }
  // The set drops duplicates, so equal sizes mean that no two connections shared an id.
  EXPECT_EQ(connection_ids.size(), recs.size());
  // Holds without normalising because the text has no whitespace that splitting could trim; it
  // also shows that the pieces were sent in order.
  EXPECT_EQ(spoken, text);
  EXPECT_EQ(audio, fake_audio(static_cast<int>(recs.size()), 2));
}

TEST_F(ReadAloudClientTest, RefusedUpgradeCorrectsTheClockFromDateAndRetriesOnce) {
  // The fake's clock runs two hours ahead: our first token is wrong.
  start({"--skew", "7200"});
  std::string audio;
  run_loop([&]() -> awaitable<void> {
    ReadAloudClient client;
    audio = co_await client.synthesize("你好", default_params());
  }, 20s);
  // Only accepted connections are numbered in the audio, so the refused first attempt doesn't
  // shift the count and the retry is still c0. Without --frames the fake sends three frames.
  EXPECT_EQ(audio, fake_audio(1, 3));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["rejected"], 403);
  EXPECT_EQ(recs[0]["reason"], "Sec-MS-GEC");
  EXPECT_EQ(recs[1]["errors"], Json::array()) << recs[1].dump();
  // 7200 s is 24 token windows, far enough off for the first token to be refused. The tolerance is
  // needed because an HTTP date has whole seconds and the exchange itself takes time.
  EXPECT_NEAR(read_aloud::clock_skew(), 7200, 5);
}

TEST_F(ReadAloudClientTest, FailuresTellWhetherTheServiceWasReached) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool listening;
    const char* fake_token;  // the token the fake expects
    // Separates a service that answered badly from one that couldn't be used at all; the manager
    // tries offline speech only for the latter.
    bool unreachable;
    const char* text;
    std::size_t attempts;
  };
  // A wrong token can't be cured by correcting the clock, so that row sees the first attempt and
  // one retry, then gives up: two records. The rows where the upgrade succeeds must show one,
  // meaning that a later failure isn't retried.
  const Case cases[] = {
      {"no audio before turn.end", {"--no-audio"}, true, kToken, false, "No audio was received", 1},
      {"closed before turn.end", {"--close-early"}, true, kToken, false, "closed", 1},
      {"refused twice", {}, true, "ANOTHERTOKEN", true, "403", 2},
      {"nobody listening", {}, false, kToken, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The cases share one record file, so attempts left from the previous case would be counted in
    // this one.
    stdfs::remove(record_, ec);
    fake_.reset();
    envs_.clear();
    if (c.listening) {
      start(c.args, c.fake_token);
    } else {
      point_at("ws://127.0.0.1:" + std::to_string(closed_port()) + kPath);
    }
    // The error is carried out of the coroutine and checked afterwards, because gtest's ASSERT
    // macros use a plain return, which a coroutine can't contain.
    std::optional<ReadAloudError> error;
    run_loop([&]() -> awaitable<void> {
      ReadAloudClient client;
      try {
        co_await client.synthesize("你好", default_params());
      } catch (const ReadAloudError& e) {
        error = e;
      }
    }, 20s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->unreachable(), c.unreachable) << error->what();
    EXPECT_NE(std::string(error->what()).find(c.text), std::string::npos) << error->what();
    EXPECT_EQ(records().size(), c.attempts);
    EXPECT_EQ(std::string(error->what()).find(kToken), std::string::npos);
  }
}

TEST_F(ReadAloudClientTest, SilentServiceHitsTheReceiveLimit) {
  start({"--stall"});
  ReadAloudOptions options;
  options.url = config::settings().tts_url;
  options.client_token = kToken;
  // Far below the 10 s given to run_loop, so it is the client's own limit that ends the wait. The
  // URL has to come from the settings because the fake's port differs from run to run.
  options.receive_timeout = 300ms;
  std::optional<ReadAloudError> error;
  run_loop([&]() -> awaitable<void> {
    ReadAloudClient client(options);
    try {
      co_await client.synthesize("你好", default_params());
    } catch (const ReadAloudError& e) {
      error = e;
    }
  }, 10s);
  ASSERT_TRUE(error.has_value());
  // Silence counts as unreachable, unlike a connection closed early, so a stalled service would
  // also lead to the offline path.
  EXPECT_TRUE(error->unreachable()) << error->what();
  EXPECT_NE(std::string(error->what()).find("timed out"), std::string::npos) << error->what();
}

// --- the offline path ---------------------------------------------------------------------------

TEST(OfflineSpeechTest, VoiceFollowsTheScriptAndTextStaysOffTheCommandLine) {
  EXPECT_EQ(offline_voice_for("你好 world"), "cmn");
  EXPECT_EQ(offline_voice_for("hello world"), "en");
  EXPECT_EQ(offline_voice_for(""), "en");

  SpeechParams p;
  p.rate = "+100%";
  p.pitch = "-10Hz";
  p.volume = "bogus";
  // Starts like an option and contains shell characters. It must not show up in the argument list
  // below, where --stdin tells the program to read the text from its input; only its script
  // matters here, choosing "cmn".
  const std::string text = "--help; rm -rf / 你好";
  const auto argv = espeak_command(text, p);
  // +100% doubles the base speed of 175 to 350 words per minute, and -10Hz lowers the base pitch
  // of 50 to 40. The unparsable volume falls back to 100 and isn't treated as an error.
  const std::vector<std::string> expected{"espeak-ng", "-v", "cmn", "-s",       "350",    "-a",      "100",
                                          "-p",        "40", "-b",  "1",        "--stdout", "--stdin"};
  EXPECT_EQ(argv, expected);
}

bool have_programs(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!find_executable(n)) return false;
  return true;
}

// --- the manager ------------------------------------------------------------------------------

class TtsManagerTest : public ReadAloudFixture {
 protected:
  // Only `enabled` is set, so voice and prosody keep their defaults, which later tests compare
  // against.
  std::unique_ptr<TTSManager> make(bool enabled) {
    TTSConfig cfg;
    cfg.enabled = enabled;
    return std::make_unique<TTSManager>(cfg);
  }
};

TEST_F(TtsManagerTest, ConstructionAndSettingsLogAndReplaceOnlyWhatIsGiven) {
  log::Capture capture;
  TTSConfig cfg;
  cfg.voice = "zh-CN-YunxiNeural";
  cfg.rate = "+10%";
  TTSManager tts(cfg);
  EXPECT_TRUE(capture.contains("TTS Manager initialized (enabled=False, voice=zh-CN-YunxiNeural)"));
  EXPECT_FALSE(tts.is_enabled());
  EXPECT_EQ(tts.rate(), "+10%");
  EXPECT_EQ(tts.volume(), "+0%");
  EXPECT_EQ(tts.pitch(), "+0Hz");
  // A nullopt leaves the stored value alone: the rate stays at +10% from the configuration and
  // only the volume changes.
  tts.set_parameters(std::nullopt, "-5%", std::nullopt);
  EXPECT_EQ(tts.rate(), "+10%");
  EXPECT_EQ(tts.volume(), "-5%");
  EXPECT_TRUE(capture.contains("TTS parameters updated: rate=+10%, volume=-5%, pitch=+0Hz"));
  tts.set_voice("zh-CN-XiaohanNeural");
  EXPECT_TRUE(capture.contains("TTS voice set to: zh-CN-XiaohanNeural"));
  const std::vector<std::string> voices{"zh-CN-XiaoxiaoNeural", "zh-CN-XiaoyiNeural",  "zh-CN-YunxiNeural",
                                        "zh-CN-YunyangNeural",  "zh-CN-XiaoyuNeural", "zh-CN-XiaohanNeural"};
  EXPECT_EQ(TTSManager::get_available_voices(), voices);
}

TEST_F(TtsManagerTest, NothingIsSpokenWhenDisabledOrWhenNothingReadableIsLeft) {
  // The fake is running although no request is expected; otherwise empty records would prove
  // nothing.
  start({});
  auto disabled = make(false);
  auto enabled = make(true);
  std::optional<stdfs::path> a, b, c;
  run_loop([&]() -> awaitable<void> {
    a = co_await disabled->text_to_speech_async("你好");
    // Removing the emoji leaves only spaces, so this ends up in the same state as the blank text
    // below.
    b = co_await enabled->text_to_speech_async("🎉🔥 ✅ ⭐");
    c = co_await enabled->text_to_speech_async("   \n");
  }, 10s);
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_FALSE(c);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(records().empty());
}

TEST_F(TtsManagerTest, SpeaksTheCleanedTextIntoATemporaryMp3) {
  start({});
  auto tts = make(true);
  std::optional<stdfs::path> file;
  run_loop([&]() -> awaitable<void> { file = co_await tts->text_to_speech_async("**你好**，世界 🎉"); }, 20s);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->extension(), ".mp3");
  EXPECT_EQ(file->parent_path(), tmp_);
  EXPECT_EQ(read_all(*file), fake_audio(1, 3));
  const auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  // The Markdown asterisks, the emoji and the space before it are gone; the service receives only
  // what should be read out.
  EXPECT_EQ(recs[0]["text"], "你好，世界");
  EXPECT_EQ(recs[0]["voice"], "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)");
}

TEST_F(TtsManagerTest, ParametersAreTakenWhenTheRequestStarts) {
  start({"--frames", "1"});
  auto tts = make(true);
  std::string text;
  for (int i = 0; i < 700; ++i) text += "第" + std::to_string(i) + "句。";  // two pieces at least
  std::optional<stdfs::path> file;
  run_loop([&]() -> awaitable<void> {
    // Spawned as a separate task so that this coroutine can go on and change the manager
    // meanwhile. Awaiting the call directly would return only after all pieces were done.
    auto job = Task<std::optional<stdfs::path>>::spawn(co_await asio::this_coro::executor,
                                                       tts->text_to_speech_async(text));
    // Change everything once the first piece has been sent.
    const auto deadline = Clock::now() + 10s;
    while (records().empty() && Clock::now() < deadline) co_await sleep_for(5ms);
    tts->set_voice("zh-CN-YunxiNeural");
    tts->set_parameters("+50%", "+50%", "+50Hz");
    file = co_await job.wait();
  }, 30s);
  ASSERT_TRUE(file);
  const auto recs = records();
  ASSERT_GE(recs.size(), 2u);
  // Requests sent after the change must still carry the old values, so one reply never switches
  // voice halfway through.
  for (const auto& r : recs) {
    EXPECT_EQ(r["voice"], "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)");
    EXPECT_EQ(r["rate"], "+0%");
    EXPECT_EQ(r["pitch"], "+0Hz");
  }
}

TEST_F(TtsManagerTest, FailedSynthesisLogsAndRemovesItsTemporaryFile) {
  start({"--no-audio"});
  auto tts = make(true);
  log::Capture capture;
  std::optional<stdfs::path> file;
  run_loop([&]() -> awaitable<void> { file = co_await tts->text_to_speech_async("你好"); }, 20s);
  EXPECT_FALSE(file);
  EXPECT_TRUE(temp_files().empty());
  // A captured line starts with its level and a bar, so this checks the severity as well as the
  // message.
  EXPECT_TRUE(capture.contains("error|TTS generation failed: No audio was received"));
  // The service answered: no offline attempt.
  EXPECT_FALSE(capture.contains("offline"));
}

TEST_F(TtsManagerTest, UnreachableServiceFallsBackToOfflineSpeech) {
  // The first two programs produce the speech; ffprobe is needed only by this test, to inspect the
  // result.
  if (!have_programs({"espeak-ng", "lame", "ffprobe"}))
    GTEST_SKIP() << "espeak-ng, lame or ffprobe is not installed";
  point_at("ws://127.0.0.1:" + std::to_string(closed_port()) + kPath);
  auto tts = make(true);
  log::Capture capture;
  std::optional<stdfs::path> file;
  run_loop([&]() -> awaitable<void> { file = co_await tts->text_to_speech_async("## 你好\n\n这是离线语音。"); }, 60s);
  ASSERT_TRUE(file);
  EXPECT_TRUE(capture.contains("[TTS] Online service unavailable ("));
  EXPECT_TRUE(capture.contains("synthesized offline with espeak-ng"));

  // Examines the actual content, since an .mp3 extension alone would say nothing about whether the
  // encoding worked.
  const auto probe = run_process_sync({"ffprobe", "-v", "error", "-show_entries", "format=format_name,duration",
                                       "-of", "json", file->string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const Json info = Json::parse(probe.out);
  EXPECT_EQ(info["format"]["format_name"], "mp3");
  // ffprobe writes the duration as a JSON string, hence the conversion.
  EXPECT_GT(std::stod(info["format"]["duration"].get<std::string>()), 0.0);
  stdfs::remove(*file);
}

TEST_F(TtsManagerTest, WithoutTheOfflineProgramsAnUnreachableServiceMeansNoAudio) {
  point_at("ws://127.0.0.1:" + std::to_string(closed_port()) + kPath);
  const auto empty_bin = home_.path() / "empty-bin";
  stdfs::create_directories(empty_bin);
  // An empty directory as the whole PATH hides the programs even on machines that have them, so
  // the outcome doesn't depend on the host.
  set_env("PATH", empty_bin.string());
  auto tts = make(true);
  log::Capture capture;
  std::optional<stdfs::path> file;
  run_loop([&]() -> awaitable<void> { file = co_await tts->text_to_speech_async("你好"); }, 20s);
  EXPECT_FALSE(file);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(capture.contains("espeak-ng is not installed"));
  EXPECT_TRUE(capture.contains("error|TTS generation failed: online service unavailable"));
}

TEST_F(TtsManagerTest, QueueSpeaksEachRecordInOrderAndStopsWhenDisabled) {
  start({"--frames", "1"});
  auto tts = make(true);
  log::Capture capture;
  std::vector<std::pair<std::string, std::optional<std::string>>> delivered;
  const TTSManager::QueueCallback collect = [&](const stdfs::path& file, const std::optional<std::string>& id) {
    // The content is read before the file is deleted; the callback does the cleaning up, and the
    // path is useless after it returns.
    delivered.emplace_back(read_all(file), id);
    stdfs::remove(file);
  };
  run_loop([&]() -> awaitable<void> {
    co_await tts->add_to_queue("第一条", std::string("m1"));
    co_await tts->add_to_queue("第二条", std::nullopt);
    co_await tts->process_queue(collect);
  }, 30s);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].second, std::optional<std::string>("m1"));
  EXPECT_EQ(delivered[1].second, std::nullopt);
  // The connection number proves the order: the first queued text used connection 0 and the second
  // used connection 1.
  EXPECT_EQ(delivered[0].first, "[c0f0]");
  EXPECT_EQ(delivered[1].first, "[c1f0]");
  EXPECT_TRUE(capture.contains("TTS queue processing started"));
  EXPECT_TRUE(capture.contains("TTS queue processing stopped"));

  // Disabling from the callback: the worker stops after the current record, the rest is dropped,
  // and nothing more is queued while disabled.
  delivered.clear();
  const TTSManager::QueueCallback collect_then_disable = [&](const stdfs::path& file,
                                                              const std::optional<std::string>& id) {
    collect(file, id);
    tts->disable();
  };
  run_loop([&]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await tts->add_to_queue("条目" + std::to_string(i), std::nullopt);
    co_await tts->process_queue(collect_then_disable);
    co_await tts->add_to_queue("禁用后", std::nullopt);
    // Returns promptly with the manager disabled and no callback given; a worker that kept waiting
    // for work would run into the 30 s limit.
    co_await tts->process_queue();
  }, 30s);
  EXPECT_EQ(delivered.size(), 1u);
  // Two requests from the first run plus one from the second. The two remaining entries and the
  // one added after disabling never reached the service.
  EXPECT_EQ(records().size(), 3u);
  EXPECT_TRUE(capture.contains("TTS disabled and queue cleared"));
}

}  // namespace
}  // namespace tavrel::speech
