#include "tavrel/agent/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::agent {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A skill's name is its directory name, so anything that would walk elsewhere names no skill.
bool is_skill_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos
#ifdef _WIN32
         && name.find('\\') == std::string_view::npos
#endif
      ;
}

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One stray byte must not take every model request down with it, so undecodable bytes read as U+FFFD.
// (A FIFO or device named SKILL.md is refused by read_file rather than waited on.)
std::optional<std::string> read_skill_text(const stdfs::path& file) {
  auto raw = fs::read_file(file);
  if (!raw) return std::nullopt;
  if (!text::is_valid_utf8(*raw)) *raw = text::sanitize_utf8(*raw);
  return normalize_newlines(*raw);
}

constexpr std::string_view kOpening = "---\n";

std::optional<SkillMetadata> parse_frontmatter(std::string_view content) {
  if (!content.starts_with(kOpening)) return std::nullopt;
  SkillMetadata meta;
  size_t pos = kOpening.size();
  while (pos < content.size()) {
    const size_t end = content.find('\n', pos);
    const std::string_view line = content.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (line.starts_with("---")) return meta;
    if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      meta[text::strip(line.substr(0, colon))] = text::strip(text::strip(line.substr(colon + 1)), "\"'");
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;  // never closed: not front matter
}

json::Json settings_of(const std::optional<SkillMetadata>& meta) {
  if (meta) {
    if (auto it = meta->find("metadata"); it != meta->end()) {
      if (auto parsed = json::try_parse(it->second); parsed && parsed->is_object()) {
        if (auto t = parsed->find("tavrel"); t != parsed->end() && t->is_object()) return *t;
      }
    }
  }
  return json::Json::object();
}

// settings[group][key] as a list of names; anything of another shape counts as no list.
std::vector<std::string> names_at(const json::Json& settings, const char* group, const char* key) {
  std::vector<std::string> names;
  auto g = settings.find(group);
  if (g == settings.end() || !g->is_object()) return names;
  auto list = g->find(key);
  if (list == g->end() || !list->is_array()) return names;
  for (const auto& item : *list) {
    if (item.is_string()) names.push_back(item.get<std::string>());
  }
  return names;
}

bool env_set(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value && *value;
}

std::string escape_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Identifies one version of a file: a rewrite changes its times (and usually its size or inode).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct FoundSkill {
  std::string name;
  std::string file;
  FileStamp stamp;
};

// Subdirectories of `dir` holding a SKILL.md file, by name. (Plain readdir and stat: this runs for
// every model request.)
std::vector<FoundSkill> skill_dirs(const stdfs::path& dir) {
  std::vector<FoundSkill> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return found;
    throw std::system_error(errno, std::generic_category(), "cannot list " + dir.string());
  }
  std::string file = dir.string() + "/";
  const size_t base = file.size();
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || entry->d_type == DT_REG) continue;
    file.resize(base);
    file.append(name).append("/").append(kSkillFile);
    struct stat st {};
    // Also settles entries of unknown type and links: only a directory holding the file gets here.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({std::string(name), file, FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

// Changed long enough ago that any later change gets another change time.
bool settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec - stamp.ctime.tv_sec > 1 ||
         (now.tv_sec - stamp.ctime.tv_sec == 1 && now.tv_nsec >= stamp.ctime.tv_nsec);
}

// What one version of a SKILL.md says.
struct ParsedSkill {
  std::optional<SkillMetadata> meta;
  json::Json settings;
  std::vector<std::string> visibility_states, bins, env, states;
  bool always = false;

  explicit ParsedSkill(std::string_view content)
      : meta(parse_frontmatter(content)),
        settings(settings_of(meta)),
        visibility_states(names_at(settings, "visibility", "state")),
        bins(names_at(settings, "requires", "bins")),
        env(names_at(settings, "requires", "env")),
        states(names_at(settings, "requires", "state")) {
    if (meta) {
      auto flag = meta->find("always");
      always = flag != meta->end() && !flag->second.empty();
    }
    const auto setting = settings.find("always");
    always = always || (setting != settings.end() && setting->is_boolean() && setting->get<bool>());
  }
};

stdfs::path without_trailing_separator(stdfs::path p) {
  return p.has_relative_path() && p.filename().empty() ? p.parent_path() : p;
}

}  // namespace

struct SkillsLoader::Skill {
  SkillInfo info;
  std::shared_ptr<const ParsedSkill> parsed;
  std::vector<std::string> missing;  // "CLI: x", "ENV: Y", "STATE: z"

  std::string description() const {
    if (parsed->meta) {
      auto it = parsed->meta->find("description");
      if (it != parsed->meta->end() && !it->second.empty()) return it->second;
    }
    return info.name;
  }
};

// Every model request lists the skills; reading and parsing a file again only when it changed keeps
// that to one stat per skill, while an edit still counts on the next call. File times are coarse (a
// few milliseconds), so a same-size rewrite right after the version that was read could keep its
// stamp: a file changed less than a second before it was read is therefore not kept and is read
// again next time (the "racily clean" rule of version-control indexes). The change time is set by
// the kernel alone, so restored timestamps cannot fool it.
struct SkillsLoader::Cache {
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const ParsedSkill> parsed;
  };
  std::unordered_map<std::string, Entry> entries;
};

SkillsLoader::SkillsLoader(stdfs::path workspace)
    : SkillsLoader(std::move(workspace), config::get_resource_path("skills")) {}

SkillsLoader::SkillsLoader(stdfs::path workspace, stdfs::path builtin_skills_dir)
    : workspace_skills_(without_trailing_separator(fs::absolute(workspace)) / "skills"),
      builtin_skills_(without_trailing_separator(fs::absolute(builtin_skills_dir))),
      cache_(std::make_shared<Cache>()) {}

bool SkillsLoader::is_state_available(std::string_view state) {
  if (state == "feishu_bound") {
    const char* bound = std::getenv("TAVREL_FEISHU_BOUND");
    return bound && std::string_view(bound) == "1";
  }
  if (state == "feishu_cli") {
    try {
      return lark_cli::find_cli_binary().has_value();
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

std::string SkillsLoader::strip_frontmatter(std::string_view content) {
  if (!content.starts_with(kOpening)) return std::string(content);
  size_t pos = kOpening.size();
  for (;;) {
    const size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) return std::string(content);
    if (content.substr(pos, end - pos) == "---") return text::strip(content.substr(end + 1));
    pos = end + 1;
  }
}

std::vector<SkillsLoader::Skill> SkillsLoader::scan_() const {
  std::vector<Skill> skills;
  const auto workspace_found = skill_dirs(workspace_skills_);
  std::set<std::string> hidden;
  for (const auto& f : workspace_found) hidden.insert(f.name);
  // Many skills ask for the same programs and states; each is looked up once per scan.
  std::unordered_map<std::string, bool> found_bins, available_states;
  auto has_bin = [&](const std::string& bin) {
    auto [it, fresh] = found_bins.try_emplace(bin, false);
    if (fresh) it->second = find_executable(bin).has_value();
    return it->second;
  };
  auto has_state = [&](const std::string& state) {
    auto [it, fresh] = available_states.try_emplace(state, false);
    if (fresh) it->second = is_state_available(state);
    return it->second;
  };
  std::unordered_map<std::string, Cache::Entry> seen;  // what the cache keeps: the files present now
  auto add = [&](const FoundSkill& found, const char* source) {
    std::string path = found.file;
    std::shared_ptr<const ParsedSkill> parsed;
    if (auto hit = cache_->entries.find(path); hit != cache_->entries.end() && hit->second.stamp == found.stamp) {
      parsed = hit->second.parsed;
    } else {
      const auto content = read_skill_text(found.file);
      if (!content) return;  // removed since the listing
      parsed = std::make_shared<const ParsedSkill>(*content);
    }
    if (settled(found.stamp)) seen[path] = Cache::Entry{found.stamp, parsed};
    for (const auto& state : parsed->visibility_states) {
      if (!has_state(state)) return;
    }
    Skill skill{SkillInfo{found.name, std::move(path), source}, parsed, {}};
    for (const auto& bin : parsed->bins) {
      if (!has_bin(bin)) skill.missing.push_back("CLI: " + bin);
    }
    for (const auto& var : parsed->env) {
      if (!env_set(var)) skill.missing.push_back("ENV: " + var);
    }
    for (const auto& state : parsed->states) {
      if (!has_state(state)) skill.missing.push_back("STATE: " + state);
    }
    skills.push_back(std::move(skill));
  };
  for (const auto& found : workspace_found) add(found, "workspace");
  for (const auto& found : skill_dirs(builtin_skills_)) {
    if (!hidden.count(found.name)) add(found, "builtin");
  }
  cache_->entries = std::move(seen);
  return skills;
}

std::vector<SkillInfo> SkillsLoader::list_skills(bool filter_unavailable) const {
  std::vector<SkillInfo> out;
  for (auto& skill : scan_()) {
    if (filter_unavailable && !skill.missing.empty()) continue;
    out.push_back(std::move(skill.info));
  }
  return out;
}

std::optional<stdfs::path> SkillsLoader::skill_file_(std::string_view name) const {
  if (!is_skill_name(name)) return std::nullopt;
  for (const auto* dir : {&workspace_skills_, &builtin_skills_}) {
    stdfs::path file = *dir / std::string(name) / kSkillFile;
    if (is_file(file)) return file;
  }
  return std::nullopt;
}

std::optional<std::string> SkillsLoader::load_skill(std::string_view name) const {
  const auto file = skill_file_(name);
  return file ? read_skill_text(*file) : std::nullopt;
}

std::optional<SkillMetadata> SkillsLoader::get_skill_metadata(std::string_view name) const {
  const auto content = load_skill(name);
  return content ? parse_frontmatter(*content) : std::nullopt;
}

json::Json SkillsLoader::get_skill_settings(std::string_view name) const {
  return settings_of(get_skill_metadata(name));
}

std::string SkillsLoader::load_skills_for_context(const std::vector<std::string>& names) const {
  std::vector<std::string> parts;
  for (const auto& name : names) {
    const auto content = load_skill(name);
    if (!content || content->empty()) continue;
    parts.push_back("### Skill: " + name + "\n\n" + strip_frontmatter(*content));
  }
  return text::join(parts, "\n\n---\n\n");
}

std::string SkillsLoader::build_skills_summary() const {
  const auto skills = scan_();
  if (skills.empty()) return "";
  std::string out = "<skills>";
  for (const auto& skill : skills) {
    const bool available = skill.missing.empty();
    out += available ? "\n  <skill available=\"true\">" : "\n  <skill available=\"false\">";
    out += "\n    <name>" + escape_xml(skill.info.name) + "</name>";
    out += "\n    <description>" + escape_xml(skill.description()) + "</description>";
    out += "\n    <location>" + skill.info.path + "</location>";
    if (!available) out += "\n    <requires>" + escape_xml(text::join(skill.missing, ", ")) + "</requires>";
    out += "\n  </skill>";
  }
  out += "\n</skills>";
  return out;
}

std::vector<std::string> SkillsLoader::get_always_skills() const {
  std::vector<std::string> names;
  for (const auto& skill : scan_()) {
    if (skill.parsed->always && skill.missing.empty()) names.push_back(skill.info.name);
  }
  return names;
}

}  // namespace tavrel::agent
