// The Telegram channel against the fake Bot API (tests/fakes/fake_telegram.py): the long poll with
// its offset, media in through getFile, replies out as checked HTML, and the answers Telegram gives
// when it is unhappy (429 with retry_after, 401, 409, a hold that never returns).

#include "tavrel/channels/telegram/telegram_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::telegram {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeService;
using testing::TempHome;

// Runs TelegramChannel against a local fake Bot API whose address goes into the config. A test
// first tells the fake, through its /_control/ paths, which files, replies or updates to serve;
// then it starts the channel inside run_loop, waits for messages on the bus or for requests the
// fake has recorded, and stops it. The recorded requests and the captured log are checked
// afterwards. The blocking helpers are for use outside the loop, the awaitable ones for inside it.
constexpr const char* kToken = "4242:test-token";

class TelegramChannelTest : public ::testing::Test {
 protected:
  // Short timings keep the failure paths quick: a poll that gets no answer is left after hold plus
  // grace, 1.5 s, and ordinary retries wait between 100 and 300 ms. The hold also reaches the
  // server as the poll's timeout parameter, here 1.
  TelegramChannelTest() {
    providers::set_auth_token(std::string("login-xyz"));
    cfg_.enabled = true;
    cfg_.token = kToken;
    cfg_.api_base = fake_.url();
    timings_.hold = std::chrono::seconds(1);
    timings_.grace = std::chrono::milliseconds(500);
    timings_.first_retry = std::chrono::milliseconds(100);
    timings_.max_retry = std::chrono::milliseconds(300);
  }
  ~TelegramChannelTest() override { providers::set_auth_token(std::nullopt); }

  // Blocks the calling thread until the fake has answered, so what it sets up is in place before
  // the next statement runs.
  Json control(const std::string& path, const Json& body) {
    return run_sync(net::HttpClient::instance().post_json(fake_.url() + "/_control/" + path, body, {})).json();
  }
  // Takes its arguments by value because the coroutine can suspend: references to a caller's
  // temporaries could dangle, whereas copies live in the coroutine frame.
  awaitable<Json> control_async(std::string path, Json body) {
    auto resp = co_await net::HttpClient::instance().post_json(fake_.url() + "/_control/" + path, body, {});
    co_return resp.json();
  }
  // Asks for the request log up to 200 times with 50 ms between tries, so it gives up after ten
  // seconds plus the time of the calls. The result holds every request of that method so far,
  // which can be more than count. On giving up it records a failure and returns an empty array,
  // and the caller carries on.
  awaitable<Json> wait_requests(std::string method, size_t count) {
    for (int i = 0; i < 200; ++i) {
      Json out = Json::array();
      for (const Json& r : co_await control_async("requests", Json::object()))
        if (r["method"] == method) out.push_back(r);
      if (out.size() >= count) co_return out;
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << count << " " << method << " not seen";
    co_return Json::array();
  }
  Json requests(const std::string& method) {
    Json out = Json::array();
    for (const Json& r : control("requests", Json::object()))
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  // Builds an update for a private chat, where the chat id equals the user id. Members of extra
  // are merged in last and replace defaults of the same name. A null username leaves the member
  // out altogether instead of storing a JSON null.
  static Json message(int64_t update_id, Json extra, int64_t user = 1001, const char* username = "alice") {
    Json from = {{"id", user}, {"is_bot", false}, {"first_name", "A"}};
    if (username) from["username"] = username;
    Json msg = {{"message_id", 7}, {"from", from}, {"date", 0}, {"chat", {{"id", user}, {"type", "private"}}}};
    msg.update(extra);
    Json update = Json::object();
    update["update_id"] = update_id;
    update["message"] = std::move(msg);
    return update;
  }

  // Members are constructed in this order and before the constructor body, which already needs
  // fake_ to be running for its URL.
  TempHome home_;
  FakeService fake_{"fake_telegram.py"};
  TelegramConfig cfg_;
  PollTimings timings_;
  bus::MessageBus bus_;
};

TEST_F(TelegramChannelTest, TextPhotosDocumentsAndVoiceArePublishedWithSavedFilesAndConfirmedByOffset) {
  const stdfs::path ogg = home_.path() / "hello.ogg";
  // The voice message has to come out as WAV, so it needs audio that really decodes; half a second
  // of a sine tone in Opus is enough.
  const ProcessResult made = run_process_sync({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "sine=frequency=440:duration=0.5", "-c:a", "libopus", ogg.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The picture is only saved and compared byte by byte, so it need not be a valid image. The
  // space after \xd8 ends the hex escape; a letter from a to f there would be read as part of it.
  const std::string picture = "\xff\xd8 a jpeg of sorts";
  // Each call registers one file under its id. ph-small and gone are left unregistered on purpose:
  // the first must not be needed, the second must fail.
  control("file", {{"file_id", "ph-big"}, {"file_path", "photos/file_1.jpg"}, {"data_b64", base64::encode(picture)}});
  control("file", {{"file_id", "doc-1"}, {"file_path", "documents/file_2.txt"}, {"data_b64", base64::encode("report")}});
  control("file", {{"file_id", "voice-1"}, {"file_path", "voice/file_3.oga"}, {"data_b64", base64::encode(*fs::read_file(ogg))}});
  // Only alice, named by her user name; bob (no user name) is refused before anything is fetched.
  cfg_.allow_from = {"@alice"};
  TelegramChannel channel(cfg_, bus_, timings_);
  // Seven updates lead to five messages: 500 is an edit and 505 comes from a sender who is not
  // allowed. Both still count towards the offset, which must move past 506.
  const Json updates = Json::array({
      {{"update_id", 500}, {"edited_message", {{"text", "ignored"}}}},
      message(501, {{"text", "hello **there**"}}),
      message(502, {{"caption", "look"},
                                    {"photo", Json::array({{{"file_id", "ph-small"}, {"width", 90}},
                                                           {{"file_id", "ph-big"}, {"width", 1280}}})}}),
      message(503, {{"document", {{"file_id", "doc-1"}, {"file_name", "../../q3.txt"}}}}),
      message(504, {{"voice", {{"file_id", "voice-1"}, {"duration", 1}}}}),
      message(505, {{"text", "let me in"}, {"document", {{"file_id", "doc-1"}}}}, 2002, nullptr),
      message(506, {{"document", {{"file_id", "gone"}, {"file_name", "lost.pdf"}}}}),
  });
  const Json inject = {{"updates", updates}};
  log::Capture logs;
  std::vector<bus::InboundMessage> got;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    co_await control_async("inject", inject);
    // A wait that runs out leaves the loop early, and the size check after run_loop then reports
    // the shortfall instead of the test blocking.
    for (int i = 0; i < 5; ++i) {
      auto in = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
      if (!in) break;
      got.push_back(std::move(*in));
    }
    co_await wait_requests("sendChatAction", 1);
    // The next poll confirms everything handled.
    for (int i = 0; i < 100 && channel.offset() != 507; ++i) co_await sleep_for(std::chrono::milliseconds(20));
    // The offset changes inside the channel before a poll carries it to the server. Stopping at
    // once could leave only one recorded poll, and the check of polls[1] needs the second.
    co_await wait_requests("getUpdates", 2);
    co_await channel.stop();
  }, std::chrono::seconds(30));

  ASSERT_EQ(got.size(), 5u);
  const stdfs::path media = home_.data_dir() / "media" / "1001";
  EXPECT_EQ(got[0].content, "hello **there**");
  EXPECT_EQ(got[0].channel, "telegram");
  EXPECT_EQ(got[0].sender_id, "1001|alice");
  EXPECT_EQ(got[0].chat_id, "1001");
  EXPECT_EQ(got[0].metadata["auth_token"], "login-xyz");
  EXPECT_EQ(got[0].metadata["chat_type"], "private");

  const std::string hint = "\n你可以使用vision工具查看图片，或使用read_file工具读取文件内容。";
  // The name of a saved photo is not fixed, so the path is taken from the metadata and only its
  // directory is checked. Equal bytes show that the 1280 wide variant was fetched, not the 90 wide
  // one.
  const stdfs::path photo = got[1].metadata["media_paths"]["图片"].get<std::string>();
  EXPECT_EQ(photo.parent_path(), media);
  EXPECT_EQ(*fs::read_file(photo), picture);
  EXPECT_EQ(got[1].content, "look [图片] \n\n媒体文件已保存到：\n- 图片: " + photo.string() + "\n" + hint);

  // The text shows the file name as the sender gave it, but the path on disk keeps only its last
  // component: ../../q3.txt is saved as q3.txt inside the chat's own media directory.
  EXPECT_EQ(got[2].content, "[文件: ../../q3.txt] \n\n媒体文件已保存到：\n- 文件: " + (media / "q3.txt").string() + "\n" + hint);
  EXPECT_EQ(*fs::read_file(media / "q3.txt"), "report");

  const stdfs::path voice = got[3].metadata["media_paths"]["语音"].get<std::string>();
  EXPECT_EQ(voice.extension(), ".wav");
  const std::optional<std::string> wav = fs::read_file(voice);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  // The .ogg next to the converted file must be gone, so that only the WAV named in the metadata
  // remains.
  EXPECT_FALSE(stdfs::exists(stdfs::path(voice).replace_extension(".ogg")));

  // A file Telegram no longer has: the placeholder stays, nothing is saved.
  EXPECT_EQ(got[4].content, "[文件: lost.pdf] ");
  EXPECT_TRUE(logs.contains("Access denied for sender 2002 on channel telegram"));
  // The refusal has to come before the download: 2002 sent a document that does exist on the
  // server, yet no directory was made for that user.
  EXPECT_FALSE(stdfs::exists(home_.data_dir() / "media" / "2002"));

  const Json polls = requests("getUpdates");
  EXPECT_EQ(polls[0]["params"]["offset"], 0);
  EXPECT_EQ(polls[0]["params"]["timeout"], 1);
  // A second poll already at 507 means that one answer delivered the whole batch and one offset
  // confirmed it, the skipped updates included.
  EXPECT_EQ(polls[1]["params"]["offset"], 507);
  EXPECT_EQ(requests("sendChatAction")[0]["params"], (Json{{"chat_id", 1001}, {"action", "typing"}}));
  // The token is part of the channel's configuration and must not turn up in anything it logs.
  EXPECT_FALSE(logs.contains("test-token"));
}

TEST_F(TelegramChannelTest, RetryAfterIsWaitedOutAndRefusalsAreReportedOnceAndAHangIsLeft) {
  // Polls 0 to 5 use up these replies in order: one 429, two 409, two 401 and a hang. From poll 6
  // on the fake answers normally.
  const Json replies = Json::array({
      {{"status", 429}, {"body", {{"ok", false}, {"error_code", 429}, {"description", "Too Many Requests: retry after 2"},
                                  {"parameters", {{"retry_after", 2}}}}}},
      {{"status", 409}, {"body", {{"ok", false}, {"error_code", 409},
                                  {"description", "Conflict: terminated by other getUpdates request"}}}},
      {{"status", 409}, {"body", {{"ok", false}, {"error_code", 409},
                                  {"description", "Conflict: terminated by other getUpdates request"}}}},
      {{"status", 401}, {"body", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}}},
      {{"status", 401}, {"body", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}}},
      {{"hang", true}},
  });
  // The script must be in place before start, because the very first poll takes the first reply.
  control("script", {{"method", "getUpdates"}, {"replies", replies}});
  TelegramChannel channel(cfg_, bus_, timings_);
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    // The poll after the hang gets a real answer again.
    co_await wait_requests("getUpdates", 8);
    co_await channel.stop();
  }, std::chrono::seconds(30));
  const Json polls = requests("getUpdates");
  const auto at = [&](size_t i) { return polls[i]["time"].get<double>(); };
  // Ordinary retries are capped at 300 ms here, so a gap of about two seconds can only come from
  // retry_after, which that cap must not shorten. The bound of 1.9 leaves some room for timing.
  EXPECT_GE(at(1) - at(0), 1.9);  // retry_after 2
  // Hold and grace add up to 1.5 s, checked from 1.4 up.
  EXPECT_GE(at(6) - at(5), 1.4);  // the hang costs the hold and its grace, no more
  EXPECT_LE(at(6) - at(5), 5.0);
  size_t conflicts = 0, refusals = 0;
  for (const std::string& line : logs.lines()) {
    // A comparison adds 0 or 1 for each line. Both refusals were served twice in a row, so a total
    // of 1 shows that the repeat stayed silent.
    conflicts += line.find("Another program receives this bot's updates (409 Conflict") != std::string::npos;
    refusals += line.find("The Bot API refused the token (401 Unauthorized)") != std::string::npos;
  }
  EXPECT_EQ(conflicts, 1u);
  EXPECT_EQ(refusals, 1u);
  EXPECT_TRUE(logs.contains("[Telegram] Connected, receiving updates"));
}

TEST_F(TelegramChannelTest, RepliesAreSplitConvertedHtmlAndAttachmentsGoAsUploads) {
  const stdfs::path pic = home_.path() / "chart.png";
  const stdfs::path doc = home_.path() / "notes.txt";
  fs::write_file_atomic(pic, std::string(64, 'p'));
  fs::write_file_atomic(doc, "notes");
  std::string markdown = "# Report\n\n";
  // An item shows 19 to 21 characters: 10 of 19, 90 of 20 and 300 of 21 make 8290, and the title
  // with its blank line adds 8. That is more than twice 4096, so at least three pieces are needed.
  for (int i = 0; i < 400; ++i) markdown += "- item **" + std::to_string(i) + "** a < b & c\n";
  // The first piece is rate limited once; Telegram refuses the markup of none.
  control("script", {{"method", "sendMessage"},
                     {"replies", Json::array({{{"status", 429},
                                               {"body", {{"ok", false}, {"error_code", 429}, {"description", "Too Many Requests"},
                                                         {"parameters", {{"retry_after", 1}}}}}}})}});
  TelegramChannel channel(cfg_, bus_, timings_);
  bus::OutboundMessage reply;
  reply.channel = "telegram";
  reply.chat_id = "1001";
  reply.content = markdown;
  reply.media = {pic.string()};
  // The missing file must be skipped with a log line and must not keep the text or the other
  // attachments from going out.
  reply.files = {doc.string(), (home_.path() / "missing.pdf").string()};
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    co_await channel.send(reply);
    co_await channel.stop();
  }, std::chrono::seconds(30));
  const Json sent = requests("sendMessage");
  ASSERT_GE(sent.size(), 4u);  // the refused first try and at least three pieces
  // The first two requests are the same piece, refused and then sent again after the one second
  // asked for. The loop below therefore starts at 1, or the first piece would be counted twice.
  EXPECT_EQ(sent[0]["params"]["text"], sent[1]["params"]["text"]);
  EXPECT_GE(sent[1]["time"].get<double>() - sent[0]["time"].get<double>(), 0.9);
  std::string shown;
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["params"]["parse_mode"], "HTML");
    EXPECT_EQ(sent[i]["params"]["chat_id"], 1001);
    shown += sent[i]["params"]["text"].get<std::string>();
  }
  EXPECT_TRUE(shown.starts_with("<b>Report</b>\n\n• item <b>0</b> a &lt; b &amp; c\n"));
  // The last item is found whole, so the text survived to its end and no cut or tag fell inside
  // that line.
  EXPECT_NE(shown.find("• item <b>399</b> a &lt; b &amp; c"), std::string::npos);
  EXPECT_FALSE(logs.contains("sending it as plain text"));
  const Json photos = requests("sendPhoto");
  const Json docs = requests("sendDocument");
  ASSERT_EQ(photos.size(), 1u);
  ASSERT_EQ(docs.size(), 1u);
  // In an upload the chat id is a form field and so arrives as text, unlike the number in the JSON
  // of sendMessage.
  EXPECT_EQ(photos[0]["params"]["chat_id"], "1001");
  EXPECT_EQ(photos[0]["files"]["photo"]["filename"], "chart.png");
  EXPECT_EQ(base64::decode(photos[0]["files"]["photo"]["data_b64"].get<std::string>()), std::string(64, 'p'));
  EXPECT_EQ(docs[0]["files"]["document"]["filename"], "notes.txt");
  EXPECT_TRUE(logs.contains("File not found: "));
}

}  // namespace
}  // namespace tavrel::channels::telegram
