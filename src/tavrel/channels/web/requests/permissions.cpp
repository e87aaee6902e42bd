// The permission requests of a desktop window: the permission mode and the trusted directories.

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

namespace {

Json trusted_list_payload(const Json& directories) {
  Json p = Json::object();
  p["type"] = "trusted_paths_list";
  p["directories"] = directories;
  return p;
}

Json read_trusted_file_or_empty() {
  Json data;
  if (fs::entry_exists(agent::permissions::trusted_paths_file())) data = agent::permissions::read_trusted_paths();
  if (!data.is_object()) data = Json::object();
  if (!data.contains("trusted_directories") || !data["trusted_directories"].is_array())
    data["trusted_directories"] = Json::array();
  return data;
}

bool graphical_desktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

awaitable<void> WebChannel::_on_permission_mode(Connection& c, const std::string& type, const Json& data) {
  Json reply = Json::object();
  if (type == "get_permission_mode") {
    try {
      const auto cfg = config::load_config();
      reply["type"] = "permission_mode";
      reply["mode"] = cfg.tools.restrict_to_workspace ? std::string("restrict") : cfg.tools.permission_mode;
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting permission mode: {}", e.what());
      co_return;
    }
  } else {
    try {
      std::string mode = text_member(data, "mode", "open");
      if (mode != "open" && mode != "strict" && mode != "restrict") mode = "open";
      auto cfg = config::load_config();
      if (mode == "restrict") {
        cfg.tools.restrict_to_workspace = true;
        cfg.tools.permission_mode = "open";
      } else {
        cfg.tools.restrict_to_workspace = false;
        cfg.tools.permission_mode = mode;
      }
      config::save_config(cfg);
      // The running agent follows at once: a user who just chose strict is protected from the
      // next tool call on, not from the next start.
      if (permission_checker_) {
        permission_checker_->set_permission_mode(cfg.tools.permission_mode);
        permission_checker_->set_restrict_to_workspace(cfg.tools.restrict_to_workspace);
      }
      reply["type"] = "permission_mode_saved";
      reply["mode"] = mode;
      log::info("Permission mode set to: {} (restrict_to_workspace={})", mode,
                text::py_bool(cfg.tools.restrict_to_workspace));
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error saving permission mode: {}", e.what());
      co_return;
    }
  }
  _reply(c, reply);
}

void WebChannel::_trusted_paths_changed() {
  if (permission_checker_) permission_checker_->invalidate_trusted_cache();
}

awaitable<void> WebChannel::_on_trusted_paths(Connection& c, const std::string& type, const Json& data) {
  using agent::tools::is_within;
  using agent::tools::resolve_path;

  // Adds a directory; the reply, or null when nothing is to be sent.
  auto add = [this](const std::string& raw) -> Json {
    Json file = read_trusted_file_or_empty();
    fs::ensure_dir(fs::home_dir() / ".tavrel");
    const stdfs::path directory = resolve_path(raw);
    Json& entries = file["trusted_directories"];
    for (const Json& entry : entries) {
      const std::string existing = entry.is_object() ? entry.value("path", "") : "";
      if (!existing.empty() && is_within(directory, existing)) {
        Json reply = trusted_list_payload(entries);
        reply["message"] = fmt::format("该目录已在受信目录 {} 的范围内，无需单独添加", existing);
        return reply;
      }
    }
    Json kept = Json::array();
    for (const Json& entry : entries) {
      const std::string existing = entry.is_object() ? entry.value("path", "") : "";
      if (!existing.empty() && is_within(existing, directory)) continue;
      kept.push_back(entry);
    }
    Json added = Json::object();
    added["path"] = directory.string();
    added["added_at"] = time::now_iso();
    added["source"] = "manual";
    kept.push_back(std::move(added));
    file["trusted_directories"] = kept;
    agent::permissions::write_trusted_paths(file);
    _trusted_paths_changed();
    return trusted_list_payload(kept);
  };

  if (type == "get_trusted_paths") {
    Json list = Json::array();
    try {
      list = read_trusted_file_or_empty()["trusted_directories"];
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting trusted paths: {}", e.what());
      list = Json::array();
    }
    _reply(c, trusted_list_payload(list));
  } else if (type == "add_trusted_path") {
    const std::string path = text::strip(text_member(data, "path"));
    if (path.empty()) co_return;
    Json reply;
    try {
      reply = add(path);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error adding trusted path: {}", e.what());
      co_return;
    }
    _reply(c, reply);
  } else if (type == "remove_trusted_path") {
    const std::string path = text::strip(text_member(data, "path"));
    if (path.empty() || !fs::entry_exists(agent::permissions::trusted_paths_file())) co_return;
    Json reply;
    try {
      Json file = read_trusted_file_or_empty();
      const std::string target = resolve_path(path).string();
      Json kept = Json::array();
      for (const Json& entry : file["trusted_directories"]) {
        if (entry.is_object() && entry.value("path", "") == target) continue;
        kept.push_back(entry);
      }
      file["trusted_directories"] = kept;
      agent::permissions::write_trusted_paths(file);
      _trusted_paths_changed();
      reply = trusted_list_payload(kept);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error removing trusted path: {}", e.what());
      co_return;
    }
    _reply(c, reply);
  } else {  // pick_directory
    std::string failure;
    Json reply;
    try {
      std::vector<std::string> argv;
      if (!graphical_desktop()) throw std::runtime_error("no graphical desktop is available");
      if (find_executable("zenity")) {
        argv = {"zenity", "--file-selection", "--directory", "--modal", "--title=选择受信目录"};
      } else if (find_executable("kdialog")) {
        argv = {"kdialog", "--getexistingdirectory", fs::home_dir().string(), "--title", "选择受信目录"};
      } else {
        throw std::runtime_error("no folder dialog program (zenity or kdialog) is installed");
      }
      // The dialog is a child process: the loop keeps serving while the user chooses.
      auto result = co_await run_process(argv);
      const std::string chosen = text::strip(result.out);
      if (result.exit_code == 0 && !chosen.empty()) reply = add(chosen);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      Json p = Json::object();
      p["type"] = "error";
      p["message"] = "选择目录失败: " + failure;
      _reply(c, p);
    } else if (!reply.is_null()) {
      _reply(c, reply);
    }
  }
}

}  // namespace tavrel::channels::web
