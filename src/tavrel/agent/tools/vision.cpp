#include "tavrel/agent/tools/vision.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/agent/tools/turn_context.hpp"
#include "tavrel/agent/tools/web.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::agent::tools {
namespace {

namespace stdfs = std::filesystem;

// The request body, image included as a data URL. Reads the whole file: a read error escapes.
std::string request_body(const stdfs::path& path, const std::string& mime, const std::string& prompt) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw std::runtime_error("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'");
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw std::runtime_error("could not read " + path.string());
  Json body = Json::object();
  body["image"] = "data:" + mime + ";base64," + base64::encode(bytes.str());
  body["prompt"] = prompt;
  return json::dumps(body);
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

awaitable<std::string> VisionTool::execute(Json args) {
  const std::optional<std::string> token = get_current_message_token();
  if (!token || token->empty()) co_return "Error: vision功能需要登录，请先登录";
  const std::string image = arg_string(args, "image");
  const std::string prompt = arg_string(args, "prompt");

  // "~" is the home directory, as the permission checker reads it: what is judged is what is touched.
  const stdfs::path path = fs::absolute(fs::expand_user(image));
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  if (!stdfs::exists(status)) co_return "Error: Image file not found: " + image;
  if (!stdfs::is_regular_file(status)) co_return "Error: Not a file: " + image;
  const std::string mime = channels::web::guess_mime_type(path);
  if (!mime.starts_with("image/")) co_return "Error: Unable to encode image or unsupported format: " + image;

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
  if (!remaining.is_null() && is_truthy(max)) {
    const std::string allowance = member_text(data, "remaining", "") + "/" + member_text(data, "max", "");
    const Json reset = data.value("reset_info", Json());
    if (is_truthy(reset))
      out += "\n\n[剩余vision次数: " + allowance + "，将在" + member_text(reset, "date", "") + " " +
             member_text(reset, "time", "") + "重置]";
    else
      out += "\n\n[剩余vision次数: " + allowance + "]";
  }
  co_return out;
}

void install_vision_tool(ToolRegistry& registry, const ToolSetup&) {
  registry.register_tool(std::make_shared<VisionTool>());
}

}  // namespace tavrel::agent::tools
