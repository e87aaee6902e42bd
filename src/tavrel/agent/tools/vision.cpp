#include "tavrel/agent/tools/vision.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/agent/tools/web.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/mime_type.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/chat_client.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::agent::tools {
namespace {

namespace stdfs = std::filesystem;

// The image as a data URL. Reads the whole file: a read error escapes.
std::string data_url(const stdfs::path& path, const std::string& mime) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw std::runtime_error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'");
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("could not read " + path.string());
  return "data:" + mime + ";base64," + base64::encode(bytes.str());
}

// The request body of the cloud's vision service.
std::string request_body(const stdfs::path& path, const std::string& mime, const std::string& prompt) {
  Json body = Json::object();
  body["image"] = data_url(path, mime);
  body["prompt"] = prompt;
  return json::dumps(body);
}

// The user's own API as the turn would use it: the saved custom choice with base, key and model.
std::optional<providers::ChatRequest> custom_model() {
  const Json choice = providers::read_active_provider();
  if (json::member_text(choice, "type") != "custom") return std::nullopt;
  providers::ChatRequest req;
  req.api_base = json::member_text(choice, "api_base");
  req.api_key = json::member_text(choice, "api_key");
  req.model = json::member_text(choice, "model");
  if (req.api_base.empty() || req.api_key.empty() || req.model.empty()) return std::nullopt;
  return req;
}

// Asks the user's own model about the image; its answer's text, or the tool's error line.
awaitable<std::string> ask_custom_model(providers::ChatRequest req, std::string image_url, std::string prompt,
                                        std::chrono::milliseconds timeout) {
  Json text_part = {{"type", "text"}, {"text", std::move(prompt)}};
  Json image_part = {{"type", "image_url"}, {"image_url", {{"url", std::move(image_url)}}}};
  req.messages = Json::array({Json{{"role", "user"}, {"content", Json::array({text_part, image_part})}}});
  req.timeout = timeout;
  Json answer;
  std::optional<std::string> failure;
  try {
    answer = co_await providers::complete(std::move(req));
  } catch (const providers::ChatClientError& e) {
    failure = e.what();
  }
  if (failure) co_return "Error: vision失败 - " + *failure;
  std::string content;
  if (answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) {
    const Json& message = answer["choices"][0].value("message", Json::object());
    content = member_text(message, "content", "");
  }
  if (text::strip(content).empty()) co_return std::string("Error: Empty response from vision model");
  co_return content;
}

}  // namespace

std::string VisionTool::description() const {
  return "Understand and describe images using vision model. Supports OCR, object detection, and chart analysis.";
}

Json VisionTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"image", {{"type", "string"}, {"description", "Path to the image file to analyze"}}},
                {"prompt",
                 {{"type", "string"}, {"description", "Question or instruction for what to analyze in the image"}}}}},
              {"required", Json::array({"image", "prompt"})}};
}

awaitable<std::string> VisionTool::execute(Json args, const TurnContext& turn) {
  std::optional<providers::ChatRequest> custom;
  if (config_.provider != "cloud") custom = custom_model();
  const std::optional<std::string> token = turn.auth_token;
  if (!custom && (!token || token->empty())) co_return "Error: vision功能需要登录，请先登录";
  const std::string image = arg_string(args, "image");
  const std::string prompt = arg_string(args, "prompt");

  // "~" is the home directory, as the permission checker reads it: what is judged is what is touched.
  const stdfs::path path = fs::absolute(fs::expand_user(image));
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  if (!stdfs::exists(status)) co_return "Error: Image file not found: " + image;
  if (!stdfs::is_regular_file(status)) co_return "Error: Not a file: " + image;
  const std::string mime = guess_mime_type(path);
  if (!mime.starts_with("image/")) co_return "Error: Unable to encode image or unsupported format: " + image;
  if (const auto size = stdfs::file_size(path, ec); !ec && size > static_cast<uintmax_t>(kMaxImageBytes)) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / (1 << 20));
    co_return "Error: Image too large (" + std::string(mb) + " MB; at most 20 MB): " + image;
  }

  if (custom) {
    auto encode = [path, mime]() { return data_url(path, mime); };
    std::string url = co_await worker_pool().run(std::move(encode));
    co_return co_await ask_custom_model(std::move(*custom), std::move(url), prompt, timeout_);
  }

  // An image of unknown size is read and encoded off the event loop.
  auto encode = [path, mime, prompt]() { return request_body(path, mime, prompt); };
  std::string body = co_await worker_pool().run(std::move(encode));

  // Arguments named first: g++ 12 mishandles temporaries built inside a co_await statement.
  std::string endpoint = "/api/vision/analyze", name = "vision";
  auto answer = co_await post_to_cloud(std::move(endpoint), *token, std::move(body), timeout_, std::move(name));
  if (auto* error = std::get_if<std::string>(&answer)) co_return std::move(*error);
  const Json& data = std::get<Json>(answer);
  const std::string result = member_text(data, "result", "");
  if (result.empty()) co_return "Error: Empty response from vision model";

  std::string out = result;
  const Json remaining = data.is_object() ? data.value("remaining", Json()) : Json();
  const Json max = data.is_object() ? data.value("max", Json()) : Json();
  if (!remaining.is_null() && json::truthy(max)) {
    const std::string allowance = member_text(data, "remaining", "") + "/" + member_text(data, "max", "");
    const Json reset = data.value("reset_info", Json());
    if (json::truthy(reset))
      out += "\n\n[剩余vision次数: " + allowance + "，将在" + member_text(reset, "date", "") + " " +
             member_text(reset, "time", "") + "重置]";
    else
      out += "\n\n[剩余vision次数: " + allowance + "]";
  }
  co_return out;
}

void install_vision_tool(ToolRegistry& registry, const ToolSetup& setup) {
  registry.register_tool(std::make_shared<VisionTool>(setup.vision));
}

}  // namespace tavrel::agent::tools
