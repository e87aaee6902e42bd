#pragma once

// Assembles what the model sees on every call: the system prompt (identity text, the workspace's
// own identity files, memory, skills) followed by the conversation and the new user message.
// Everything is read afresh on every call, so edits made by the model count on its next call.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/agent/memory.hpp"
#include "tavrel/agent/skills.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::agent {

using json::Json;

struct OtherChannel {
  std::string channel;
  std::string chat_id;
  std::string display_name;
};

class ContextBuilder {
 public:
  static constexpr const char* BOOTSTRAP_FILES[] = {"IDENTITY.md", "USER.md", "TOOLS.md"};

  explicit ContextBuilder(std::filesystem::path workspace);
  ContextBuilder(std::filesystem::path workspace, std::filesystem::path builtin_skills_dir);

  // `skill_names` is accepted for callers' convenience and has no effect.
  std::string build_system_prompt(const std::vector<std::string>& skill_names = {},
                                  const std::optional<std::string>& channel = std::nullopt,
                                  const std::optional<std::string>& chat_id = std::nullopt,
                                  const session::Session* session = nullptr) const;

  struct BuildArgs {
    Json history = Json::array();  // the session's history view
    std::string current_message;
    std::vector<std::string> skill_names;
    std::optional<std::vector<std::string>> media;
    std::optional<std::string> channel;
    std::optional<std::string> chat_id;
    const session::Session* session = nullptr;
    bool include_current_message = true;
  };
  Json build_messages(const BuildArgs& args) const;

  // A request's messages in two steps, so that the large part runs away from the event loop: the
  // prompt and a frozen history are taken on the loop (`prepare`), the list is made from them
  // anywhere (`assemble`). The result equals build_messages() for the session's get_history().
  struct Prepared {
    std::string system_prompt;  // with the current-session lines
    session::HistorySnapshot history;
    std::optional<std::string> current_message;  // appended as the last user message when set
    std::optional<std::vector<std::string>> media;
  };
  // `args.history` is not read: the history comes from `session`.
  Prepared prepare(const BuildArgs& args, const session::Session& session) const;
  static Json assemble(Prepared prepared);

  static Json& add_assistant_message(Json& messages, const std::optional<std::string>& content,
                                     const std::optional<Json>& tool_calls = std::nullopt,
                                     const std::optional<std::string>& reasoning_content = std::nullopt);
  static Json& add_tool_result(Json& messages, const std::string& tool_call_id, const std::string& tool_name,
                               const std::string& result);

  // The system message's text: build_system_prompt() and the current-session lines.
  std::string session_prompt(const BuildArgs& args) const;

  // The fixed identity text for this workspace.
  std::string _get_identity() const;
  // The chat the model may also write to from the current channel, if any.
  static std::optional<OtherChannel> _get_other_channel_info(const std::string& channel);

  MemoryStore& memory() { return memory_; }
  SkillsLoader& skills() { return skills_; }

 private:
  std::filesystem::path workspace_;
  MemoryStore memory_;
  SkillsLoader skills_;
};

// "Linux x86_64, Python 3.11.2": the system, the machine and the embedded interpreter's version.
std::string runtime_description();

}  // namespace tavrel::agent
