#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrel::cli {

// Printed before the product name in several lines.
inline constexpr const char* LOGO = "✦";
inline constexpr const char* VERSION = TAVREL_VERSION;

// "--version" or "-v" among the options before the first word: it wins over any sub-command.
inline bool asks_for_version(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "version") return true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with("-")) break;
    if (arg == "--version" || arg == "-v" || arg == "-V") return true;
  }
  return false;
}

// `tavrel help` alone: the overview help, as --help gives it.
inline bool asks_for_overview_help(int argc, char** argv) {
  if (argc == 1) return true;
  const std::string_view only = argc == 2 ? argv[1] : "";
  return only == "--help" || only == "-h" || only == "help";
}

inline std::string version_line() { return std::string(LOGO) + " tavrel v" + VERSION; }

// Runs the command line; returns the process exit status.
int run(int argc, char** argv);

// First-start initialisation run by the gateway: configuration file and default workspace templates.
void _ensure_initialized();

// Writes IDENTITY.md, USER.md, memory/MEMORY.md and skills/ where missing; never touches existing files.
void _create_workspace_templates(const std::filesystem::path& workspace);

}  // namespace tavrel::cli
