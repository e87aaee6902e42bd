#pragma once

// Calls of the Telegram Bot API: `{api base}/bot{token}/{method}` with a JSON body (or a multipart
// upload), whose answer is {"ok": true, "result": ...} or {"ok": false, "error_code", "description",
// "parameters": {"retry_after"}}. The token is part of every address, so no address is ever put in
// an error text or a log line.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::telegram {

using json::Json;

// Bots download at most 20 MB; larger files are refused by the Bot API itself.
inline constexpr int64_t MAX_DOWNLOAD_BYTES = int64_t{20} << 20;
// Bots upload at most 50 MB.
inline constexpr int64_t MAX_UPLOAD_BYTES = int64_t{50} << 20;

// An answer with "ok": false (or an HTTP error status without one).
class BotApiError : public std::runtime_error {
 public:
  BotApiError(int code, std::string description, std::optional<int> retry_after);
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  // Seconds to wait before the next call (429 Too Many Requests).
  std::optional<int> retry_after() const { return retry_after_; }

 private:
  int code_;
  std::string description_;
  std::optional<int> retry_after_;
};

class BotApi {
 public:
  BotApi(std::string api_base, std::string token);

  // One call; the "result" of the answer. Throws BotApiError for a refusal, net::HttpError when
  // the API cannot be reached or does not answer within `limit`.
  awaitable<Json> call(std::string method, Json params, std::chrono::milliseconds limit) const;
  // One call that uploads `file` as the multipart field `field` beside the text fields of `params`.
  awaitable<Json> upload(std::string method, Json params, std::string field, std::filesystem::path file) const;
  // The bytes of a file that getFile named (`file_path`), at most MAX_DOWNLOAD_BYTES.
  awaitable<std::string> download(std::string file_path) const;

  const std::string& token() const { return token_; }

 private:
  std::string base_;
  std::string token_;
};

}  // namespace tavrel::channels::telegram
