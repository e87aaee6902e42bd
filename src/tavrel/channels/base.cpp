/*
 * Checks who may talk to the agent through a channel, and carries the permission questions of
 * running turns to a chat and back. A received message passes the allow-list, is remembered as the
 * latest of its chat, and goes onto the bus. That memory decides the language of a question and
 * who may answer it. A question is stored per chat before it is published; a typed reply or a
 * button press then finds it there, and both end in one step that removes it and hands the
 * decision to the checker.
 */
#include "tavrel/channels/base.hpp"

#include <algorithm>

#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/json.hpp"

namespace tavrel::channels {

namespace {

using agent::permissions::ChatQuestion;
using json::Json;

// Latin letters and no Chinese, Japanese or Korean characters: the chat writes English.
bool looks_english(std::string_view content) {
  // One wide character anywhere decides against English, so "hi 你好" is false. Text with no Latin
  // letters, such as "123", is false as well, and the chat is then addressed in Chinese.
  bool latin = false;
  for (char32_t c : text::to_u32(content)) {
    if ((c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFF00 && c <= 0xFFEF))
      return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) latin = true;
  }
  return latin;
}

}  // namespace

std::optional<PermissionChoice> parse_permission_answer(std::string_view raw) {
  // The whole message must equal one of the spellings: "Yes." becomes "yes" and matches, while
  // "yes please" yields nothing and can still be treated as an ordinary message.
  std::string t = text::lower(text::strip(text::sanitize_utf8(raw)));
  // Each mark is removed at most once, in this order. The size test keeps a message that is only a
  // mark from becoming empty.
  for (std::string_view tail : {"。", ".", "!", "！"})
    if (t.size() > tail.size() && t.ends_with(tail)) t = text::rstrip(t.substr(0, t.size() - tail.size()));
  static const std::vector<std::pair<std::vector<std::string_view>, PermissionChoice>> words = {
      {{"1", "１", "允许一次", "允许", "同意", "once", "allow once", "allow", "yes", "y"}, PermissionChoice::once},
      {{"2", "２", "总是允许", "始终允许", "always", "always allow"}, PermissionChoice::always},
      {{"3", "３", "拒绝", "不允许", "deny", "no", "n"}, PermissionChoice::deny},
  };
  for (const auto& [spellings, choice] : words)
    for (std::string_view w : spellings)
      if (t == w) return choice;
  return std::nullopt;
}

BaseChannel::BaseChannel(std::string name, std::vector<std::string> allow_from, bus::MessageBus& bus)
    : name_(std::move(name)), allow_from_(std::move(allow_from)), bus_(bus) {}

BaseChannel::~BaseChannel() {
  // The checker holds a raw pointer to this channel, so it is withdrawn here. An attached checker
  // must therefore outlive the channel.
  if (checker_) checker_->set_chat_asker(name_, nullptr);
}

void BaseChannel::attach_questions(agent::permissions::PermissionChecker& checker) {
  checker_ = &checker;
  checker.set_chat_asker(name_, this);
}

std::string BaseChannel::chat_language(const std::string& chat_id) const {
  // A chat with no remembered message, whether never seen or pushed out of the bounded cache,
  // falls back to "zh".
  const ChatSeen* seen = last_seen_.peek(chat_id);
  return seen && seen->english ? "en" : "zh";
}

std::string BaseChannel::permission_choice_label(const std::string& chat_id, PermissionChoice choice) const {
  const bool en = chat_language(chat_id) == "en";
  switch (choice) {
    case PermissionChoice::once: return en ? "Allow once" : "允许一次";
    case PermissionChoice::always: return en ? "Always allow" : "总是允许";
    case PermissionChoice::deny: return en ? "Deny" : "拒绝";
  }
  return "";
}

std::string BaseChannel::permission_question_text(const ChatQuestion& q, bool numbered) const {
  const bool en = chat_language(q.chat_id) == "en";
  std::string out;
  // A non-empty tool name selects the MCP wording; otherwise the question is about a path, and it
  // also names the folder that "always" would cover.
  if (!q.tool.empty()) {
    out = en ? "Permission needed: may I run the tool " + q.tool + " of the MCP server " + q.server + "?"
             : "需要你的授权：允许运行 MCP 服务器 " + q.server + " 的工具 " + q.tool + " 吗？";
  } else {
    out = en ? "Permission needed: may I access " + q.path + "?\n(\"Always allow\" trusts the folder " + q.directory + ")"
             : "需要你的授权：允许访问 " + q.path + " 吗？\n（“总是允许”会信任文件夹 " + q.directory + "）";
  }
  if (numbered) {
    out += en ? "\nReply with a number: " : "\n回复数字：";
    // The digits must stay in step with the spellings parse_permission_answer accepts for each
    // choice.
    out += "1 " + permission_choice_label(q.chat_id, PermissionChoice::once) + " / 2 " +
           permission_choice_label(q.chat_id, PermissionChoice::always) + " / 3 " +
           permission_choice_label(q.chat_id, PermissionChoice::deny);
  }
  return out;
}

bus::OutboundMessage BaseChannel::_permission_message(const ChatQuestion& question) {
  bus::OutboundMessage msg;
  msg.channel = name_;
  msg.chat_id = question.chat_id;
  msg.content = permission_question_text(question, true);
  return msg;
}

awaitable<void> BaseChannel::ask_permission(ChatQuestion question) {
  OpenQuestion open;
  open.request_id = question.request_id;
  // The sender is fixed when the question is asked, so later messages from others in the chat
  // don't change who may answer. If the chat is no longer remembered, the id stays empty and any
  // allowed sender may answer.
  if (const ChatSeen* seen = last_seen_.peek(question.chat_id)) open.sender_id = seen->sender_id;
  // One question at a time per chat: a newer one replaces what is left of an older one.
  open_questions_[question.chat_id] = open;
  log::info("Permission request {} asked in {} chat {}", question.request_id, name_, question.chat_id);
  co_await bus_.publish_outbound(_permission_message(question));
}

void BaseChannel::permission_settled(const std::string& request_id) {
  // Searches by id because the map is keyed by chat. The id of a question already replaced matches
  // nothing, which leaves the newer one open.
  for (auto it = open_questions_.begin(); it != open_questions_.end(); ++it) {
    if (it->second.request_id == request_id) {
      open_questions_.erase(it);
      return;
    }
  }
}

bool BaseChannel::_question_open(const std::string& request_id) const {
  for (const auto& [chat, open] : open_questions_)
    if (open.request_id == request_id) return true;
  return false;
}

void BaseChannel::_resolve(const std::string& chat_id, const OpenQuestion& open, PermissionChoice choice) {
  Json answer = Json::object();
  // Once gives approved with "once", always gives approved with "permanent", and deny gives not
  // approved, with "once" as its trust type.
  answer["approved"] = choice != PermissionChoice::deny;
  answer["trust_type"] = choice == PermissionChoice::always ? "permanent" : "once";
  log::info("Permission response from {} chat {}: request_id={}, approved={}, trust_type={}", name_, chat_id,
            open.request_id, text::py_bool(choice != PermissionChoice::deny), answer["trust_type"].get<std::string>());
  // The id is copied and the entry erased before the checker is called, so the question is already
  // closed here if the checker calls back into this channel.
  const std::string id = open.request_id;
  open_questions_.erase(chat_id);
  if (checker_) checker_->handle_response(id, answer);
}

bool BaseChannel::_take_permission_answer(const std::string& sender_id, const std::string& chat_id,
                                          std::string_view text) {
  auto it = open_questions_.find(chat_id);
  if (it == open_questions_.end()) return false;
  if (!it->second.sender_id.empty() && it->second.sender_id != sender_id) return false;
  if (it->second.sender_id.empty() && !is_allowed(sender_id)) return false;
  const std::optional<PermissionChoice> choice = parse_permission_answer(text);
  // Text that is no answer leaves the question open, and false lets the caller pass the message on
  // to the agent.
  if (!choice) return false;
  // A copy, because _resolve erases the map entry the iterator points to.
  const OpenQuestion open = it->second;
  _resolve(chat_id, open, *choice);
  return true;
}

bool BaseChannel::_answer_permission(const std::string& request_id, const std::string& sender_id,
                                     const std::string& chat_id, PermissionChoice choice) {
  auto it = chat_id.empty() ? open_questions_.end() : open_questions_.find(chat_id);
  if (chat_id.empty())
    it = std::find_if(open_questions_.begin(), open_questions_.end(),
                      [&](const auto& entry) { return entry.second.request_id == request_id; });
  // The id must match even when the chat was given: a button left over from a replaced question
  // must not answer the newer one.
  if (it == open_questions_.end() || it->second.request_id != request_id) return false;
  if (!it->second.sender_id.empty() && it->second.sender_id != sender_id) return false;
  if (it->second.sender_id.empty() && !is_allowed(sender_id)) return false;
  // The key is copied too, since _resolve erases by it and would otherwise hold a reference into
  // the removed entry.
  const std::string chat = it->first;
  const OpenQuestion open = it->second;
  _resolve(chat, open, choice);
  return true;
}

bool BaseChannel::is_allowed(const std::string& sender_id) const {
  if (allow_from_.empty()) return true;
  auto listed = [&](const std::string& id) {
    return std::find(allow_from_.begin(), allow_from_.end(), id) != allow_from_.end();
  };
  if (listed(sender_id)) return true;
  if (sender_id.find('|') != std::string::npos) {
    // With "bob" listed, "42|bob" passes through its second piece. Empty pieces are skipped, so
    // "42|" cannot match an empty list entry.
    for (const auto& piece : text::split(sender_id, "|"))
      if (!piece.empty() && listed(piece)) return true;
  }
  return false;
}

awaitable<void> BaseChannel::_handle_message(std::string sender_id, std::string chat_id, std::string content,
                                             std::vector<std::string> media, json::Json metadata) {
  if (!is_allowed(sender_id)) {
    log::warning("Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant access.",
                 sender_id, name_);
    co_return;
  }
  ChatSeen seen;
  seen.sender_id = sender_id;
  seen.english = looks_english(content);
  // Recorded before publishing, so a question raised by this message's turn finds its sender and
  // language. Refused senders never get this far and cannot alter either.
  last_seen_.put(chat_id, std::move(seen));
  bus::InboundMessage msg;
  msg.channel = name_;
  msg.sender_id = std::move(sender_id);
  msg.chat_id = std::move(chat_id);
  msg.content = std::move(content);
  msg.media = std::move(media);
  // Metadata that is not an object is replaced by an empty one, so consumers can rely on an
  // object.
  msg.metadata = metadata.is_object() ? std::move(metadata) : json::Json::object();
  co_await bus_.publish_inbound(std::move(msg));
}

awaitable<void> BaseChannel::_handle_message(std::string sender_id, std::string chat_id, std::string content) {
  return _handle_message(std::move(sender_id), std::move(chat_id), std::move(content), {}, json::Json::object());
}

}  // namespace tavrel::channels
