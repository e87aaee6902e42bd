// The permission requests of a desktop window: answers to permission questions, the permission mode
// and the trusted directories.

#include <cstdlib>

#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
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

// The one reply shape for reading, adding, removing and picking directories: it holds the full
// list, not the change, so a window can replace what it shows.
Json trusted_list_payload(const Json& directories) {
  Json p = Json::object();
  p["type"] = "trusted_paths_list";
  p["directories"] = directories;
  return p;
}

// Callers can rely on an object whose "trusted_directories" is an array, even if the file is
// absent or holds another shape. Other keys in the object are kept and so survive a rewrite. The
// entries themselves are not checked, hence the is_object tests in the callers, and read errors
// pass through to them.
Json read_trusted_file_or_empty() {
  Json data;
  if (fs::entry_exists(agent::permissions::trusted_paths_file())) data = agent::permissions::read_trusted_paths();
  if (!data.is_object()) data = Json::object();
  if (!data.contains("trusted_directories") || !data["trusted_directories"].is_array())
    data["trusted_directories"] = Json::array();
  return data;
}

// True if X11 or Wayland names a display. A variable that is set but empty counts as unset.
bool graphical_desktop() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

}  // namespace

// Mode changes go to the config file and then to the running checker; directory changes go to the
// trusted paths file and then drop the checker's cache. Most handlers build the reply inside a try
// and send it after, so a failure that ends the handler early sends nothing.
struct WebChannel::PermissionHandlers {
  static awaitable<void> on_permission_response(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const Json request_id = member(data, "request_id");
    // Without an id the answer cannot be matched to a question, so it is dropped with a warning.
    if (!truthy(request_id)) {
      limited(c.warnings, log::Level::warning, "permission_response missing request_id");
      co_return;
    }
    const std::string id = shown(request_id);
    // The checker is optional in this channel, so each handler that uses it tests the pointer
    // first.
    if (!ch.permission_checker_) {
      limited(c.warnings, log::Level::warning,
              "No permission_checker reference set, cannot handle permission_response for {}", id);
      co_return;
    }
    Json response = Json::object();
    // A missing answer counts as a refusal, and missing trust details as "once" with an empty
    // path. Values that are present are forwarded with the type the window gave them.
    response["approved"] = data.contains("approved") ? data["approved"] : Json(false);
    response["trust_type"] = data.contains("trust_type") ? data["trust_type"] : Json("once");
    response["path"] = data.contains("path") ? data["path"] : Json("");
    ch.permission_checker_->handle_response(id, response);
    log::info("Permission response forwarded: request_id={}, approved={}, trust_type={}", id,
              shown(response["approved"]), shown(response["trust_type"]));
  }

  static awaitable<void> on_get_permission_mode(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    Json reply = Json::object();
    try {
      const auto cfg = config::load_config();
      reply["type"] = "permission_mode";
      // The restrict flag wins over the stored mode. on_set_permission_mode saves "restrict" as
      // the flag plus mode "open", and this line turns that pair back into "restrict".
      reply["mode"] = cfg.tools.restrict_to_workspace ? std::string("restrict") : cfg.tools.permission_mode;
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting permission mode: {}", e.what());
      co_return;
    }
    ch._reply(c, reply);
  }

  static awaitable<void> on_set_permission_mode(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    Json reply = Json::object();
    try {
      std::string mode = text_member(data, "mode", "open");
      // A mode outside these three becomes "open", and the reply carries the mode actually saved,
      // not the one requested.
      if (mode != "open" && mode != "strict" && mode != "restrict") mode = "open";
      auto cfg = config::load_config();
      // The three modes map onto two settings: "restrict" sets the flag with mode "open", while
      // "open" and "strict" clear the flag and are stored by name. Both are written each time, so
      // nothing is left over from the mode before.
      if (mode == "restrict") {
        cfg.tools.restrict_to_workspace = true;
        cfg.tools.permission_mode = "open";
      } else {
        cfg.tools.restrict_to_workspace = false;
        cfg.tools.permission_mode = mode;
      }
      // Saving comes before the live update. If it throws, the running checker keeps its old
      // settings and no confirmation is sent, so the two do not drift apart.
      config::save_config(cfg);
      // The running agent follows at once: a user who just chose strict is protected from the
      // next tool call on, not from the next start.
      if (ch.permission_checker_) {
        ch.permission_checker_->set_permission_mode(cfg.tools.permission_mode);
        ch.permission_checker_->set_restrict_to_workspace(cfg.tools.restrict_to_workspace);
      }
      reply["type"] = "permission_mode_saved";
      reply["mode"] = mode;
      log::info("Permission mode set to: {} (restrict_to_workspace={})", mode,
                text::py_bool(cfg.tools.restrict_to_workspace));
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error saving permission mode: {}", e.what());
      co_return;
    }
    ch._reply(c, reply);
  }

  // Called after write_trusted_paths. Dropping the cache before the write would leave room for the
  // old list to be read again.
  static void trusted_paths_changed(WebChannel& ch) {
    if (ch.permission_checker_) ch.permission_checker_->invalidate_trusted_cache();
  }

  // Adds a directory (by the user's request or chosen in the folder dialog); returns the reply.
  static Json add_trusted(WebChannel& ch, const std::string& raw) {
    using agent::tools::is_within;
    using agent::tools::resolve_path;
    Json file = read_trusted_file_or_empty();
    fs::ensure_dir(fs::home_dir() / ".tavrel");
    // The resolved form is what gets compared and stored, and on_remove_trusted_path resolves its
    // input the same way in order to find it again.
    const stdfs::path directory = resolve_path(raw);
    Json& entries = file["trusted_directories"];
    // First pass: is the new directory already inside a listed one? With /data listed, adding
    // /data/photos returns the unchanged list with a message and writes nothing.
    for (const Json& entry : entries) {
      const std::string existing = entry.is_object() ? entry.value("path", "") : "";
      if (!existing.empty() && is_within(directory, existing)) {
        Json reply = trusted_list_payload(entries);
        reply["message"] = fmt::format("该目录已在受信目录 {} 的范围内，无需单独添加", existing);
        return reply;
      }
    }
    // Second pass, with the test turned round: entries inside the new directory are left out
    // because it covers them. With /data/photos and /music listed, adding /data leaves /music and
    // /data. Entries without a usable path are kept as they are.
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
    // entries refers to this same array, so the new list is built apart in kept and put in place
    // only after both loops are done.
    file["trusted_directories"] = kept;
    agent::permissions::write_trusted_paths(file);
    trusted_paths_changed(ch);
    return trusted_list_payload(kept);
  }

  // Unlike the handlers that change the list, this one answers even when reading fails: the window
  // then gets an empty list.
  static awaitable<void> on_get_trusted_paths(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    Json list = Json::array();
    try {
      list = read_trusted_file_or_empty()["trusted_directories"];
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error getting trusted paths: {}", e.what());
      list = Json::array();
    }
    ch._reply(c, trusted_list_payload(list));
    co_return;
  }

  static awaitable<void> on_add_trusted_path(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const std::string path = text::strip(text_member(data, "path"));
    // A path that is blank after stripping ends the request without a reply or a log line.
    if (path.empty()) co_return;
    Json reply;
    try {
      reply = add_trusted(ch, path);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error adding trusted path: {}", e.what());
      co_return;
    }
    ch._reply(c, reply);
  }

  static awaitable<void> on_remove_trusted_path(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const std::string path = text::strip(text_member(data, "path"));
    // With no file there is nothing to remove, and returning here also avoids creating one. The
    // window gets no reply.
    if (path.empty() || !fs::entry_exists(agent::permissions::trusted_paths_file())) co_return;
    Json reply;
    try {
      Json file = read_trusted_file_or_empty();
      const std::string target = agent::tools::resolve_path(path).string();
      Json kept = Json::array();
      for (const Json& entry : file["trusted_directories"]) {
        // Only an entry with exactly the resolved path goes. With /data listed, removing
        // /data/photos matches nothing, and the reply carries the same list.
        if (entry.is_object() && entry.value("path", "") == target) continue;
        kept.push_back(entry);
      }
      file["trusted_directories"] = kept;
      agent::permissions::write_trusted_paths(file);
      trusted_paths_changed(ch);
      reply = trusted_list_payload(kept);
    } catch (const std::exception& e) {
      limited(c.warnings, log::Level::error, "Error removing trusted path: {}", e.what());
      co_return;
    }
    ch._reply(c, reply);
  }

  // Runs a folder dialog on the machine of this process and adds the chosen directory as
  // on_add_trusted_path would. There are three outcomes: failure filled in, reply filled in, or
  // neither when the user chose nothing.
  static awaitable<void> on_pick_directory(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    std::string failure;
    Json reply;
    try {
      std::vector<std::string> argv;
      if (!graphical_desktop()) throw std::runtime_error("no graphical desktop is available");
      // zenity is preferred and kdialog is tried only without it. Both print the chosen path on
      // standard output, which is why one piece of code below can read either.
      if (find_executable("zenity")) {
        argv = {"zenity", "--file-selection", "--directory", "--modal", "--title=选择受信目录"};
      } else if (find_executable("kdialog")) {
        argv = {"kdialog", "--getexistingdirectory", fs::home_dir().string(), "--title", "选择受信目录"};
      } else {
        throw std::runtime_error("no folder dialog program (zenity or kdialog) is installed");
      }
      // The dialog is a child process: the loop keeps serving while the user chooses.
      auto result = co_await run_process(argv);
      // Stripping removes the newline the dialog prints after the path.
      const std::string chosen = text::strip(result.out);
      // A dialog closed without a choice ends with a nonzero exit code. That is not an error:
      // reply stays null and nothing is sent.
      if (result.exit_code == 0 && !chosen.empty()) reply = add_trusted(ch, chosen);
    } catch (const Cancelled&) {
      // Cancellation must go on up to end the task. This handler stands before the general one, so
      // it is not reported to the window as a failed dialog.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      Json p = Json::object();
      p["type"] = "error";
      p["message"] = "选择目录失败: " + failure;
      ch._reply(c, p);
    } else if (!reply.is_null()) {
      ch._reply(c, reply);
    }
  }
};

// The type strings are the names the window sends. Each must be unique in the whole table, or
// building it throws.
void add_permission_requests(RequestTable& table) {
  using H = WebChannel::PermissionHandlers;
  table.add("permission_response", "on_permission_response", H::on_permission_response);
  table.add("get_permission_mode", "on_get_permission_mode", H::on_get_permission_mode);
  table.add("set_permission_mode", "on_set_permission_mode", H::on_set_permission_mode);
  table.add("get_trusted_paths", "on_get_trusted_paths", H::on_get_trusted_paths);
  table.add("add_trusted_path", "on_add_trusted_path", H::on_add_trusted_path);
  table.add("remove_trusted_path", "on_remove_trusted_path", H::on_remove_trusted_path);
  table.add("pick_directory", "on_pick_directory", H::on_pick_directory);
}

}  // namespace tavrel::channels::web
