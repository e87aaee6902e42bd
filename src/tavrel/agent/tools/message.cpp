/*
 * Sends a message with optional images and files to a chat through a callback supplied at setup.
 * execute settles the target, checks each attachment and reads the text before anything is sent,
 * so one bad argument stops the whole message. resolve_attachment and string_list do the checking,
 * the first by returning an error text and the second by throwing ArgumentError. The answer to the
 * model is a short summary of what went out or the reason it did not.
 */
#include "tavrel/agent/tools/message.hpp"

#include <filesystem>
#include <system_error>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {

namespace stdfs = std::filesystem;

namespace {

// The absolute, resolved path of an existing regular file; else the error text of its kind.
std::optional<std::string> resolve_attachment(const std::string& given, std::string& resolved, const char* missing,
                                              const char* invalid) {
  // Returning nullopt means success, and only then is resolved filled in. The two prefixes let
  // images and files share the checks while each keeps its own wording.
  try {
    // A NUL would end the name early in the system calls, so another file than the given one would
    // be examined.
    if (given.empty() || given.find('\0') != std::string::npos) return std::string(missing) + given;
    std::error_code ec;
    // "~" is the home directory, as the permission checker reads it: what is judged is what is touched.
    const stdfs::path absolute = fs::absolute(fs::expand_user(given));
    const auto status = stdfs::status(absolute, ec);
    // The two codes for a path that leads nowhere pass through, because the regular-file test
    // below reports them as missing. Other codes, such as a refused permission, keep the system's
    // explanation.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return std::string(invalid) + given + ": " + ec.message();
    if (!stdfs::is_regular_file(status)) return std::string(missing) + given;
    // Follows the links, so that the sender receives the real location of the file.
    const stdfs::path canonical = stdfs::weakly_canonical(absolute, ec);
    if (ec) return std::string(invalid) + given + ": " + ec.message();
    resolved = canonical.string();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(invalid) + given + ": " + e.what();
  }
}

// An absent or null entry means no attachments. Any other type than an array of strings throws,
// rather than dropping entries unnoticed.
std::vector<std::string> string_list(const Json& args, const char* name) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return out;
  if (!it->is_array()) throw ArgumentError(std::string(name) + " should be array");
  for (const auto& v : *it) {
    if (!v.is_string()) throw ArgumentError(std::string(name) + "[] should be string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

MessageTool::MessageTool(SendCallback send) : send_(std::move(send)) {}

std::string MessageTool::description() const {
  return "Send message with text, images, and files. Images shown as previews, files as clickable links.";
}

Json MessageTool::parameters() const {
  // Built one property at a time, with an empty required list: no single field is mandatory, and
  // execute checks that at least one kind of content is there.
  Json props = Json::object();
  props["content"] = {{"type", "string"}, {"description", "The text message to send (optional if sending images/files)"}};
  props["images"] = {{"type", "array"},
                     {"items", {{"type", "string"}}},
                     {"description", "Optional list of image file paths to display as previews"}};
  props["files"] = {{"type", "array"},
                    {"items", {{"type", "string"}}},
                    {"description", "Optional list of file paths to send as clickable links"}};
  props["channel"] = {{"type", "string"}, {"description", "Optional: target channel (weixin, feishu, dingtalk, qq, email, etc.)"}};
  props["chat_id"] = {{"type", "string"}, {"description", "Optional: target chat/user ID"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array();
  return schema;
}

awaitable<std::string> MessageTool::execute(Json args, const TurnContext& turn) {
  bus::OutboundMessage out;
  try {
    const std::string channel = arg_string(args, "channel", "");
    const std::string chat_id = arg_string(args, "chat_id", "");
    // Channel and chat fall back to the turn separately, so a call may name another chat and stay
    // on the current channel.
    out.channel = channel.empty() ? turn.channel : channel;
    out.chat_id = chat_id.empty() ? turn.chat_id : chat_id;
    if (out.channel.empty() || out.chat_id.empty()) co_return "Error: No target channel/chat specified";
    // Tested before the attachments, so no file is looked at when nothing could be sent.
    if (!send_) co_return "Error: Message sending not configured";
    // Sent to a channel that does not run, the message would be dropped while the model is told
    // it went out.
    if (channel_known_ && !channel_known_(out.channel)) co_return "Error: Unknown channel: " + out.channel;
    for (const auto& image : string_list(args, "images")) {
      std::string resolved;
      // The first attachment that fails ends the call; those already resolved are simply dropped
      // with out.
      if (auto error = resolve_attachment(image, resolved, "Error: Image file not found: ", "Error: Invalid image path "))
        co_return *error;
      out.media.push_back(std::move(resolved));
    }
    for (const auto& file : string_list(args, "files")) {
      std::string resolved;
      if (auto error = resolve_attachment(file, resolved, "Error: File not found: ", "Error: Invalid file path "))
        co_return *error;
      out.files.push_back(std::move(resolved));
    }
    out.content = arg_string(args, "content", "");
  } catch (const ArgumentError& e) {
    co_return std::string("Error: ") + e.what();
  }
  // Tested on the resolved lists, so an empty array counts the same as a missing one.
  if (out.content.empty() && out.media.empty() && out.files.empty())
    co_return "Error: Message must have either content or images/files";

  std::vector<std::string> parts;
  if (!out.content.empty()) {
    std::string shown = text::prefix(out.content, 50);
    // The dots appear only when something was cut: a text of length 50 is shown whole, one of 51
    // is shortened.
    if (text::length(out.content) > 50) shown += "...";
    parts.push_back("message: '" + shown + "'");
  }
  if (!out.media.empty()) parts.push_back(std::to_string(out.media.size()) + " image(s)");
  if (!out.files.empty()) parts.push_back(std::to_string(out.files.size()) + " file(s)");
  // The summary and the target must be ready before the send, because out is moved into the
  // callback and cannot be read afterwards.
  const std::string target = out.channel + ":" + out.chat_id;

  std::string failure;
  try {
    co_await send_(std::move(out));
  } catch (const Cancelled&) {
    // Cancellation has to travel on to whoever stopped the turn; caught below, it would turn into
    // an ordinary error text and the turn would carry on.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) co_return "Error sending message: " + failure;
  co_return "Sent " + text::join(parts, ", ") + " to " + target;
}

void install_message_tool(ToolRegistry& registry, const ToolSetup& setup) {
  // Without a callback the tool is not offered to the model at all. The check in execute covers a
  // tool constructed directly with an empty one.
  if (setup.send) registry.register_tool(std::make_shared<MessageTool>(setup.send));
}

}  // namespace tavrel::agent::tools
