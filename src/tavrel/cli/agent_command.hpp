#pragma once

#include <optional>
#include <string>

namespace tavrel::cli {

struct AgentCommandOptions {
  std::optional<std::string> message;  // one turn, then end
  std::string session = "cli:default";
  bool markdown = true;
  bool logs = false;
};

// `tavrel agent`: chat with the agent in the terminal, once or interactively. Returns the exit status.
int run_agent_command(const AgentCommandOptions& options);

// True for the words that end the interactive loop (compared trimmed and in lower case).
bool is_exit_command(const std::string& line);

enum class PermissionAnswer { refuse, once, always };
// A strict-mode question's answer on the terminal, in any case: "y" / "yes" approves this once,
// "always" / "a" trusts the directory for good; anything else, the empty default included, refuses.
PermissionAnswer parse_permission_answer(const std::string& answer);
// The question: the path, what "always" would trust, and the "[y / always / N]" choice.
std::string permission_question_text(const std::string& path, const std::string& directory);

// The prompt shown before each line: bold blue "You:" with Readline's invisible-text markers.
std::string prompt_text(bool line_editing);

}  // namespace tavrel::cli
