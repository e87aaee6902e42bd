#include "tavrel/channels/web/skill_requests.hpp"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "tavrel/agent/skills.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/archive.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels::web {
namespace stdfs = std::filesystem;
using json::Json;

namespace {

// A skill is text and a few scripts; the archive is held in memory until it is complete.
constexpr int64_t kMaxArchiveBytes = int64_t{100} << 20;
constexpr uint64_t kMaxUnpackedBytes = uint64_t{256} << 20;
constexpr uint64_t kMaxEntries = 10'000;
constexpr std::chrono::seconds kDownloadTimeout{120};
constexpr std::chrono::seconds kNoticeTimeout{10};
// Work directories of installations in the skills directory; no skill file sits at their top, so
// the skills loader never lists one.
constexpr std::string_view kWorkPrefix = ".tavrel-install-";

Json error_message(std::string message) {
  Json p = Json::object();
  p["type"] = "error";
  p["message"] = std::move(message);
  return p;
}

std::string text_member(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

struct RemoveOnExit {
  stdfs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) stdfs::remove_all(dir, ec);
  }
};

// The only directory entry in `dir` when there is exactly one entry and it is a directory named
// `name`.
bool only_directory_named(const stdfs::path& dir, const std::string& name) {
  size_t count = 0;
  bool match = false;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    ++count;
    match = entry.path().filename() == name && entry.symlink_status().type() == stdfs::file_type::directory;
  }
  return count == 1 && match;
}

// Everything below `root` must be a plain file or directory: a link unpacked into the skill would
// let whoever reads the skill's files read anything the user can, and a device or FIFO has no place
// in a skill. Logs each file on the way.
void check_unpacked(const stdfs::path& root) {
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto type = it->symlink_status().type();
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (type == stdfs::file_type::directory) continue;
    if (type != stdfs::file_type::regular)
      throw std::runtime_error("Archive entry is not a regular file or directory: " + rel);
    log::info("[install_skill] Extracted: {}", rel);
  }
}

// The skill's own directory holds one subdirectory named after the skill: its content goes one
// level up, replacing entries of the same name.
void lift_nested(const stdfs::path& dir, const std::string& name) {
  size_t subdirs = 0;
  bool named = false;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (entry.symlink_status().type() != stdfs::file_type::directory) continue;
    ++subdirs;
    named = entry.path().filename() == name;
  }
  if (subdirs != 1 || !named) return;
  log::info("[install_skill] Found nested structure, moving files up");
  // Renamed first: it may itself hold an entry named after the skill.
  const stdfs::path nested = dir / (std::string(kWorkPrefix) + "nested");
  stdfs::rename(dir / name, nested);
  for (const auto& entry : stdfs::directory_iterator(nested)) {
    const stdfs::path dest = dir / entry.path().filename();
    std::error_code ec;
    if (stdfs::symlink_status(dest, ec).type() != stdfs::file_type::not_found) stdfs::remove_all(dest);
    stdfs::rename(entry.path(), dest);
    log::info("[install_skill] Moved: {}", entry.path().filename().string());
  }
  stdfs::remove_all(nested);
  log::info("[install_skill] Removed nested directory");
}

Json progress_payload(const std::string& name, int percent, int64_t downloaded, int64_t total) {
  Json p = Json::object();
  p["type"] = "skill_install_progress";
  p["skill_name"] = name;
  p["progress"] = percent;
  p["downloaded"] = downloaded;
  p["total"] = total;
  return p;
}

// Tells the skill store about the installation; its answer does not matter.
awaitable<void> notify_store(std::string name) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = config::settings().cloud_api_base + "/api/skills/" + text::percent_encode(name) + "/install";
  req.timeout = kNoticeTimeout;
  req.connect_timeout = kNoticeTimeout;
  std::string failure;
  try {
    const auto response = co_await net::HttpClient::instance().request(std::move(req));
    log::debug("[install_skill] Store notified of {} ({})", name, response.status);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::debug("[install_skill] Store notice for {} failed: {}", name, failure);
}

void list_skills(const stdfs::path& workspace, const std::string& client_id, const ReplyFn& reply) {
  Json skills;
  try {
    skills = list_skill_entries(workspace);
  } catch (const std::exception& e) {
    log::error("Error listing skills: {}", e.what());
    reply(error_message(std::string("Failed to list skills: ") + e.what()));
    return;
  }
  log::info("Sent skills list to {}: {} skills", client_id, skills.size());
  Json p = Json::object();
  p["type"] = "skills_list";
  p["skills"] = std::move(skills);
  reply(p);
}

awaitable<void> install_skill(Json data, stdfs::path workspace, ReplyFn reply, TaskGroup& background) {
  const std::string name = text_member(data, "skill_name");
  const std::string url = text_member(data, "download_url");
  log::info("[install_skill] Received: skill_name={}, download_url={}", name, url);
  if (name.empty() || url.empty()) {
    log::warning("[install_skill] Missing parameters");
    reply(error_message("Missing skill_name or download_url"));
    co_return;
  }
  if (!is_single_directory_name(name)) {
    log::warning("[install_skill] Refused skill name {}", name);
    reply(error_message("技能名称无效: " + name));
    co_return;
  }

  std::string failure;
  try {
    log::info("[install_skill] Installing skill {} from {}", name, url);
    const stdfs::path skills = fs::ensure_dir(workspace / "skills");
    log::info("[install_skill] Skills directory: {}", skills.string());

    // Percentages are worked out on the HTTP thread and only changes come to the loop. The body
    // counts as read in pieces of 8192 bytes: every piece completed since curl's last report is a
    // step of its own, so a body that arrives in one burst still reports its way up to 100.
    struct Progress {
      int last = -1;
      int64_t read = 0;
    };
    auto state = std::make_shared<Progress>();
    const LoopLink link(co_await asio::this_coro::executor);
    net::HttpRequest req;
    req.url = url;
    req.timeout = kDownloadTimeout;
    req.fail_on_http_error = true;
    req.max_body_bytes = kMaxArchiveBytes;
    req.progress = [state, link, reply, name](int64_t downloaded, int64_t total) {
      if (total <= 0 || downloaded <= 0) return;
      constexpr int64_t kPiece = 8192;
      for (;;) {
        const int64_t end = std::min(state->read + kPiece, total);
        if (end <= state->read || end > downloaded) break;
        state->read = end;
        const int percent = static_cast<int>(end * 100 / total);
        if (percent == state->last) continue;
        state->last = percent;
        link.post([reply, name, percent, end, total] { reply(progress_payload(name, percent, end, total)); });
      }
    };
    net::HttpResponse response = co_await net::HttpClient::instance().request(std::move(req));
    if (response.body.empty()) throw std::runtime_error("Download failed - no data");
    log::info("[install_skill] Downloaded {} bytes", response.body.size());

    Json extracting = Json::object();
    extracting["type"] = "skill_install_progress";
    extracting["skill_name"] = name;
    extracting["progress"] = 100;
    extracting["stage"] = "extracting";
    reply(extracting);

    // Unpacking is not stopped halfway: a closed window stops the wait, and the job still finishes
    // or fails as a whole.
    auto body = std::make_shared<const std::string>(std::move(response.body));
    auto job = [body, skills, name] { install_skill_archive(*body, skills, name); };
    co_await worker_pool().run(std::move(job));

    Json installed = Json::object();
    installed["type"] = "skill_installed";
    installed["skill_name"] = name;
    installed["message"] = "技能 " + name + " 安装成功";
    reply(installed);
    log::info("[install_skill] Successfully installed skill {}", name);
    background.spawn(notify_store(name), "skill store notice " + name);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("[install_skill] Error: {}", failure);
    reply(error_message("安装失败: " + failure));
  }
}

void uninstall_skill(const Json& data, const stdfs::path& workspace, const ReplyFn& reply) {
  const std::string name = text_member(data, "skill_name");
  log::info("[uninstall_skill] Received: skill_name={}", name);
  if (name.empty()) {
    log::warning("[uninstall_skill] Missing skill_name");
    reply(error_message("Missing skill_name"));
    return;
  }
  if (!is_single_directory_name(name)) {
    log::warning("[uninstall_skill] Refused skill name {}", name);
    reply(error_message("技能名称无效: " + name));
    return;
  }
  try {
    const stdfs::path skills = workspace / "skills";
    const stdfs::path dir = skills / name;
    log::info("[uninstall_skill] Skill directory: {}", dir.string());
    std::error_code ec;
    // A skills directory that is (a link to) the built-in one has nothing to uninstall.
    const agent::SkillsLoader loader(workspace);
    const bool builtin = stdfs::equivalent(skills, loader.builtin_skills(), ec) && !ec;
    if (builtin || stdfs::symlink_status(dir, ec).type() == stdfs::file_type::not_found) {
      log::warning("[uninstall_skill] Skill directory does not exist: {}", dir.string());
      reply(error_message("技能目录不存在: " + name));
      return;
    }
    log::info("[uninstall_skill] Deleting directory: {}", dir.string());
    // A link is removed itself, never what it points at.
    stdfs::remove_all(dir);
    Json p = Json::object();
    p["type"] = "skill_uninstalled";
    p["skill_name"] = name;
    p["message"] = "技能 " + name + " 卸载成功";
    reply(p);
    log::info("[uninstall_skill] Successfully uninstalled skill {}", name);
  } catch (const std::exception& e) {
    log::error("[uninstall_skill] Error: {}", e.what());
    reply(error_message(std::string("卸载失败: ") + e.what()));
  }
}

}  // namespace

bool is_skill_request(std::string_view type) {
  return type == "list_skills" || type == "install_skill" || type == "uninstall_skill";
}

bool is_single_directory_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Json list_skill_entries(const stdfs::path& workspace) {
  const agent::SkillsLoader loader(workspace);
  Json entries = Json::array();
  for (const agent::SkillInfo& skill : loader.list_skills(false)) {
    const auto meta = loader.get_skill_metadata(skill.name);
    std::string description;
    if (meta) {
      auto it = meta->find("description");
      if (it != meta->end()) description = it->second;
    }
    const Json settings = loader.get_skill_settings(skill.name);
    auto member = [&settings](const char* key) -> std::string {
      auto it = settings.find(key);
      return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string source = "builtin";
    if (skill.source != "builtin") {
      source = member("source");
      if (source.empty()) source = "custom";
    }
    Json entry = Json::object();
    entry["name"] = skill.name;
    entry["description"] = description;
    entry["icon"] = member("emoji");
    entry["source"] = source;
    entry["path"] = skill.path;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void install_skill_archive(const std::string& body, const stdfs::path& skills_dir, const std::string& name) {
  if (!is_single_directory_name(name)) throw std::runtime_error("invalid skill name: " + name);
  // ZIP only: a local file header, or the end record of an empty archive.
  if (body.size() < 4 || !(body.starts_with("PK\x03\x04") || body.starts_with("PK\x05\x06")))
    throw std::runtime_error("File is not a zip file");

  std::string work_name = (skills_dir / (std::string(kWorkPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(work_name.data()))
    throw std::system_error(errno, std::generic_category(), "Cannot create a work directory in " + skills_dir.string());
  const RemoveOnExit cleanup{stdfs::path(work_name)};
  const stdfs::path work = cleanup.dir;
  const stdfs::path archive = work / "skill.zip";
  fs::write_file_atomic(archive, body, fs::Access::keep, false);

  const stdfs::path unpacked = work / "unpacked";
  ExtractLimits limits;
  limits.max_total_bytes = kMaxUnpackedBytes;
  limits.max_entries = kMaxEntries;
  extract_archive(archive, unpacked, limits);
  check_unpacked(unpacked);

  // An archive made of the skill's own top-level directory gives that directory's content;
  // anything else is the content itself. Either way it lands in the skill's directory only.
  stdfs::path root = only_directory_named(unpacked, name) ? unpacked / name : unpacked;
  log::info("[install_skill] Target directory: {}", (skills_dir / name).string());
  lift_nested(root, name);

  const stdfs::path target = skills_dir / name;
  const stdfs::path previous = work / "previous";
  std::error_code ec;
  const bool had_previous = stdfs::symlink_status(target, ec).type() != stdfs::file_type::not_found;
  if (had_previous) stdfs::rename(target, previous);
  try {
    stdfs::rename(root, target);
  } catch (...) {
    if (had_previous) stdfs::rename(previous, target, ec);
    throw;
  }
}

awaitable<void> handle_skill_request(std::string type, Json data, std::string client_id, stdfs::path workspace,
                                     ReplyFn reply, TaskGroup& background) {
  if (type == "list_skills") {
    list_skills(workspace, client_id, reply);
  } else if (type == "install_skill") {
    co_await install_skill(std::move(data), std::move(workspace), std::move(reply), background);
  } else if (type == "uninstall_skill") {
    uninstall_skill(data, workspace, reply);
  }
}

}  // namespace tavrel::channels::web
