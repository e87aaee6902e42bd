// The WeChat channel against the fake ilink API and CDN (tests/fakes/fake_ilink.py): the long poll
// with its cursor and status rules, inbound media saved and announced, replies as separate items.

#include "tavrel/channels/weixin/weixin_channel.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/weixin/media.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::weixin {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeService;
using testing::ScopedEnv;
using testing::TempHome;

class WeixinChannelTest : public ::testing::Test {
 protected:
  // env_ takes its value from fake_, so fake_ must stay declared above it.
  WeixinChannelTest() : env_("TAVREL_WEIXIN_CDN_BASE_URL", fake_.url() + "/c2c") {
    config::reload_settings();
    // The login token is shared by the whole process and not held by the fixture, so the
    // destructor clears it again for later tests.
    providers::set_auth_token(std::string("login-xyz"));
    cfg_.api_base_url = fake_.url();
    cfg_.bot_token = "tok";
  }
  ~WeixinChannelTest() override {
    providers::set_auth_token(std::nullopt);
    config::reload_settings();
  }

  // Blocks until the fake has answered, so it is for use outside the loop. Inside a coroutine it
  // would hold up the channel under test; use control_async there.
  Json control(const std::string& path, const Json& body) {
    return run_sync(net::HttpClient::instance().post_json(fake_.url() + "/_control/" + path, body, {})).json();
  }
  // The arguments are taken by value because the coroutine keeps its own copies across
  // suspensions, where references to temporaries could dangle.
  awaitable<Json> control_async(std::string path, Json body) {
    auto resp = co_await net::HttpClient::instance().post_json(fake_.url() + "/_control/" + path, body, {});
    co_return resp.json();
  }
  // Keeps the order in which the fake lists the requests, which the checks on cursors and pauses
  // depend on.
  Json requests_to(const std::string& path) {
    Json out = Json::array();
    for (const Json& r : control("requests", Json::object()))
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  TempHome home_;
  FakeService fake_{"fake_ilink.py"};
  ScopedEnv env_;
  tavrel::channels::weixin::WeixinConfig cfg_;
  bus::MessageBus bus_;
};

// Builds a text item followed by an image. The key can sit in two places: as aes_key inside media,
// or as aeskey on the image itself, which holds bare hex digits.
Json image_msg(const std::string& from, const std::string& key_member, const std::string& key) {
  Json image = {{"media", {{"encrypt_query_param", "img/1"}}}};
  if (key_member == "aes_key") image["media"]["aes_key"] = key;
  else image["aeskey"] = key;
  return {{"from_user_id", from},
          {"context_token", "ctx-" + from},
          {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "look:"}}}},
                                     {{"type", 2}, {"image_item", image}}})}};
}

TEST_F(WeixinChannelTest, MessagesWithMediaArePublishedWithTheirSavedFilesAndBadPartsAreSkipped) {
  // As 13 is odd, the picture contains all 256 byte values, so a text conversion on the way would
  // show.
  std::string picture(5000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 13);
  const std::string hex_key = control("media", {{"param", "img/1"}, {"data_b64", base64::encode(picture)}, {"encoding", "hex"}})["key"];
  const std::string file_key =
      control("media", {{"param", "file/1"}, {"data_b64", base64::encode("report body")}, {"encoding", "hexb64"}})["key"];
  const std::string trunc_key = control("media", {{"param", "vid/1"}, {"data_b64", base64::encode(std::string(100, 'v'))},
                                                  {"encoding", "hexb64"}, {"corrupt", "truncate"}})["key"];
  control("config", {{"hold", 0.3}});
  WeixinChannel channel(cfg_, bus_);
  const stdfs::path media = home_.data_dir() / "media";
  // The first two entries, a plain string and a message without a sender, publish nothing, so the
  // first message taken from the bus is Alice's. The last one mixes good items with broken ones to
  // show that a bad part costs only itself.
  Json msgs = Json::array({
      "not an object",
      {{"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "no sender"}}}}})}},
      image_msg("alice@im.wechat", "aeskey", hex_key),
      {{"from_user_id", "../../evil"},
       {"item_list", Json::array({{{"type", 4}, {"file_item", {{"file_name", "../../x.txt"},
                                                               {"media", {{"encrypt_query_param", "file/1"}, {"aes_key", file_key}}}}}},
                                  {{"type", 4}, {"file_item", {{"file_name", "x.txt"},
                                                               {"media", {{"encrypt_query_param", "file/1"}, {"aes_key", file_key}}}}}},
                                  {{"type", 5}, {"video_item", {{"media", {{"encrypt_query_param", "vid/1"}, {"aes_key", trunc_key}}}}}},
                                  {{"type", 2}, {"image_item", {{"media", {{"encrypt_query_param", "img/1"}, {"aes_key", "%%bad"}}}}}},
                                  {{"type", 3}, {"voice_item", {{"text", "  spoken words  "}}}},
                                  {{"type", "x"}}, {{"type", 9}}})}},
  });
  const Json inject = {{"msgs", msgs}};
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    co_await control_async("inject", inject);
    auto first = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    auto second = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    EXPECT_TRUE(first && second);
    if (first && second) {
      // Saved paths are filed under the label that also stands in the text, here 图片.
      const stdfs::path img = first->metadata["media_paths"]["图片"].get<std::string>();
      EXPECT_EQ(img.parent_path(), media / "alice_im.wechat");
      EXPECT_EQ(*fs::read_file(img), picture);
      // The text is built from the items in order, with a placeholder for the picture, then the
      // list of saved files and a hint on how to open them.
      EXPECT_EQ(first->content, "look:[图片] \n\n媒体文件已保存到：\n- 图片: " + img.string() +
                                    "\n\n你可以使用vision工具查看图片，或使用read_file工具读取文件内容。");
      EXPECT_EQ(first->channel, "weixin");
      EXPECT_EQ(first->chat_id, "alice@im.wechat");
      EXPECT_EQ(first->metadata["context_token"], "ctx-alice@im.wechat");
      EXPECT_EQ(first->metadata["auth_token"], "login-xyz");
      // The paths travel in the text and the metadata, so the media list stays empty.
      EXPECT_TRUE(first->media.empty());

      // Both files named x.txt are kept, inside the sender's own directory.
      const stdfs::path evil = media / "evil";
      EXPECT_EQ(*fs::read_file(evil / "x.txt"), "report body");
      EXPECT_EQ(*fs::read_file(evil / "x_1.txt"), "report body");
      // The placeholder shows the name as the sender wrote it, while the path on disk uses only
      // its last component. The cut video and the picture with a bad key keep their placeholders
      // but get no path. Voice text is trimmed, and the unknown types "x" and 9 add nothing.
      EXPECT_EQ(second->content, "[文件: ../../x.txt] [文件: x.txt] [视频] [图片] spoken words\n\n媒体文件已保存到：\n- 文件: " +
                                     (evil / "x.txt").string() + "\n- 文件: " + (evil / "x_1.txt").string() +
                                     "\n\n你可以使用vision工具查看图片，或使用read_file工具读取文件内容。");
      // Without a token in the message the member is present and null.
      EXPECT_TRUE(second->metadata["context_token"].is_null());
    }
    // Let the next poll go out, carrying the cursor of this answer.
    for (int i = 0; i < 100; ++i) {
      size_t polls = 0;
      const Json seen = co_await control_async("requests", Json::object());
      for (const Json& r : seen) polls += r["path"] == "/ilink/bot/getupdates";
      // Stopping any earlier could leave only one poll recorded, and the checks below need two.
      // The wait is limited to 100 rounds of 50 ms.
      if (polls >= 2) break;
      co_await sleep_for(std::chrono::milliseconds(50));
    }
    co_await channel.stop();
  }, std::chrono::seconds(30));
  EXPECT_TRUE(logs.contains("Failed to download video: "));
  EXPECT_TRUE(logs.contains("image from ../../evil: Failed to parse AES key"));
  // Only the two named files were written; nothing partial or outside.
  size_t files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(home_.data_dir())) files += e.is_regular_file();
  // Alice's picture, x.txt and x_1.txt.
  EXPECT_EQ(files, 3u);
  EXPECT_FALSE(stdfs::exists(home_.path() / "x.txt"));
  // The cursor of every answer goes back with the next poll.
  const Json polls = requests_to("/ilink/bot/getupdates");
  ASSERT_GE(polls.size(), 2u);
  // The first poll has no cursor yet and sends an empty one. The fake's answer carries cursor-1,
  // which the second poll must return.
  EXPECT_EQ(polls[0]["body"]["get_updates_buf"], "");
  EXPECT_EQ(polls[1]["body"]["get_updates_buf"], "cursor-1");
  EXPECT_EQ(polls[0]["body"]["base_info"]["channel_version"], "1.0.0");
  // The header value is made anew for each request.
  EXPECT_NE(polls[0]["headers"]["x-wechat-uin"], polls[1]["headers"]["x-wechat-uin"]);
}

TEST_F(WeixinChannelTest, ErrorsRetryAfterFiveSecondsAnd401EndsPollingWhileRepliesStillGoOut) {
  control("config", {{"hold", 0.3}});
  WeixinChannel channel(cfg_, bus_);
  const stdfs::path pic = home_.path() / "a.png";
  const stdfs::path doc = home_.path() / "notes.txt";
  fs::write_file_atomic(pic, std::string(40, 'p'));
  fs::write_file_atomic(doc, "notes");
  const Json hello = {{"msgs", Json::array({{{"from_user_id", "bob"}, {"context_token", "ctx-b"},
                                             {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "hi"}}}}})}}})}};
  // The three answers cover a success status with an unreadable body, a server error and an
  // expired login. Only the last one ends polling.
  const Json replies = Json::array({{{"status", 200}, {"raw_body", "{not json"}}, {{"status", 500}, {"raw_body", "busy"}},
                                    {{"status", 401}, {"raw_body", "expired"}}});
  const Json script = {{"path", "/ilink/bot/getupdates"}, {"replies", replies}};
  bus::OutboundMessage reply;
  reply.channel = "weixin";
  reply.chat_id = "bob";
  reply.content = "here you go";
  reply.media = {pic.string(), (home_.path() / "missing.png").string()};
  reply.files = {doc.string()};
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    co_await control_async("inject", hello);
    auto in = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    EXPECT_TRUE(in && in->content == "hi");
    // The script is set only after Bob's message has arrived. The channel needs the context token
    // from that message to be able to reply to him later.
    co_await control_async("script", script);
    // Two pauses of 5 s have to pass before the 401 is reached. 300 x 50 ms = 15 s leaves room for
    // them.
    for (int i = 0; i < 300 && channel.polling(); ++i) co_await sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(channel.polling());

    co_await channel.send(reply);
    // This chat has never written, so there is no context token for it. The send logs that and
    // posts nothing, which is why only three sends are counted below.
    reply.chat_id = "stranger";
    co_await channel.send(reply);
    co_await channel.stop();
  }, std::chrono::seconds(40));
  EXPECT_TRUE(logs.contains("Poll error: "));
  EXPECT_TRUE(logs.contains("Poll error: HTTP 500: busy"));
  EXPECT_TRUE(logs.contains("Auth failed, token may be expired: expired"));
  EXPECT_TRUE(logs.contains("Image file not found: "));
  EXPECT_TRUE(logs.contains("No context token for stranger"));
  // Neither the bot token nor the authorization header may show up in the log.
  EXPECT_FALSE(logs.contains("tok\"") || logs.contains("Bearer"));

  const Json gets = requests_to("/ilink/bot/getupdates");
  // The last three polls were answered with garbage, 500 and 401: a pause of 5 s after each of the
  // first two, and no poll after the 401.
  ASSERT_GE(gets.size(), 4u);
  // One poll brought Bob's message and three got scripted answers. One more may have gone out
  // before the script was set, so four or five are right.
  ASSERT_LE(gets.size(), 5u);
  const size_t n = gets.size();
  // Counted from the end, n - 3 got the garbage, n - 2 the 500 and n - 1 the 401, whether or not
  // there was an extra poll. 4.9 leaves a little slack below the 5 s pause.
  EXPECT_GE(gets[n - 2]["time"].get<double>() - gets[n - 3]["time"].get<double>(), 4.9);
  EXPECT_GE(gets[n - 1]["time"].get<double>() - gets[n - 2]["time"].get<double>(), 4.9);

  const Json sends = requests_to("/ilink/bot/sendmessage");
  // Text, picture and file each go out as a message of their own with a single item, in that
  // order. The missing picture adds none.
  ASSERT_EQ(sends.size(), 3u);
  std::vector<int> types;
  for (const Json& s : sends) {
    EXPECT_EQ(s["body"]["msg"]["to_user_id"], "bob");
    EXPECT_EQ(s["body"]["msg"]["context_token"], "ctx-b");
    EXPECT_EQ(s["body"]["msg"]["item_list"].size(), 1u);
    types.push_back(s["body"]["msg"]["item_list"][0]["type"].get<int>());
  }
  EXPECT_EQ(types, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(sends[0]["body"]["msg"]["item_list"][0]["text_item"]["text"], "here you go");
  const Json& image = sends[1]["body"]["msg"]["item_list"][0]["image_item"];
  // 40 bytes need three blocks of 16, so both sizes give the encrypted length, 48.
  EXPECT_EQ(image["mid_size"], 48);
  EXPECT_EQ(image["hd_size"], 48);
  // Both members carry one key: aeskey as hex digits, aes_key as the Base64 of those same digits.
  EXPECT_EQ(base64::decode(image["media"]["aes_key"].get<std::string>()), image["aeskey"].get<std::string>());
  const Json& file = sends[2]["body"]["msg"]["item_list"][0]["file_item"];
  EXPECT_EQ(file["file_name"], "notes.txt");
  // The length is that of the plain file, five bytes for "notes", and is sent as a string.
  EXPECT_EQ(file["len"], "5");
  // What was uploaded decrypts, on the fake's side, to the files themselves.
  const Json uploads = control("uploads", Json::object());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(base64::decode(uploads[0]["data_b64"].get<std::string>()), std::string(40, 'p'));
  // Ties the message to its upload: the receiver is pointed at the very data that the fake took in
  // first.
  EXPECT_EQ(uploads[0]["param"], image["media"]["encrypt_query_param"]);
  EXPECT_TRUE(uploads[1]["md5_ok"].get<bool>());
}

TEST_F(WeixinChannelTest, HangingServiceCostsOneLimitAndCrashLeftoversAreSwept) {
  // Short limits stand for the 35 s poll and 60 s download a hanging service would cost.
  WeixinLimits limits;
  limits.poll = std::chrono::milliseconds(800);
  limits.media = std::chrono::milliseconds(800);
  // The pause after a failed poll, kept apart from the poll limit so that the two can be told from
  // each other.
  limits.retry = std::chrono::milliseconds(200);
  control("config", {{"hold", 0.2}});
  // This media never arrives in time, so the download ends only through the media limit.
  const std::string key = control("media", {{"param", "img/hang"}, {"data_b64", base64::encode("picture")}, {"hang", true}})["key"];
  // What a crash in the middle of a save leaves, beside a file of the user's that only looks alike.
  const stdfs::path alice = sender_media_dir("alice@im.wechat");
  fs::ensure_dir(alice);
  fs::write_file_atomic(alice / ".media.tmpAb12Cd", "half");
  fs::write_file_atomic(alice / ".media.tmp-notes.txt", "mine");
  // The first poll is held past the poll limit.
  control("script", {{"path", "/ilink/bot/getupdates"}, {"replies", Json::array({{{"delay", 3}, {"body", {{"ret", 0}}}}})}});
  WeixinChannel channel(cfg_, bus_, limits);
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    // The leftover is already gone when start returns, so the sweep is part of starting. Only the
    // exact shape of a temporary name is removed, not everything with the same beginning.
    EXPECT_FALSE(stdfs::exists(alice / ".media.tmpAb12Cd"));
    EXPECT_TRUE(stdfs::exists(alice / ".media.tmp-notes.txt"));
    const Json hanging = {{"msgs", Json::array({image_msg("alice@im.wechat", "aes_key", key)})}};
    co_await control_async("inject", hanging);
    auto first = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    EXPECT_TRUE(first);
    if (first) {
      // A failed download still publishes the message with its placeholder, but without the list
      // of saved files.
      EXPECT_EQ(first->content, "look:[图片] ");
      EXPECT_TRUE(first->metadata["media_paths"].empty());
    }
    const Json next = {{"msgs", Json::array({{{"from_user_id", "bob"}, {"item_list", Json::array({{{"type", 1}, {"text_item", {{"text", "still there?"}}}}})}}})}};
    co_await control_async("inject", next);
    auto second = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    // A later message gets through, so the hanging download has not stopped the polling.
    EXPECT_TRUE(second && second->content == "still there?");
    co_await channel.stop();
  }, std::chrono::seconds(30));
  EXPECT_TRUE(logs.contains("Failed to download image: "));
  // The held poll ran out and the next one went out at once, without the pause of a failure.
  const Json polls = requests_to("/ilink/bot/getupdates");
  ASSERT_GE(polls.size(), 3u);
  const double gap = polls[1]["time"].get<double>() - polls[0]["time"].get<double>();
  // The fake holds the first poll for 3 s, so a gap near 0.8 s shows that the channel's own limit
  // ended it. The retry pause of 0.2 s would also fit below 2.5 s, so it is the missing "Poll
  // error" line that shows the timeout is not treated as a failure.
  EXPECT_GE(gap, 0.7);
  EXPECT_LT(gap, 2.5);
  EXPECT_FALSE(logs.contains("Poll error"));
  // Nothing half-written stays behind.
  for (const auto& e : stdfs::recursive_directory_iterator(media_root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".media.tmp") && e.path().filename() != ".media.tmp-notes.txt")
        << e.path();
}

TEST_F(WeixinChannelTest, MediaOfSendersOutsideTheAllowListAreNeverFetched) {
  const std::string key = control("media", {{"param", "img/1"}, {"data_b64", base64::encode("picture")}})["key"];
  control("config", {{"hold", 0.2}});
  // Set before the channel is built, because the configuration is handed over there.
  cfg_.allow_from = {"alice@im.wechat"};
  WeixinChannel channel(cfg_, bus_);
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel.start();
    // The refused sender comes first. Once Alice's message is on the bus, the other one has
    // already been dealt with.
    const Json msgs = {{"msgs", Json::array({image_msg("mallory@im.wechat", "aes_key", key), image_msg("alice@im.wechat", "aes_key", key)})}};
    co_await control_async("inject", msgs);
    auto in = co_await bus_.consume_inbound_for(std::chrono::seconds(10));
    EXPECT_TRUE(in && in->sender_id == "alice@im.wechat");
    co_await channel.stop();
  }, std::chrono::seconds(20));
  EXPECT_TRUE(logs.contains("Access denied for sender mallory@im.wechat on channel weixin"));
  // The single download is Alice's. The sender is checked before any media is fetched, and no
  // directory is made for a refused one.
  EXPECT_EQ(requests_to("/c2c/download").size(), 1u);
  EXPECT_FALSE(stdfs::exists(sender_media_dir("mallory@im.wechat")));
}

TEST(WeixinBotToken, SavingKeepsTheRestOfTheFileAndItsModeAndRefusesBlankTokens) {
  TempHome home;
  const stdfs::path path = home.data_dir() / "config.json";
  log::Capture logs;
  // There is no configuration file yet, so saving creates one with just this entry.
  EXPECT_TRUE(save_weixin_bot_token("secret-1", path));
  EXPECT_EQ(Json::parse(*fs::read_file(path)), Json::parse(R"({"channels": {"weixin": {"botToken": "secret-1"}}})"));
  fs::write_file_atomic(path, R"({"agents": {"name": "助手"}, "channels": {"weixin": {"enabled": true}, "qq": {}}})");
  ::chmod(path.c_str(), 0600);
  const std::string before = *fs::read_file(path);
  // A token of spaces counts as blank. The file must stay the same byte for byte, not merely keep
  // an equal meaning.
  EXPECT_FALSE(save_weixin_bot_token("   ", path));
  EXPECT_EQ(*fs::read_file(path), before);
  EXPECT_TRUE(save_weixin_bot_token("secret-2", path));
  const std::string after = *fs::read_file(path);
  // Comparing the full text fixes the layout too: two spaces of indentation, members in their old
  // order with the new one last in its object, and Chinese text written as it is, without escapes.
  EXPECT_EQ(after, "{\n  \"agents\": {\n    \"name\": \"助手\"\n  },\n  \"channels\": {\n    \"weixin\": {\n      \"enabled\": true,\n"
                   "      \"botToken\": \"secret-2\"\n    },\n    \"qq\": {}\n  }\n}");
  // The mode was set to 0600 above and has to survive the rewrite, since the file holds a secret.
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_FALSE(logs.contains("secret-"));
  fs::write_file_atomic(path, "{broken");
  // A file that can't be parsed is refused and left alone. Writing a new one over it would lose
  // the user's other settings.
  EXPECT_FALSE(save_weixin_bot_token("secret-3", path));
  EXPECT_EQ(*fs::read_file(path), "{broken");
}

}  // namespace
}  // namespace tavrel::channels::weixin
