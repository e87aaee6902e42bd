#pragma once

// Client of Microsoft Edge's online read-aloud service: text in, a complete MP3 out (24 kHz,
// 48 kbit/s, mono). Long texts are cut into pieces of at most 4096 bytes, each spoken over a
// connection of its own; the audio of all pieces is joined into one file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/loop.hpp"

namespace tavrel::speech {

// Voice and prosody of one synthesis, in the service's forms ("+0%", "-10Hz", ...).
struct SpeechParams {
  std::string voice = "zh-CN-XiaoxiaoNeural";
  std::string rate = "+0%";
  std::string volume = "+0%";
  std::string pitch = "+0Hz";
};

// A failed synthesis. `unreachable` means the service could not be talked to at all (name
// resolution, connection, TLS, a refused upgrade, a time limit); otherwise the service was reached
// and refused the request or answered it without audio or with something unexpected, or the
// request was malformed before anything was sent.
class ReadAloudError : public std::runtime_error {
 public:
  ReadAloudError(bool unreachable, const std::string& message)
      : std::runtime_error(message), unreachable_(unreachable) {}
  bool unreachable() const { return unreachable_; }

 private:
  bool unreachable_;
};

struct ReadAloudOptions {
  std::string url;           // service endpoint without query
  std::string client_token;  // the service's trusted-client token (a credential: never logged)
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(60)};
  std::size_t max_chunk_bytes = 4096;
};

class ReadAloudClient {
 public:
  // Endpoint and token from the process settings (TAVREL_TTS_URL, TAVREL_TTS_CLIENT_TOKEN).
  ReadAloudClient();
  explicit ReadAloudClient(ReadAloudOptions options);

  // MP3 bytes of `text` (plain text; escaping is done here). Throws ReadAloudError or `Cancelled`.
  awaitable<std::string> synthesize(std::string text, SpeechParams params);

 private:
  ReadAloudOptions options_;
};

namespace read_aloud {

inline constexpr const char* kGecVersion = "1-143.0.3650.75";

// "zh-CN-XiaoxiaoNeural" -> "Microsoft Server Speech Text to Speech Voice (zh-CN, XiaoxiaoNeural)";
// full names pass unchanged. Throws ReadAloudError (not unreachable) for anything else.
std::string expand_voice(std::string_view voice);

// Checks rate/volume ("+N%") and pitch ("+NHz"); throws ReadAloudError (not unreachable).
void validate_params(const SpeechParams& params);

// The Sec-MS-GEC token for an instant given in Unix seconds (clock skew already applied).
std::string sec_ms_gec(double unix_seconds, std::string_view client_token);

// "Sun Jan 04 2026 10:00:00 GMT+0000 (Coordinated Universal Time)".
std::string js_date(std::chrono::system_clock::time_point tp);

// Control characters the service rejects become spaces; then &, < and > are escaped.
std::string prepare_text(std::string_view text);

// Pieces of at most `max_bytes` bytes: cut at the last newline, else the last space, else the
// last whole UTF-8 character within the limit, never inside an "&...;" entity; pieces are stripped
// and empty ones dropped.
std::vector<std::string> split_text(std::string_view escaped, std::size_t max_bytes);

// The frames of one request.
std::string speech_config_frame(const std::string& date);
std::string ssml_frame(const std::string& request_id, const std::string& date, const std::string& full_voice,
                       const SpeechParams& params, std::string_view escaped_text);

// Correction (seconds) added to the local clock, learned from the service's Date header after a
// refused upgrade. Process-wide, as the clock is.
double clock_skew();
void set_clock_skew(double seconds);

// Parses an HTTP date ("Sun, 04 Jan 2026 10:00:00 GMT") into Unix seconds.
std::optional<std::int64_t> parse_http_date(std::string_view date);

}  // namespace read_aloud

}  // namespace tavrel::speech
