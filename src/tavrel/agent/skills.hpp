#pragma once

// Skills: directories holding a SKILL.md that teaches the agent a procedure or a program. They come
// from the workspace (skills/<name>/SKILL.md) and from the set shipped beside the program; a workspace
// skill hides a built-in one of the same name. The system prompt lists every visible skill and the
// model reads a skill's file when it needs it; only always-on skills go into the prompt in full.
//
// SKILL.md may open with a front-matter block of "key: value" lines between "---" lines. The keys used
// here are `description`, `always` and `metadata`, a one-line JSON text whose member "tavrel" holds the
// skill's settings: requires {bins, env, state}, visibility {state}, always, source, emoji.
//
// Every call lists the directories again and notices changed files (by their size, inode and
// times), so a skill the model or the desktop application adds, edits or removes counts on the next
// call. Files that cannot be read throw. Copies of a loader share what it has read; use them on one
// thread (the event loop).

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::agent {

struct SkillInfo {
  std::string name;    // the directory name
  std::string path;    // full path of its SKILL.md
  std::string source;  // "workspace" or "builtin"

  bool operator==(const SkillInfo&) const = default;
};

// Front-matter keys to their values (plain strings).
using SkillMetadata = std::map<std::string, std::string>;

class SkillsLoader {
 public:
  // Built-in skills come from the program's own "skills" resource directory.
  explicit SkillsLoader(std::filesystem::path workspace);
  SkillsLoader(std::filesystem::path workspace, std::filesystem::path builtin_skills_dir);

  // Workspace skills, then built-in skills no workspace skill hides, each group sorted by name.
  // Skills whose visibility states are not all available are left out always; with
  // `filter_unavailable`, so are skills whose requirements are not all met.
  std::vector<SkillInfo> list_skills(bool filter_unavailable = true) const;

  // The text of the skill's SKILL.md (line ends read as LF), workspace first; nothing when no skill
  // has that name. A name that is not a single directory name names no skill.
  std::optional<std::string> load_skill(std::string_view name) const;

  // The skill's front matter; nothing when the skill does not exist or its file has no complete
  // front-matter block.
  std::optional<SkillMetadata> get_skill_metadata(std::string_view name) const;

  // The object under "tavrel" in the skill's `metadata`; an empty object when there is none or it
  // cannot be read (also for a skill that does not exist).
  json::Json get_skill_settings(std::string_view name) const;

  // "### Skill: {name}", a blank line and the file without its front matter, for each name with a
  // non-empty file, joined by "\n\n---\n\n"; "" when there is none.
  std::string load_skills_for_context(const std::vector<std::string>& names) const;

  // The <skills> block of the system prompt; "" when no skill is visible.
  std::string build_skills_summary() const;

  // Always-on skills that are visible and have all their requirements, in list order.
  std::vector<std::string> get_always_skills() const;

  // "feishu_bound": $TAVREL_FEISHU_BOUND is "1"; "feishu_cli": the lark-cli lookup finds the program;
  // any other state never.
  static bool is_state_available(std::string_view state);

  // Text with its leading front-matter block removed and the rest trimmed, or unchanged when it has
  // no closed block.
  static std::string strip_frontmatter(std::string_view content);

  const std::filesystem::path& workspace_skills() const { return workspace_skills_; }
  const std::filesystem::path& builtin_skills() const { return builtin_skills_; }

 private:
  struct Skill;
  struct Cache;
  // Every visible skill, each file read and parsed only when it changed.
  std::vector<Skill> scan_() const;
  std::optional<std::filesystem::path> skill_file_(std::string_view name) const;

  std::filesystem::path workspace_skills_;
  std::filesystem::path builtin_skills_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace tavrel::agent
