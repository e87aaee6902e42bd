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

// The prompt shown before each line: bold blue "You:" with Readline's invisible-text markers.
std::string prompt_text(bool line_editing);

}  // namespace tavrel::cli
