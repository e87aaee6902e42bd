#pragma once

// What the agent loop tells its tools about the turn it is running. Each piece is optional: a tool
// takes part by deriving from the small interface it needs, and the loop looks for it by name.

#include <optional>
#include <string>

namespace tavrel::agent::tools {

// Tools that act on a conversation of their own choosing but default to the one whose turn runs
// ("message", "spawn", "cron"). The loop sets it at the start of every turn and for announcements.
class ConversationAware {
 public:
  virtual ~ConversationAware() = default;
  virtual void set_context(const std::string& channel, const std::string& chat_id) = 0;
};

// Tools that look at the conversation whose turn runs ("recall"): told its session key before
// every turn; absent until the first one.
class SessionKeyAware {
 public:
  virtual ~SessionKeyAware() = default;
  virtual void set_session_key(std::optional<std::string> key) = 0;
};

// The login token of the message being processed, one slot for the whole process: the tools that
// call the maker's services on the user's behalf read it. The agent loop replaces it with every
// message it starts (absent allowed), so a tool still running for an older message may see a newer
// token. Loop thread only.
void set_current_message_token(std::optional<std::string> token);
std::optional<std::string> get_current_message_token();

}  // namespace tavrel::agent::tools
