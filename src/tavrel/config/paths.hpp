#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::config {

// ~/.tavrel, created when missing.
std::filesystem::path get_data_path();
// The given workspace with "~" expanded, or ~/.tavrel/workspace; created when missing.
std::filesystem::path get_workspace_path(std::optional<std::string_view> workspace = std::nullopt);
// ~/.tavrel/sessions, created when missing.
std::filesystem::path get_sessions_path();
// <workspace>/memory and <workspace>/skills, created when missing.
std::filesystem::path get_memory_path(std::optional<std::filesystem::path> workspace = std::nullopt);
std::filesystem::path get_skills_path(std::optional<std::filesystem::path> workspace = std::nullopt);

// Characters that are unsafe in file names become "_"; surrounding white space is removed.
std::string safe_filename(std::string_view name);

// The directory that holds the resources shipped with the program (built-in skills, speech models):
// the directory of the executable, or the project root when the executable runs from a build
// directory of the source tree.
std::filesystem::path resource_base();
// `relative` joined to resource_base() and made absolute.
std::filesystem::path get_resource_path(std::string_view relative);

}  // namespace tavrel::config
