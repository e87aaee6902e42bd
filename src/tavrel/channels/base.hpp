#pragma once

// What every way of reaching the assistant has in common: a name, a sender allow-list, and the one
// entry through which received messages reach the bus. A bot channel also puts the permission
// questions of its turns in the chat they came from and takes the answer out of the chat's next
// messages (a numbered reply, or a button where the platform has them).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/lru_cache.hpp"

namespace tavrel::channels {

// The three answers a chat can give, in the order they are numbered.
enum class PermissionChoice { once = 1, always = 2, deny = 3 };

// "1", "2", "3" (also full-width, or followed by a full stop) and the words of the answers in Chinese
// and English; nothing for any other text.
std::optional<PermissionChoice> parse_permission_answer(std::string_view text);

class BaseChannel : public agent::permissions::ChatAsker {
 public:
  BaseChannel(std::string name, std::vector<std::string> allow_from, bus::MessageBus& bus);
  ~BaseChannel() override;
  BaseChannel(const BaseChannel&) = delete;
  BaseChannel& operator=(const BaseChannel&) = delete;

  // Connects and listens (long-running or returning once listening).
  virtual awaitable<void> start() = 0;
  virtual awaitable<void> stop() = 0;
  // Delivers one outbound message on the platform.
  virtual awaitable<void> send(const bus::OutboundMessage& msg) = 0;

  // Empty list: everyone. Otherwise the sender id, or any non-empty piece of a "a|b" compound id, must
  // be listed exactly.
  bool is_allowed(const std::string& sender_id) const;

  const std::string& name() const { return name_; }
  bool is_running() const { return running_; }

  // Questions of this channel's turns are asked in their chats; answers go back to `checker`.
  void attach_questions(agent::permissions::PermissionChecker& checker);

  // Sends the question to its chat (through the bus, behind the replies before it) and waits for
  // the answer of the sender whose message started the turn.
  awaitable<void> ask_permission(agent::permissions::ChatQuestion question) override;
  void permission_settled(const std::string& request_id) override;

  // The chat's language, as its last message suggests: "en" or "zh".
  std::string chat_language(const std::string& chat_id) const;
  // The question as the chat reads it; `numbered` adds the line of numbered answers.
  std::string permission_question_text(const agent::permissions::ChatQuestion& question, bool numbered) const;
  // The label of an answer in the chat's language ("允许一次", "Allow once", ...).
  std::string permission_choice_label(const std::string& chat_id, PermissionChoice choice) const;

 protected:
  // A message that answers the open question of its chat: resolved, and true (the message is not
  // for the agent). Call before `_handle_message` with the text as the sender wrote it.
  bool _take_permission_answer(const std::string& sender_id, const std::string& chat_id, std::string_view text);
  // A button's answer to question `request_id`: true when it was open, in that chat (any chat when
  // empty), for that sender.
  bool _answer_permission(const std::string& request_id, const std::string& sender_id, const std::string& chat_id,
                          PermissionChoice choice);
  // Whether question `request_id` still waits for its answer in this channel.
  bool _question_open(const std::string& request_id) const;
  // The message that carries a question to its chat: text with numbered answers, unless the channel
  // shows buttons (the question then travels as metadata type "permission_request" with
  // `event_data` holding request_id, text and the labels).
  virtual bus::OutboundMessage _permission_message(const agent::permissions::ChatQuestion& question);

  // Puts a received message on the bus after the allow-list check. Call on the event loop only.
  awaitable<void> _handle_message(std::string sender_id, std::string chat_id, std::string content,
                                  std::vector<std::string> media, json::Json metadata);
  awaitable<void> _handle_message(std::string sender_id, std::string chat_id, std::string content);

  std::string name_;
  std::vector<std::string> allow_from_;
  bus::MessageBus& bus_;
  bool running_ = false;

 private:
  struct OpenQuestion {
    std::string request_id;
    std::string sender_id;  // who may answer; empty: any allowed sender of the chat
  };
  struct ChatSeen {
    std::string sender_id;
    bool english = false;
  };
  void _resolve(const std::string& chat_id, const OpenQuestion& open, PermissionChoice choice);

  agent::permissions::PermissionChecker* checker_ = nullptr;
  // Per chat: the open question, and who wrote last (the sender of the running turn).
  std::map<std::string, OpenQuestion> open_questions_;
  LruCache<std::string, ChatSeen> last_seen_{1000};
};

}  // namespace tavrel::channels
