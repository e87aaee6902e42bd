// The desktop channel's outbound payloads, seen by a real WebSocket client on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include <boost/asio/ip/tcp.hpp>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/websocket_client.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel {
namespace {

using channels::web::WebChannel;
using json::Json;
namespace stdfs = std::filesystem;

// Pure helpers for sizes, image types and the pace of partial results are checked first, then
// WebChannel itself, mostly through WebSocket clients on the loopback address. The fixture
// supplies a temporary home, a bus and a config with a free port; a test starts the channel, waits
// for its connected frame, exchanges frames and stops it again within one coroutine. Speech comes
// from scripted engines, so neither a model nor real audio is needed. Where an outcome sends no
// frame, the captured log is checked instead.
TEST(WebChannelFormats, SizeTexts) {
  // Below 1024 the size is a whole number of bytes, from there on kilobytes with one decimal.
  // 1048576 still reads 1024.0 KB, so there is no step up to a larger unit at that point.
  const std::pair<std::uintmax_t, const char*> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
      {1500, "1.5 KB"},    {2048, "2.0 KB"},       {1048576, "1024.0 KB"},
      {1075, "1.0 KB"},    {1076, "1.1 KB"},  // 1.0498 and 1.0508 KB
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(channels::web::format_size(bytes), text) << bytes;
}

TEST(WebChannelFormats, ImageTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.PNG", "image/png"},  {"a.jpeg", "image/jpeg"}, {"a.JPG", "image/jpeg"}, {"a.gif", "image/gif"},
      {"a.webp", "image/webp"}, {"a.bmp", "image/bmp"},  {"a.svg", "image/svg+xml"}, {"a.heic", "image/png"},
      {"noext", "image/png"},
  };
  // The extension is compared without regard to case, and an unknown or absent one falls back to
  // PNG.
  for (const auto& [name, mime] : cases) EXPECT_EQ(channels::web::outbound_image_mime(name), mime) << name;
  EXPECT_EQ(channels::web::guess_mime_type("x.pdf"), "application/pdf");
  // Unlike the image helper, this one has no fallback and says with an empty string that it does
  // not know.
  EXPECT_EQ(channels::web::guess_mime_type("x.unknown"), "");
}

TEST(WebChannelFormats, PartialRecognitionThrottle) {
  // Partials one character longer each at 0, 20, 40 and 60 ms: the first and the last go out.
  double last_time = 0;
  std::string last_text;
  std::vector<int> sent;
  const std::pair<int, const char*> stream[] = {{1000, "今"}, {1020, "今天"}, {1040, "今天天"}, {1060, "今天天气"}};
  for (const auto& [ms, text] : stream) {
    // Time and length are measured from the last partial sent, not from the last one seen, so the
    // caller updates both only after sending. At 1020 and 1040 the text is one and two characters
    // longer than the one sent at 1000 and is held back; at 1060 it is 60 ms and three characters
    // on.
    if (channels::web::partial_due(ms / 1000.0, last_time, text, last_text)) {
      sent.push_back(ms);
      last_time = ms / 1000.0;
      last_text = text;
    }
  }
  EXPECT_EQ(sent, (std::vector<int>{1000, 1060}));
  // Three characters longer goes out even 10 ms later.
  EXPECT_TRUE(channels::web::partial_due(1.070, 1.060, "今天天气很好啊", "今天天气"));
  // Two characters more after 10 ms is not enough. They are six bytes in UTF-8, so the measure has
  // to be characters.
  EXPECT_FALSE(channels::web::partial_due(1.070, 1.060, "今天天气很好", "今天天气"));
}

// Port 0 lets the system pick an unused port. The acceptor closes on return, because the channel
// has to bind that port itself.
int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class WebChannelTest : public ::testing::Test {
 protected:
  tavrel::testing::TempHome home;
  // Declared after home because its value is built from home's path; members are constructed in
  // this order.
  tavrel::testing::ScopedEnv resources{"TAVREL_RESOURCES_DIR", (home.path() / "resources").string()};
  // A loopback address keeps the channel's resource downloads from leaving the machine.
  tavrel::testing::ScopedEnv store{"TAVREL_RESOURCES_BASE_URL", "http://127.0.0.1:9/resources"};
  bus::MessageBus bus;

  tavrel::channels::web::WebConfig web_config() {
    // Settings are read again here so that they reflect this test's home and environment, which
    // the fixture's members have set by now.
    config::reload_settings();
    tavrel::channels::web::WebConfig c;
    c.port = free_port();
    return c;
  }
};

// Reads frames until one has the wanted type and discards the others for good, so calls must
// follow the order in which the frames are due. It has no limit of its own; the receive timeout in
// the client's options bounds each wait.
awaitable<Json> next_of_type(net::WebSocketClient& ws, const std::string& type) {
  for (;;) {
    auto m = co_await ws.receive();
    Json f = Json::parse(m.data);
    if (f.value("type", "") == type) co_return f;
  }
}

TEST_F(WebChannelTest, OutboundMessagesEventsMediaAndFiles) {
  session::SessionManager sessions(home.path() / "workspace");
  WebChannel channel(web_config(), bus, &sessions);
  const stdfs::path pic = home.path() / "chart.PNG";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // channel reads them.
  std::ofstream(pic) << "png-bytes";
  const stdfs::path doc = home.path() / "report.txt";
  std::ofstream(doc) << std::string(1500, 'r');

  log::Capture capture;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    net::WebSocketClient a, other;
    net::WebSocketOptions options;
    options.receive_timeout = std::chrono::seconds(3);
    const std::string url = "ws://127.0.0.1:" + std::to_string(channel.port());
    co_await a.connect(url, options);
    // Waiting for this frame makes sure that the channel knows the client before anything is sent
    // to it.
    Json hello = co_await next_of_type(a, "connected");
    EXPECT_EQ(hello["content"], "Connected to tavrel");

    bus::OutboundMessage reply;
    reply.channel = "main";
    reply.chat_id = "desktop";
    reply.content = "图表如下";
    reply.reply_to = "m1";
    // Each list pairs a real file with a missing one. The missing one is left out and logged, and
    // the message still goes out with the rest.
    reply.media = {pic.string(), (home.path() / "deleted.png").string()};
    reply.files = {doc.string(), (home.path() / "missing.txt").string()};
    co_await channel.send(reply);
    Json m = co_await next_of_type(a, "message");
    EXPECT_EQ(m["content"], "图表如下");
    EXPECT_EQ(m["reply_to"], "m1");
    EXPECT_FALSE(m.contains("is_error"));
    EXPECT_TRUE(m["message_id"].get<std::string>().rfind("msg_", 0) == 0);
    EXPECT_EQ(m["media"], Json::parse(R"([{"type": "image", "mime": "image/png", "data": "cG5nLWJ5dGVz",
                                           "filename": "chart.PNG"}])"));
    // 1500 / 1024 is 1.46, shown as 1.5 KB.
    EXPECT_EQ(m["files"][0]["size"], "1.5 KB");
    EXPECT_EQ(m["files"].size(), 1u);

    bus::OutboundMessage event;
    event.channel = "main";
    event.chat_id = "desktop";
    // A type in the metadata makes this an event instead of a chat message: the members of
    // event_data move to the top level of the frame, which gets a timestamp but no message_id.
    event.metadata = Json::parse(R"({"type": "permission_request",
        "event_data": {"request_id": "ab12cd34", "path": "/etc/hosts", "directory": "/etc"}})");
    co_await channel.send(event);
    Json e = co_await next_of_type(a, "permission_request");
    EXPECT_EQ(e["request_id"], "ab12cd34");
    EXPECT_EQ(e["directory"], "/etc");
    EXPECT_FALSE(e.contains("message_id"));
    EXPECT_TRUE(e.contains("timestamp"));

    bus::OutboundMessage failure;
    failure.channel = "main";
    failure.chat_id = "desktop";
    failure.content = "Sorry";
    failure.is_error = true;
    co_await channel.send(failure);
    Json f = co_await next_of_type(a, "message");
    // The member is present only on failures; the ordinary reply above had none. An empty media
    // list is left out in the same way.
    EXPECT_EQ(f["is_error"], true);
    EXPECT_FALSE(f.contains("media"));

    // Another chat id reaches nobody here.
    bus::OutboundMessage elsewhere = failure;
    // No client has this chat id, so the only trace of the send is a log line, checked after the
    // loop.
    elsewhere.chat_id = "mobile";
    co_await channel.send(elsewhere);
    co_await a.close();
    co_await channel.stop();
  }, std::chrono::seconds(15));
  EXPECT_TRUE(capture.contains("Media file not found: " + (home.path() / "deleted.png").string()));
  EXPECT_TRUE(capture.contains("File not found: " + (home.path() / "missing.txt").string()));
  EXPECT_TRUE(capture.contains("No active client found for chat_id mobile"));
}

TEST_F(WebChannelTest, MobileHistoryKeepsTextOnlyAndPages) {
  session::SessionManager sessions(home.path() / "workspace");
  auto mobile = sessions.get_or_create("main:mobile");
  const stdfs::path pic = home.path() / "p.png";
  std::ofstream(pic) << "png";
  // Two of the five must not be sent: the second has a picture but no text, and the fourth is
  // marked auto_generated. That leaves 一, 二 and 四.
  mobile->messages = {
      Json{{"role", "user"}, {"content", "一"}, {"timestamp", "2026-12-01T10:00:01"}},
      Json{{"role", "user"}, {"content", ""}, {"timestamp", "2026-12-01T10:00:02"}, {"media", {pic.string()}}},
      Json{{"role", "assistant"}, {"content", "二"}, {"timestamp", "2026-12-01T10:00:03"}, {"media", {pic.string()}}},
      Json{{"role", "user"}, {"content", "三"}, {"timestamp", "2026-12-01T10:00:04"}, {"auto_generated", true}},
      Json{{"role", "user"}, {"content", "四"}, {"timestamp", "2026-12-01T10:00:05"}},
  };
  WebChannel channel(web_config(), bus, &sessions);
  std::vector<Json> written;
  // Stands in for the relay connection and keeps each frame. The lambda is a coroutine whose
  // captures live in the lambda object, so write has to outlive every call that uses it.
  WebChannel::RelayWriter write = [&](std::string frame) -> awaitable<void> {
    written.push_back(Json::parse(frame));
    co_return;
  };
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    // A limit of 2 without a cut-off gives the newest two, 二 and 四, oldest first, and has_more is
    // true because 一 is left.
    co_await channel._send_mobile_history(write, 2, std::nullopt);
    // The cut-off is exclusive: the message stamped 10:00:03 is not repeated, only 一 is older, and
    // nothing remains after it. Giving a cut-off also changes the frame type to load_more_history.
    co_await channel._send_mobile_history(write, 30, std::string("2026-12-01T10:00:03"));
  });
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], Json::parse(R"({"type": "history", "messages": [
      {"role": "assistant", "content": "二", "timestamp": "2026-12-01T10:00:03"},
      {"role": "user", "content": "四", "timestamp": "2026-12-01T10:00:05"}], "has_more": true})"));
  EXPECT_EQ(written[1], Json::parse(R"({"type": "load_more_history", "messages": [
      {"role": "user", "content": "一", "timestamp": "2026-12-01T10:00:01"}], "has_more": false})"));

  // Without a session store nothing is sent.
  WebChannel bare(web_config(), bus, nullptr);
  tavrel::testing::run_loop([&]() -> awaitable<void> { co_await bare._send_mobile_history(write, 50, std::nullopt); });
  // Still the two frames from before, so the channel without sessions wrote nothing.
  EXPECT_EQ(written.size(), 2u);
}

// A recognizer that reports a growing partial for every block, ends an utterance on "END" and holds
// "再见" for the final result.
class ScriptedRecognizer : public speech::Recognizer {
 public:
  // Returns 1 when an utterance has ended and 0 while it goes on. What the block contains does not
  // matter unless it is exactly END; any other block makes the partial one character longer.
  int accept_waveform(std::string_view pcm) override {
    if (pcm == "END") return 1;
    heard_ += "好";
    return 0;
  }
  // The space between the words is deliberate: the channel has to remove it before the text goes
  // out.
  std::string result() override { return R"({"text" : "你好 世界"})"; }
  std::string partial_result() override { return R"({"partial" : ")" + heard_ + R"("})"; }
  std::string final_result() override { return R"({"text" : "再见"})"; }

 private:
  // Starts with one character so that the first block already gives 你好.
  std::string heard_ = "你";
};
class ScriptedModel : public speech::SpeechModel {
 public:
  // Each call makes a new recognizer, so what was heard in one dictation does not carry over into
  // the next. The argument is ignored.
  std::unique_ptr<speech::Recognizer> new_recognizer(int) override { return std::make_unique<ScriptedRecognizer>(); }
};
class ScriptedEngine : public speech::SpeechEngine {
 public:
  std::unique_ptr<speech::SpeechModel> load_model(const stdfs::path&) override {
    return std::make_unique<ScriptedModel>();
  }
};

TEST_F(WebChannelTest, DictationFromBinaryFramesToRecognitionResults) {
  WebChannel channel(web_config(), bus, nullptr);
  // The directory can stay empty because the scripted engine ignores the path.
  const stdfs::path model = home.path() / "model";
  stdfs::create_directories(model);
  speech::STTConfig stt;
  stt.model_path = model;
  channel.set_stt_manager(std::make_shared<speech::STTManager>(stt, std::make_shared<ScriptedEngine>()));

  std::vector<Json> frames;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    net::WebSocketOptions options;
    options.receive_timeout = std::chrono::seconds(5);
    const std::string url = "ws://127.0.0.1:" + std::to_string(channel.port());
    net::WebSocketClient a, b;
    co_await a.connect(url, options);
    co_await next_of_type(a, "connected");
    co_await b.connect(url, options);
    co_await next_of_type(b, "connected");

    co_await a.send_text(R"({"type": "stt_start"})");
    // The recognizer is shared: a second window cannot start while the first dictates.
    co_await b.send_text(R"({"type": "stt_start"})");
    // The refusal goes to the second window alone; the first one's dictation continues below.
    Json refused = co_await next_of_type(b, "error");
    EXPECT_EQ(refused["content"], "启动语音识别失败");

    // One block of any content yields one partial. It is awaited before END is sent, so the order
    // of the collected frames is fixed.
    co_await a.send_binary(std::string(3200, '\0'));
    frames.push_back(co_await next_of_type(a, "stt_partial"));
    co_await a.send_binary("END");
    frames.push_back(co_await next_of_type(a, "stt_final"));
    co_await a.send_text(R"({"type": "stt_stop"})");
    // Stopping flushes what the recognizer still holds, and this arrives as one more stt_final.
    frames.push_back(co_await next_of_type(a, "stt_final"));
    // Audio after the stop is dropped with a warning and no reply.
    co_await a.send_binary("late");
    co_await a.send_text(R"({"type": "ping"})");
    // The pong shows that the connection still serves requests after the late audio.
    co_await next_of_type(a, "pong");
    co_await a.close();
    co_await b.close();
    co_await channel.stop();
  }, std::chrono::seconds(20));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["text"], "你好");
  EXPECT_EQ(frames[1]["text"], "你好世界");  // words of a Chinese model joined
  EXPECT_EQ(frames[2]["text"], "再见");
  EXPECT_TRUE(frames[2].contains("timestamp"));
}

// A model load that waits until the test lets it finish.
class GatedEngine : public speech::SpeechEngine {
 public:
  std::unique_ptr<speech::SpeechModel> load_model(const stdfs::path&) override {
    // Counted before the wait, so the test can see that a load has begun while it is still held
    // up. A promise hands out its future only once, so this engine supports a single load.
    ++loads;
    gate.get_future().wait();
    return std::make_unique<ScriptedModel>();
  }
  // Atomic because the loading thread writes it while the test's thread reads it.
  std::atomic<int> loads{0};
  std::promise<void> gate;
};

TEST_F(WebChannelTest, ASpeechModelFoundAtStartIsLoadedOnAWorkerWhileTheChannelServes) {
  // Loading a real model takes seconds: the channel must listen and answer meanwhile.
  const stdfs::path model = home.path() / "resources" / "models" / "vosk-model-small-cn-0.22";
  stdfs::create_directories(model / "am");
  std::ofstream(model / "am" / "final.mdl") << "";  // the resource counts as installed: no download
  log::Capture capture;
  WebChannel channel(web_config(), bus, nullptr);
  auto engine = std::make_shared<GatedEngine>();
  channel.set_speech_engine(engine);
  // Remembers whether the gate was opened inside the loop. If the loop ends early, the worker is
  // still waiting and has to be let go afterwards, but setting a promise a second time would
  // throw.
  bool released = false;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    net::WebSocketOptions options;
    options.receive_timeout = std::chrono::seconds(5);
    net::WebSocketClient a;
    co_await a.connect("ws://127.0.0.1:" + std::to_string(channel.port()), options);
    co_await next_of_type(a, "connected");
    co_await a.send_text(R"({"type": "stt_start"})");
    Json refused = co_await next_of_type(a, "error");
    EXPECT_EQ(refused["content"], "语音识别未启用，请先下载Vosk模型");
    // The load has started and is blocked, yet the request above was answered: loading does not
    // occupy the channel's own thread.
    EXPECT_EQ(engine->loads.load(), 1);
    EXPECT_FALSE(capture.contains("STT initialized successfully"));

    engine->gate.set_value();
    released = true;
    // Waits on a timer rather than sleeping, because a blocked thread could not run the channel's
    // work that finishes the setup. A hundred rounds of 20 ms give it about two seconds.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 100 && !capture.contains("STT initialized successfully"); ++i) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(asio::use_awaitable);
    }
    // The request refused before must now work on the same connection, without a reconnect.
    co_await a.send_text(R"({"type": "stt_start"})");
    co_await a.send_binary(std::string(3200, '\0'));
    Json partial = co_await next_of_type(a, "stt_partial");
    EXPECT_EQ(partial["text"], "你好");
    co_await a.send_text(R"({"type": "stt_stop"})");
    co_await a.close();
    co_await channel.stop();
  }, std::chrono::seconds(20));
  if (!released) engine->gate.set_value();
  EXPECT_TRUE(capture.contains("STT initialized successfully with model: " + model.string()));
}

TEST_F(WebChannelTest, UnknownFrameTypesGetNoAnswerAndTheWindowGoesOn) {
  WebChannel channel(web_config(), bus, nullptr);
  log::Capture capture;
  std::vector<std::string> during;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    net::WebSocketOptions options;
    options.receive_timeout = std::chrono::seconds(5);
    net::WebSocketClient a;
    co_await a.connect("ws://127.0.0.1:" + std::to_string(channel.port()), options);
    Json hello = co_await next_of_type(a, "connected");
    const std::string id = hello["client_id"].get<std::string>();
    // Lines logged up to here, such as those about the connection, are left out of the comparison
    // below.
    const size_t before = capture.lines().size();
    // Unknown types (near misses of known ones among them) and a type that is no string: no reply,
    // no log line, and the next request is served as usual.
    for (const char* frame : {R"({"type": "no_such_request", "x": 1})", R"({"type": "weixin_no_such"})",
                              R"({"type": "team_"})", R"({"type": "PING"})", R"({"type": ""})",
                              R"({"type": 5})", R"({"type": null})"})
      co_await a.send_text(frame);
    co_await a.send_text(R"({"type": "ping"})");
    // A plain receive rather than next_of_type, which would skip over an unwanted reply. The very
    // next frame must be the pong.
    auto next = co_await a.receive();
    EXPECT_EQ(Json::parse(next.data), Json::parse(R"({"type": "pong"})"));
    // The channel's downloads log meanwhile; what the handler logs names the window.
    const auto lines = capture.lines();
    for (size_t i = before; i < lines.size(); ++i)
      if (!lines[i].starts_with("debug|") && lines[i].find(id) != std::string::npos) during.push_back(lines[i]);

    // A frame that names no type is a message.
    co_await a.send_text(R"({"content": "你好"})");
    // The message arrives on the bus under the chat id desktop, with the window's client id as its
    // sender.
    auto inbound = co_await bus.consume_inbound_for(std::chrono::seconds(5));
    EXPECT_TRUE(inbound.has_value());
    if (inbound) {
      EXPECT_EQ(inbound->content, "你好");
      EXPECT_EQ(inbound->chat_id, "desktop");
      EXPECT_EQ(inbound->sender_id, id);
    }
    co_await a.close();
    co_await channel.stop();
  }, std::chrono::seconds(20));
  // Compared with an empty vector so that a failure prints the offending lines.
  EXPECT_EQ(during, std::vector<std::string>());
}

TEST_F(WebChannelTest, TakenPortFailsStartAndLeavesChannelStopped) {
  boost::asio::io_context io;
  // Stays open for the whole test, so the channel cannot bind the same port.
  boost::asio::ip::tcp::acceptor blocker(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tavrel::channels::web::WebConfig cfg = web_config();
  cfg.port = blocker.local_endpoint().port();
  WebChannel channel(cfg, bus, nullptr);
  log::Capture capture;
  bool failed = false;
  tavrel::testing::run_loop([&]() -> awaitable<void> {
    // The exception is caught here so that the coroutine goes on to stop. A catch block may not
    // contain co_await, so it only sets a flag.
    try {
      co_await channel.start();
    } catch (const std::exception&) {
      failed = true;
    }
    // Stopping after a failed start must return normally and leave the channel not running.
    co_await channel.stop();
  }, std::chrono::seconds(10));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(channel.is_running());
  EXPECT_TRUE(capture.contains("Failed to start WebSocket server: "));
}

}  // namespace
}  // namespace tavrel
