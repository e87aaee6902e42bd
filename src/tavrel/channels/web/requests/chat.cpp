// The conversation requests of a desktop window: login and logout, messages with their images,
// interrupts, keep-alive pings and older history.

#include <limits>

#include "tavrel/channels/web/relay.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/stream_frames.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

namespace {

// Takes only the extension from the client's file name, in lower case, so the stored name can end
// in nothing but one of five fixed words. "Photo.JPEG" gives "jpeg"; "scan.bmp" and a name without
// an extension both fall through the loop and give "jpg".
std::string upload_extension(const std::string& filename) {
  const std::string ext = text::lower(stdfs::path(filename).extension().string());
  // extension() includes the dot, which substr(1) drops. The empty case is kept apart because
  // substr(1) on an empty string throws std::out_of_range.
  const std::string bare = ext.empty() ? ext : ext.substr(1);
  for (const char* ok : {"jpg", "jpeg", "png", "gif", "webp"})
    if (bare == ok) return bare;
  return "jpg";
}

}  // namespace

// Builds a sortable stamp for upload names by cutting the digits out of the ISO text at fixed
// positions, so it depends on to_iso keeping that layout. 2031-04-05T06:07:08 with 123456
// microseconds becomes 20310405_060708_12345.
std::string upload_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::string iso = time::to_iso(now);  // YYYY-MM-DDTHH:MM:SS[.ffffff]
  // The fraction comes from the clock value and not from the text, where it is optional. It is
  // padded to six digits before the cut to five, so 42 microseconds gives "00004" and the stamp
  // keeps its width.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "_" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2) + "_" + fmt::format("{:06d}", micros).substr(0, 5);
}

// The handlers share the Connection and the channel. on_auth stores the window's token on its
// client, on_message later copies that token into the metadata of each message it passes on, and
// both messages and interrupts leave through _handle_message.
struct WebChannel::ChatHandlers {
  static awaitable<void> on_auth(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const Json token = member(data, "token");
    // A missing token, one that is not a string and an empty one all take the guest branch below.
    if (token.is_string() && !token.get<std::string>().empty()) {
      // The token is kept in two places: on this window's client, from where on_message reads it,
      // and in the providers, through a call that names no window, so the latest login or logout
      // sets the value there.
      c.client->auth_token = token.get<std::string>();
      providers::set_auth_token(token.get<std::string>());
      log::info("收到认证 token，已保存到客户端 {}", c.id);
      // The relay is connected last, once both copies of the token are set. The handler waits for
      // it, so an exception from it leaves the token stored.
      co_await ch.relay_->_connect_relay(token.get<std::string>());
    } else {
      c.client->auth_token = standing_auth_token();
      providers::set_auth_token(standing_auth_token());
      log::info("客户端 {} 未提供 token，切换为游客模式", c.id);
    }
    co_return;
  }

  static awaitable<void> on_message(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const std::string content = text_member(data, "content");
    // A frame that names no sender is attributed to the connection's own id.
    const std::string sender = text_member(data, "sender_id", c.id);
    // The contains test must come first: data is const, and operator[] on a const Json must not be
    // given an absent key. Media of another type counts as no media.
    const Json media = data.contains("media") && data["media"].is_array() ? data["media"] : Json::array();
    const size_t n = media.size();
    // The first 200 characters and the length: the log is no second copy of every conversation, and
    // a 10 MiB message is not a 10 MiB line.
    const std::size_t length = text::length(content);
    log::info("Received message from {}{}: content='{}{}', length={}, media_count={}", text::prefix(sender, 200),
              text::length(sender) > 200 ? "..." : "", text::prefix(content, 200), length > 200 ? "..." : "", length,
              n);

    std::vector<std::string> paths;
    size_t failed = 0;
    // Without a session manager the uploads go to a fixed workspace under the home directory, so
    // images can be stored in either case.
    const stdfs::path workspace =
        ch.session_manager_ ? ch.session_manager_->workspace() : fs::home_dir() / ".tavrel" / "workspace";
    for (size_t i = 0; i < n; ++i) {
      const Json& item = media[i];
      // Items that are not images are passed over without counting as failed; the index i still
      // moves on, so log lines and file names refer to the position in the frame.
      if (!item.is_object() || item.value("type", Json()) != Json("image")) continue;
      // The try surrounds a single item, so one broken image is counted and logged while the
      // others are still processed.
      try {
        const Json file_path = member(item, "filePath");
        const Json b64 = member(item, "data");
        // filePath wins over data when an item has both. The file stays where it is and its path
        // is passed on, while data is decoded into a new file in the uploads folder.
        if (truthy(file_path)) {
          const std::string p = shown(file_path);
          if (stdfs::exists(p)) {
            paths.push_back(p);
            log::info("Using local image {}/{}: {} (no copy needed)", i + 1, n, p);
          } else {
            limited(c.warnings, log::Level::error, "Local file not found: {}", text::prefix(p, 500));
            ++failed;
          }
        } else if (truthy(b64)) {
          const stdfs::path uploads = workspace / "uploads";
          fs::ensure_dir(uploads);
          const std::string filename = text_member(item, "filename", "image_" + std::to_string(i) + ".jpg");
          // The index separates images of one message that get the same stamp: items 0 and 1 end
          // in "_0.png" and "_1.png".
          const stdfs::path target =
              uploads / ("upload_" + upload_stamp() + "_" + std::to_string(i) + "." + upload_extension(filename));
          // Decoding finishes before the file is written, so an exception here leaves no upload
          // behind and the path is not added.
          const std::string bytes = base64::decode(shown(b64));
          fs::write_file_atomic(target, bytes, fs::Access::keep, false);
          paths.push_back(target.string());
          log::info("Saved uploaded image {}/{} to {} (original: {})", i + 1, n, target.string(), filename);
        } else {
          limited(c.warnings, log::Level::error, "No data or filePath in media item {}", i + 1);
          ++failed;
        }
      } catch (const std::exception& e) {
        limited(c.warnings, log::Level::error, "Error processing image {}/{}: {}", i + 1, n, e.what());
        ++failed;
      }
    }
    log::info("Final media_paths: {} images saved, {} failed", paths.size(), failed);

    // Text alone or one usable image is enough to go on. A message with text is therefore
    // delivered even if its images all failed; only one left with nothing stops here.
    if (content.empty() && paths.empty()) {
      limited(c.warnings, log::Level::warning, "Message ignored: no content and no valid media_paths (tried {} images)",
              n);
      // The window is told only if it sent media. A frame with neither text nor media ends with
      // just the log line.
      if (n > 0) {
        Json p = Json::object();
        p["type"] = "message";
        p["content"] = fmt::format("图片上传失败（{}张图片均失败），请检查图片格式或重试", n);
        p["timestamp"] = time::now_iso();
        ch._reply(c, p);
      }
      co_return;
    }
    Json metadata = Json::object();
    metadata["client_id"] = c.id;
    // The token is copied at this moment, so a later login does not change a message already
    // handed over. A client without a token gives null, and the key is present either way.
    metadata["auth_token"] = c.client->auth_token ? Json(*c.client->auth_token) : Json(nullptr);
    metadata["target_model"] = member(data, "target_model");
    metadata["custom_provider"] = member(data, "custom_provider");
    // paths and metadata are moved away here, so anything that reads them, such as the count
    // logged above, has to come earlier.
    co_await ch._handle_message(sender, "desktop", content, std::move(paths), std::move(metadata));
  }

  // An interrupt travels the same way as a message, with fixed content, no media and the interrupt
  // flag in its metadata. The sender is the connection id, whatever sender_id the window uses in
  // its messages.
  static awaitable<void> on_interrupt(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    log::info("Interrupt signal received from {}", c.id);
    Json metadata = Json::object();
    metadata["client_id"] = c.id;
    metadata["interrupt"] = true;
    std::vector<std::string> no_media;
    co_await ch._handle_message(c.id, "desktop", bus::INTERRUPT_CONTENT, std::move(no_media), std::move(metadata));
    log::info("Sent interrupt signal to message bus");
  }

  // Logging out puts the standing token back in the providers, the same value on_auth uses for a
  // guest, and clears the relay's token. The window gets no answer.
  static awaitable<void> on_logout(WebChannel& ch, Connection&, const std::string&, const Json&) {
    providers::set_auth_token(standing_auth_token());
    ch.relay_->clear_token();
    log::info("[logout] Cleared relay token and auth token");
    co_return;
  }

  // A window that can show text as it is written says so; nothing is answered.
  static awaitable<void> on_hello(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    ch.stream_frames_->on_hello(*c.client, data);
    co_return;
  }

  static awaitable<void> on_ping(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    Json p = Json::object();
    p["type"] = "pong";
    ch._reply(c, p);
    co_return;
  }

  // Sends older messages through _send_history to this window's socket. An absent, empty or
  // non-text timestamp leaves before_text without a value, which means no bound was given.
  static awaitable<void> on_load_more_history(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const Json before = member(data, "before_timestamp");
    const Json limit = member(data, "limit");
    std::optional<std::string> before_text;
    if (before.is_string() && !before.get<std::string>().empty()) before_text = before.get<std::string>();
    // A limit that is not a number counts as absent and gives 30. The range passed to require_int
    // ends at the largest int, so the cast cannot cut the value short.
    const int n = limit.is_number()
                      ? static_cast<int>(json::require_int(limit, "limit", 0, std::numeric_limits<int>::max()))
                      : 30;
    co_await ch._send_history(c.ws, "desktop", n, before_text);
  }
};

// Runs once, while the shared table is being built. Each type may be added only once over all
// features, since a duplicate makes add throw; the strings must be literals because the table
// keeps views of them.
void add_chat_requests(RequestTable& table) {
  using H = WebChannel::ChatHandlers;
  table.add("auth", "on_auth", H::on_auth);
  table.add("logout", "on_logout", H::on_logout);
  table.add("message", "on_message", H::on_message);
  table.add("interrupt", "on_interrupt", H::on_interrupt);
  table.add("hello", "on_hello", H::on_hello);
  table.add("ping", "on_ping", H::on_ping);
  table.add("load_more_history", "on_load_more_history", H::on_load_more_history);
}

}  // namespace tavrel::channels::web
