#pragma once

// The desktop application's skill requests: list the skills, install one from an archive address,
// uninstall one from the workspace.
//
// An installation downloads the archive into memory (bounded), unpacks it in a work directory
// inside the workspace's skills directory and moves the result into place with renames, so an
// archive only ever lands in the directory of the skill it installs: it can neither write beside
// it nor replace another skill, and a failure leaves the previous version as it was. Links, device
// files and other special entries are refused, and so is an archive that unpacks past its bounds.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel {
class TaskGroup;
}

namespace tavrel::channels::web {

// Writes one payload to the window that asked; never waits for it.
using ReplyFn = std::function<void(const json::Json&)>;

bool is_skill_request(std::string_view type);

// A name that is exactly one directory name: not empty, not "." or "..", no "/", "\" or NUL.
bool is_single_directory_name(std::string_view name);

// "list_skills", "install_skill", "uninstall_skill". Replies go through `reply`; the store notice
// after an installation runs as a child of `background`.
awaitable<void> handle_skill_request(std::string type, json::Json data, std::string client_id,
                                     std::filesystem::path workspace, ReplyFn reply, TaskGroup& background);

// The entries of "skills_list" for that workspace.
json::Json list_skill_entries(const std::filesystem::path& workspace);

// Unpacks a downloaded ZIP archive as the skill `name` below `skills_dir` (blocking). Throws on any
// refusal; nothing outside `skills_dir`/`name` is changed in any case.
void install_skill_archive(const std::string& body, const std::filesystem::path& skills_dir,
                           const std::string& name);

}  // namespace tavrel::channels::web
