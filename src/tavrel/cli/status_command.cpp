/*
 * Prints a plain status report to stdout and returns 0 whatever it finds. cmd_status loads the
 * configuration, then marks whether the config path and the workspace directory exist; the model
 * and permission lines follow only when the config path exists. The API key and the login token
 * are reduced to whether they are set.
 */
#include "tavrel/cli/status_command.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::cli {
namespace stdfs = std::filesystem;

namespace {

void println(std::string_view line = "") {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string mark(bool ok) { return ok ? check_mark() : cross_mark(); }

void print_model_lines() {
  // The desktop application's model choice decides the model; without one the cloud default is used.
  const json::Json stored = providers::read_active_provider();
  std::optional<json::Json> choice = stored.is_null() ? std::nullopt : std::optional<json::Json>(stored);
  // Each test guards the next: the type is compared only once the choice is known to be an object
  // with a string there.
  const bool custom = choice && choice->is_object() && choice->value("type", json::Json()).is_string() &&
                      (*choice)["type"] == "custom";
  // No choice, a choice that is not an object and a type other than "custom" all end here. The
  // default name stands unless the stored model is a non-empty string.
  if (!custom) {
    std::string model = "openai/tavrel";
    if (choice && choice->is_object() && choice->contains("model") && (*choice)["model"].is_string() &&
        !(*choice)["model"].get<std::string>().empty())
      model = (*choice)["model"].get<std::string>();
    println("Model: " + model + " (Tavrel cloud)");
    return;
  }
  // A missing key and a value that is not a string both read as empty, so a model stored as 5
  // prints as not set.
  auto str = [&](const char* key) {
    auto it = choice->find(key);
    return it != choice->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string model = str("model");
  println("Model: " + (model.empty() ? dim("not set") : model) + " (custom API)");
  const std::string base = str("api_base");
  println("API base: " + (base.empty() ? dim("not set") : base));
  println("API key: " + (str("api_key").empty() ? dim("not set") : check_mark()));
}

}  // namespace

int cmd_status() {
  const config::Config cfg = config::load_config();
  const stdfs::path config_path = config::get_config_path();
  const stdfs::path workspace = cfg.workspace_path();
  std::error_code ec;
  println(std::string(LOGO) + " tavrel Status");
  println();
  // Something unusable in its place (a FIFO, a link loop) was warned about by load_config.
  const bool have_config = fs::entry_exists(config_path);
  println("Config: " + config_path.string() + " " + mark(have_config));
  // With an error_code, is_directory returns false on failure instead of throwing, so a path that
  // cannot be examined gets the cross.
  println("Workspace: " + workspace.string() + " " + mark(stdfs::is_directory(workspace, ec)));
  if (have_config) {
    print_model_lines();
    println("Permission mode: " + cfg.tools.permission_mode);
  }
  // Whether one is set, never any part of it.
  println(std::string("Login token (TAVREL_AUTH_TOKEN): ") + (config::settings().auth_token ? "set" : "not set"));
  return 0;
}

}  // namespace tavrel::cli
