#pragma once

#include <filesystem>

namespace tavrel::cli {

// Printed before the product name in several lines.
inline constexpr const char* LOGO = "✦";
inline constexpr const char* VERSION = TAVREL_VERSION;

// Runs the command line; returns the process exit status.
int run(int argc, char** argv);

// First-start initialisation run by the gateway: configuration file and default workspace templates.
void _ensure_initialized();

// Writes IDENTITY.md, USER.md, memory/MEMORY.md and skills/ where missing; never touches existing files.
void _create_workspace_templates(const std::filesystem::path& workspace);

}  // namespace tavrel::cli
