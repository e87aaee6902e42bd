// WeChat media against the fake CDN (tests/fakes/fake_ilink.py), which encrypts and decrypts with the
// system's libcrypto on its own, so a wrong key reading, padding or size shows up as a mismatch.

#include "tavrel/channels/weixin/media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels::weixin {
namespace {

namespace stdfs = std::filesystem;
using json::Json;
using testing::FakeService;
using testing::ScopedEnv;
using testing::TempHome;

// The sixteen characters themselves are the AES-128 key bytes. They look like hex digits but are
// not decoded; to_hex(kKey) is a separate text of 32 characters.
const std::string kKey = "0123456789abcdef";

// Gives each test its own fake service and home directory, and points the CDN address in the
// settings at that service. Expected values are then read back from the fake through its control
// calls.
class WeixinMedia : public ::testing::Test {
 protected:
  // Members are built in the order of declaration, whatever this list says: the fake must run
  // before cdn_ can hold its address, and env_ needs cdn_. The reload comes last, so that the
  // settings see the variable.
  WeixinMedia() : cdn_(fake_.url() + "/c2c"), env_("TAVREL_WEIXIN_CDN_BASE_URL", cdn_) { config::reload_settings(); }
  ~WeixinMedia() override { config::reload_settings(); }

  // Blocks until the fake has answered, so call it outside the coroutine bodies given to run_loop.
  Json control(const std::string& path, const Json& body) {
    return run_sync(net::HttpClient::instance().post_json(fake_.url() + "/_control/" + path, body, {})).json();
  }
  // Stores `plain` on the fake CDN encrypted under a fresh key; returns the key in `encoding`.
  std::string store(const std::string& param, const std::string& plain, const std::string& encoding,
                    const std::string& corrupt = "") {
    // The fake chooses the key and does the encryption. The corrupt member is sent only when a
    // test asks for it.
    Json body = {{"param", param}, {"data_b64", base64::encode(plain)}, {"encoding", encoding}};
    if (!corrupt.empty()) body["corrupt"] = corrupt;
    return control("media", body)["key"].get<std::string>();
  }
  std::string write_file(const std::string& name, const std::string& data) {
    const auto p = home_.path() / name;
    fs::write_file_atomic(p, data);
    return p.string();
  }

  TempHome home_;
  FakeService fake_{"fake_ilink.py"};
  std::string cdn_;
  ScopedEnv env_;
};

// A key may be Base64 of the 16 raw bytes or Base64 of their 32 hex digits in either case. 32
// decoded bytes that are not hex digits count as a wrong length. "QUJD=" has padding after a
// complete group of four, and "QUJ" lacks the padding it needs.
TEST(WeixinMediaKeys, EveryEncodingOfOneKeyYieldsTheSameBytesAndOthersFailWithTheirLength) {
  const std::string hex = to_hex(kKey);
  struct Case {
    std::string text;
    std::string expect;  // key, or the error fragment
  } cases[] = {
      {base64::encode(kKey), kKey},
      {base64::encode(hex), kKey},
      {base64::encode(text::upper(hex)), kKey},
      {" " + base64::encode(kKey).insert(4, "\n*") + " ", kKey},  // characters outside the alphabet are skipped
      {base64::encode(std::string(24, 'x')), "AES key must decode to 16 bytes, got 24"},
      {base64::encode(std::string(32, 'z')), "AES key must decode to 16 bytes, got 32"},  // 32 bytes, not hex
      {"QUJD=", "incorrect padding"},
      {"QUJ", "incorrect padding"},
      {"QUJD", "got 3"},
  };
  // expect holds either the key or part of an error. A bad key that is accepted by mistake still
  // fails, because the returned bytes are then compared with the error text.
  for (const auto& c : cases) {
    // A capture for each case keeps the log line of one from satisfying the next.
    log::Capture logs;
    try {
      EXPECT_EQ(parse_aes_key(c.text, "image from u"), c.expect) << c.text;
    } catch (const MediaError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.text << ": " << e.what();
      EXPECT_TRUE(logs.contains("image from u: Failed to parse AES key: ")) << c.text;
    }
  }
}

TEST(WeixinMediaCipher, PaddingIsAddedAlwaysAndRemovedOnlyWhenWellFormed) {
  EXPECT_EQ(encrypt_aes_ecb(std::string(32, 'a'), kKey).size(), 48u);
  // The padded size is (n / 16 + 1) * 16 in whole numbers: 15 gives 16, but 16 gives 32, because a
  // full block still gets a whole block of padding. This is what lets decryption tell padding from
  // data.
  const std::pair<int, int> sizes[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {32, 48}};
  for (auto [plain, padded] : sizes) {
    EXPECT_EQ(calculate_padded_size(plain), padded);
    EXPECT_EQ(static_cast<int64_t>(encrypt_aes_ecb(std::string(plain, 'q'), kKey).size()), padded);
    EXPECT_EQ(decrypt_aes_ecb(encrypt_aes_ecb(std::string(plain, 'q'), kKey), kKey), std::string(plain, 'q'));
  }
  // Blocks whose tail is not PKCS#7 come back whole.
  for (const std::string& tail : {std::string(1, '\0'), std::string(1, '\x11'), std::string("\x01\x02\x03\x03", 4),
                                  std::string("\x05\x05\x05\x05", 4)}) {
    // The tails break the rule in different ways: a length of 0, a length of 17 in a 16-byte
    // block, a 3 whose last three bytes are not all 3, and a 5 with only four matching bytes. Each
    // is filled up in front with b to one block.
    std::string block = std::string(16 - tail.size(), 'b') + tail;
    // Encrypting a full block adds a padding block; drop it to get a raw ciphertext of `block`.
    const std::string ct = encrypt_aes_ecb(block, kKey).substr(0, 16);
    EXPECT_EQ(decrypt_aes_ecb(ct, kKey), block);
  }
  EXPECT_EQ(decrypt_aes_ecb("", kKey), "");
  // 20 bytes are no whole number of blocks, so this throws. Empty input has zero blocks and simply
  // gives empty output.
  EXPECT_THROW(decrypt_aes_ecb(std::string(20, 'x'), kKey), MediaError);
}

// Letters and the marks - _ . ~ stay as they are, while / + = & would change the meaning of the
// query and are escaped. A space becomes %20, not a plus sign. Nothing is sent to the address.
TEST(WeixinMediaUrls, DownloadParameterIsFullyPercentEncoded) {
  ScopedEnv cdn("TAVREL_WEIXIN_CDN_BASE_URL", "http://cdn.test/c2c");
  config::reload_settings();
  EXPECT_EQ(build_cdn_download_url("a/b+c=d&e_f.g-h~i j"),
            "http://cdn.test/c2c/download?encrypted_query_param=a%2Fb%2Bc%3Dd%26e_f.g-h~i%20j");
  config::reload_settings();
}

TEST_F(WeixinMedia, DownloadsDecryptEveryKeyEncodingAndReportBadBodies) {
  std::string plain;
  // As 7 is odd, the bytes run through all 256 values, zero and those above 127 included. 5000 is
  // 8 more than 312 x 16, so the last block is partly padding.
  for (int i = 0; i < 5000; ++i) plain.push_back(static_cast<char>(i * 7));
  const std::string raw_key = store("p/raw", plain, "raw");
  const std::string hexb64_key = store("p/hexb64", plain, "hexb64");
  const std::string hex_key = store("p/hex", plain, "hex");
  // The key is right, but the stored ciphertext is cut, so the length check has to catch it.
  const std::string trunc_key = store("p/trunc", plain, "raw", "truncate");
  store("p/plain", plain, "none");
  testing::run_loop([&]() -> awaitable<void> {
    EXPECT_EQ(co_await download_and_decrypt_media("p/raw", raw_key, "image from u"), plain);
    EXPECT_EQ(co_await download_and_decrypt_media("p/hexb64", hexb64_key, "file from u"), plain);
    // A bare hex key (picture "aeskey") is read through its Base64 form, as the channel does.
    const std::string from_hex = base64::encode(*hex_key_bytes(hex_key));
    EXPECT_EQ(co_await download_and_decrypt_media("p/hex", from_hex, "image from u"), plain);
    // Media sent without a key comes back as stored, with no decryption.
    EXPECT_EQ(co_await download_plain_cdn("p/plain", "image from u"), plain);
    std::string error;
    try {
      co_await download_and_decrypt_media("p/trunc", trunc_key, "video from u");
    } catch (const MediaError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find("not a multiple of 16"), std::string::npos) << error;
    // Cleared so that the earlier message can't pass for the next one.
    error.clear();
    try {
      co_await download_from_cdn("p/missing", "voice from u");
    } catch (const MediaError& e) {
      error = e.what();
    }
    // The message joins the caller's label, the HTTP status and the body of the answer.
    EXPECT_EQ(error, "voice from u: CDN download failed 404: no such media");
  }, std::chrono::seconds(20));
  // A bad key fails before anything is fetched.
  const auto before = control("requests", Json::object()).size();
  testing::run_loop([&]() -> awaitable<void> {
    EXPECT_THROW(co_await download_and_decrypt_media("p/raw", "QUJD", "image from u"), MediaError);
  });
  // Equal counts show that the key is parsed before the download. The check counts on the fake
  // leaving its own control calls out of the list.
  EXPECT_EQ(control("requests", Json::object()).size(), before);
}

TEST_F(WeixinMedia, UploadAnnouncesSizesAndTheFakeDecryptsWhatWasSent) {
  // 32 bytes fill two blocks exactly, so a third of pure padding is added: 32 plain bytes become
  // 48 encrypted ones.
  const std::string data(32, 'u');
  const std::string path = write_file("pic.png", data);
  UploadResult r;
  testing::run_loop([&]() -> awaitable<void> {
    // The upload takes two requests: one asks the API for an upload address and announces key and
    // sizes, the next sends the ciphertext to the CDN. They are reqs[0] and reqs[1] below.
    r = co_await upload_media_to_weixin(fake_.url(), path, "bob@im.wechat", "tok", UPLOAD_MEDIA_TYPE_IMAGE);
  }, std::chrono::seconds(20));
  EXPECT_EQ(r.filesize, 32);
  EXPECT_EQ(r.filesize_ciphertext, 48);
  EXPECT_EQ(r.filekey.size(), 32u);
  // This parameter comes from the fake's answer and is what a receiver later needs to download the
  // file.
  EXPECT_EQ(r.download_encrypted_query_param, "dl/" + r.filekey);
  const Json uploads = control("uploads", Json::object());
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(base64::decode(uploads[0]["data_b64"].get<std::string>()), data);
  EXPECT_TRUE(uploads[0]["md5_ok"].get<bool>());
  EXPECT_EQ(uploads[0]["cipher_size"], 48);
  const Json reqs = control("requests", Json::object());
  const Json& ask = reqs[0];
  EXPECT_EQ(ask["path"], "/ilink/bot/getuploadurl");
  EXPECT_EQ(ask["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(ask["headers"]["authorizationtype"], "ilink_bot_token");
  const std::string uin = base64::decode(ask["headers"]["x-wechat-uin"].get<std::string>());
  EXPECT_FALSE(uin.empty());
  // The header is a decimal number in Base64, so after decoding only digits may be left.
  EXPECT_EQ(uin.find_first_not_of("0123456789"), std::string::npos) << uin;
  // Collects the members in the order in which the body holds them, so the comparison checks the
  // order as well as the names.
  std::vector<std::string> keys;
  for (auto it = ask["body"].begin(); it != ask["body"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filekey", "media_type", "to_user_id", "rawsize", "rawfilemd5", "filesize",
                                            "no_need_thumb", "aeskey", "base_info"}));
  // filesize announces the encrypted size; the plain size has its own member, rawsize.
  EXPECT_EQ(ask["body"]["filesize"], 48);
  EXPECT_EQ(ask["body"]["aeskey"], r.aeskey_hex);
  // The same filekey ties the announcement to the upload that follows.
  EXPECT_EQ(reqs[1]["query"]["filekey"], r.filekey);
}

// A 4xx answer ends the upload at once, while a 5xx one is tried again, up to three attempts in
// all. The error text comes from the x-error-message header if there is one, otherwise from the
// body, and from the bare status when attempts run out.
TEST_F(WeixinMedia, CdnUploadGivesUpAtOnceOnClientErrorsAndAfterThreeTriesOnServerErrors) {
  const std::string path = write_file("f.bin", "hello");
  struct Case {
    Json replies;
    size_t attempts;
    std::string error;
  } cases[] = {
      {Json::array({{{"status", 413}, {"raw_body", "too big"}, {"headers", {{"x-error-message", "file too large"}}}}}),
       1, "CDN upload failed: file too large"},
      {Json::array({{{"status", 400}, {"raw_body", "bad request body"}}}), 1, "CDN upload failed: bad request body"},
      {Json::array({{{"status", 502}}, {{"status", 502}}, {{"status", 502}}}), 3,
       "CDN upload failed after 3 attempts: HTTP 502"},
      {Json::array({{{"status", 503}}, {{"status", 502}, {"headers", {{"x-error-message", "busy"}}}}}), 3, ""},
  };
  for (const auto& c : cases) {
    // The last case scripts only two failures. The third attempt gets the fake's normal answer and
    // succeeds, so its expected error is empty.
    control("script", {{"path", "/c2c/upload"}, {"replies", c.replies}});
    const auto before = control("requests", Json::object()).size();
    std::string error;
    const auto t0 = Clock::now();
    testing::run_loop([&]() -> awaitable<void> {
      try {
        co_await upload_media_to_weixin(fake_.url(), path, "bob", "tok", UPLOAD_MEDIA_TYPE_FILE);
      } catch (const MediaError& e) {
        error = e.what();
      }
    }, std::chrono::seconds(20));
    const Json reqs = control("requests", Json::object());
    size_t cdn_calls = 0;
    // Counting starts at the number of requests seen before, so earlier cases don't add to this
    // one. The request for the upload address is left out by its path.
    for (size_t i = before; i < reqs.size(); ++i) cdn_calls += reqs[i]["path"] == "/c2c/upload";
    EXPECT_EQ(cdn_calls, c.attempts) << c.replies.dump();
    EXPECT_EQ(error, c.error) << c.replies.dump();
    // Two pauses of a second between three attempts.
    if (c.attempts == 3) EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1900));
  }
}

// Sender ids and file names come from outside, so only their last path component is used and @
// becomes _. A name that leaves nothing usable, such as .. or /, falls back to "unknown" or to the
// given default.
TEST(WeixinMediaFiles, SavedFilesNeverReplaceOthersNorLeaveTheSenderDirectory) {
  TempHome home;
  const stdfs::path media = home.data_dir() / "media";
  const std::pair<const char*, const char*> ids[] = {
      {"../../x", "x"}, {"a@im.wechat", "a_im.wechat"}, {"..", "unknown"}, {"/", "unknown"}, {"u/../..", "unknown"}};
  for (auto [id, dir] : ids) {
    EXPECT_EQ(sender_media_dir(id), media / dir) << id;
  }
  EXPECT_EQ(safe_file_name("../../etc/passwd", "file.bin"), "passwd");
  EXPECT_EQ(safe_file_name("dir/..", "file.bin"), "file.bin");
  EXPECT_EQ(safe_file_name("", "file.bin"), "file.bin");

  const stdfs::path dir = sender_media_dir("bob");
  const auto first = save_media_file(dir, "image_5.png", "one");
  // A taken name gets a number before its extension, counting up until one is free: image_5.png,
  // image_5_1.png, image_5_2.png.
  const auto second = save_media_file(dir, "image_5.png", "two");
  const auto third = save_media_file(dir, "image_5.png", "three");
  EXPECT_EQ(first, dir / "image_5.png");
  EXPECT_EQ(second, dir / "image_5_1.png");
  EXPECT_EQ(third, dir / "image_5_2.png");
  EXPECT_EQ(*fs::read_file(first), "one");
  EXPECT_EQ(*fs::read_file(second), "two");
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    ++entries;
    // Saved media may be read and written by the owner only.
    EXPECT_EQ(stdfs::status(e.path()).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  EXPECT_EQ(entries, 3u);  // no temporary file left behind
}

TEST(WeixinMediaVoice, WithoutAWorkingConverterNothingIsYieldedAndNoTemporaryFileStays) {
  TempHome home;
  const stdfs::path bin = home.path() / "bin";
  stdfs::create_directories(bin);
  // A converter that answers -version but cannot read the clip, as Debian's ffmpeg does with SILK.
  fs::write_file_atomic(bin / "ffmpeg", "#!/bin/sh\n[ \"$1\" = -version ] && exit 0\necho 'Unknown input format: silk' >&2\nexit 1\n");
  // The script has to be executable to be found through PATH. It uses only shell built-ins,
  // because PATH will hold nothing but its own directory.
  stdfs::permissions(bin / "ffmpeg", stdfs::perms::owner_all);
  const stdfs::path tmp = home.path() / "tmp";
  stdfs::create_directories(tmp);
  // Sends temporary files to a directory of the test's own, so that leftovers can be seen.
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  // The first PATH finds the failing converter. The second names a directory that is never
  // created, so no converter is found at all.
  for (const std::string& path : {bin.string(), (home.path() / "empty").string()}) {
    ScopedEnv p("PATH", path);
    log::Capture logs;
    // Starts with a value, so the empty result below can only come from silk_to_wav.
    std::optional<std::string> wav = std::string("x");
    testing::run_loop([&]() -> awaitable<void> {
      wav = co_await silk_to_wav("#!SILK_V3 data", std::optional<stdfs::path>(home.path() / "out.wav"));
    });
    EXPECT_FALSE(wav.has_value());
    EXPECT_TRUE(logs.contains(path == bin.string() ? "ffmpeg failed: Unknown input format: silk"
                                                   : "ffmpeg not found, skipping SILK transcoding"));
    EXPECT_TRUE(stdfs::is_empty(tmp));
    EXPECT_FALSE(stdfs::exists(home.path() / "out.wav"));
  }
}

}  // namespace
}  // namespace tavrel::channels::weixin
