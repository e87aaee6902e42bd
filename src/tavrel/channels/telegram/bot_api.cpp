#include "tavrel/channels/telegram/bot_api.hpp"

#include <algorithm>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels::telegram {

namespace {

constexpr int64_t kMaxAnswerBytes = int64_t{8} << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kUploadTimeout = std::chrono::seconds(120);
constexpr auto kDownloadTimeout = std::chrono::seconds(120);

// The "result" of an answer, or the refusal it carries.
Json result_of(const net::HttpResponse& resp) {
  const std::optional<Json> body = json::try_parse(text::sanitize_utf8(resp.body));
  if (body && body->is_object() && json::member(*body, "ok") == true) return json::member(*body, "result");
  if (body && body->is_object() && body->contains("ok")) {
    const Json& code = json::member(*body, "error_code");
    std::optional<int> retry_after;
    const Json& wait = json::member(json::member(*body, "parameters"), "retry_after");
    if (wait.is_number()) retry_after = static_cast<int>(std::clamp(wait.get<double>(), 0.0, 86400.0));
    throw BotApiError(code.is_number_integer() ? code.get<int>() : resp.status, json::member_text(*body, "description"),
                      retry_after);
  }
  throw BotApiError(resp.status, "HTTP " + std::to_string(resp.status) + " without a Bot API answer", std::nullopt);
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : json::dumps(value); }

}  // namespace

BotApiError::BotApiError(int code, std::string description, std::optional<int> retry_after)
    : std::runtime_error("Telegram error " + std::to_string(code) + ": " + description),
      code_(code),
      description_(std::move(description)),
      retry_after_(retry_after) {}

BotApi::BotApi(std::string api_base, std::string token)
    : base_(text::rstrip(api_base.empty() ? std::string("https://api.telegram.org") : api_base, "/")),
      token_(std::move(token)) {}

awaitable<Json> BotApi::call(std::string method, Json params, std::chrono::milliseconds limit) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/bot" + token_ + "/" + method;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::dumps(params.is_object() ? params : Json::object(), json::DumpOptions{std::nullopt, false});
  req.timeout = limit;
  req.connect_timeout = std::min<std::chrono::milliseconds>(limit, kConnectTimeout);
  req.max_body_bytes = kMaxAnswerBytes;
  req.max_redirects = 0;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  co_return result_of(resp);
}

awaitable<Json> BotApi::upload(std::string method, Json params, std::string field, std::filesystem::path file) const {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) throw std::runtime_error("cannot read " + file.string() + ": " + ec.message());
  if (static_cast<int64_t>(size) > MAX_UPLOAD_BYTES)
    throw std::runtime_error(file.filename().string() + " is larger than the 50 MB a bot may send");
  const std::optional<std::string> data = fs::read_file(file);
  if (!data) throw std::runtime_error("cannot read " + file.string());
  const std::string boundary = "tavrel-" + short_id() + short_id();
  std::string body;
  auto part_head = [&](const std::string& name) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  };
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) {
      part_head(it.key());
      body += "\r\n\r\n" + text_of(it.value()) + "\r\n";
    }
  }
  std::string filename = file.filename().string();
  std::replace(filename.begin(), filename.end(), '"', '_');
  std::replace(filename.begin(), filename.end(), '\r', '_');
  std::replace(filename.begin(), filename.end(), '\n', '_');
  part_head(field);
  body += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += *data;
  body += "\r\n--" + boundary + "--\r\n";

  net::HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/bot" + token_ + "/" + method;
  req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.body = std::move(body);
  req.timeout = kUploadTimeout;
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = kMaxAnswerBytes;
  req.max_redirects = 0;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  co_return result_of(resp);
}

awaitable<std::string> BotApi::download(std::string file_path) const {
  net::HttpRequest req;
  req.url = base_ + "/file/bot" + token_ + "/" + file_path;
  req.timeout = kDownloadTimeout;
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = MAX_DOWNLOAD_BYTES;
  req.max_redirects = 0;
  net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
  if (resp.status != 200) throw BotApiError(resp.status, "file download failed: HTTP " + std::to_string(resp.status), std::nullopt);
  co_return std::move(resp.body);
}

}  // namespace tavrel::channels::telegram
