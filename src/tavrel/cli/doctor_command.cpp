/*
 * Examines a tavrel installation and prints the findings as a table or as JSON. run_doctor_checks
 * goes through the checks in a fixed order and gathers one list of DoctorCheck values. The
 * configuration file comes first, because its result decides which configuration the channel,
 * probe, permission and sandbox checks are given. Checks that need the network are coroutines
 * driven by run_sync. cmd_doctor renders the list and turns a failure, but not a warning, into
 * exit status 1.
 */
#include "tavrel/cli/doctor_command.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tavrel/channels/registry.hpp"
#include "tavrel/channels/web/model_check.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/sandbox.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/resources/resource_manager.hpp"
#include "tavrel/net/cdp/browser.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::cli {
namespace stdfs = std::filesystem;
using json::Json;
using Status = DoctorCheck::Status;

namespace {

// The list is created on first use, so add_doctor_probe can already be called while other files'
// static objects are being initialised.
std::vector<DoctorProbe>& probes() {
  static std::vector<DoctorProbe> list;
  return list;
}

// An empty `fix` means there is nothing to advise; cmd_doctor then prints no advice line for the
// check.
DoctorCheck check(std::string name, Status status, std::string detail, std::string fix = {}) {
  return DoctorCheck{std::move(name), status, std::move(detail), std::move(fix)};
}

// Walks the file and the defaults side by side and collects keys the defaults lack. File keys are
// converted to snake_case for the lookup. With {"tools": {"permisionMode": "open"}}, "tools" is
// found and entered, "permision_mode" is not found, and "tools.permisionMode" is added to `out`.
// Where either side is not an object there is nothing to compare, and a value of the wrong type is
// left to config_check.
void collect_unknown(const Json& file, const Json& known, const std::string& prefix, std::vector<std::string>& out) {
  if (!file.is_object() || !known.is_object()) return;
  for (auto it = file.begin(); it != file.end(); ++it) {
    const std::string key = config::camel_to_snake(it.key());
    // The path keeps the spelling of the file, so that the user can search for the reported name.
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    auto k = known.find(key);
    if (k == known.end()) {
      // Files of older versions kept restrictToWorkspace under tools.exec; it is still read.
      if (path != "tools.exec.restrictToWorkspace") out.push_back(path);
      // An unknown object is reported once by its own name; its members are not listed as well.
      continue;
    }
    // An empty object among the defaults is a free-form map (servers by name, headers, ...).
    if (k->is_object() && !k->empty()) collect_unknown(it.value(), *k, path, out);
  }
}

// Goes from the coarsest problem to the finest and returns at the first one: missing, unreadable,
// not JSON, not loadable, unknown keys. run_doctor_checks takes `fail` from here to mean that the
// file cannot be loaded, so a condition the loader tolerates must stay a warning.
DoctorCheck config_check() {
  const stdfs::path path = config::get_config_path();
  const std::string name = "Configuration file";
  if (!fs::entry_exists(path))
    return check(name, Status::warn, path.string() + " does not exist: every setting has its default",
                 "Run `tavrel onboard` to create it");
  const auto text = fs::read_file(path);
  if (!text)
    return check(name, Status::fail, path.string() + " cannot be read: tavrel runs on the defaults",
                 "Make it a regular file you can read");
  // Declared outside the two try blocks so that a syntax error and an unacceptable setting get
  // different messages, while the parsed data stays available for the unknown-key test.
  std::optional<Json> data;
  try {
    data = json::parse(*text);
  } catch (const std::exception& e) {
    return check(name, Status::fail,
                 path.string() + " is not valid JSON (" + e.what() + "): every setting falls back to its default",
                 "Correct the file at the position given, or move it aside and run `tavrel onboard`");
  }
  try {
    // Valid JSON may also be a list or a number, such as `[]`; the exception goes to the handler
    // just below.
    if (!data->is_object()) throw config::ConfigError("the configuration must be a JSON object");
    Json snake = config::convert_keys(*data);
    // The loader moves this older key before reading; so does the check.
    if (snake.contains("tools") && snake["tools"].is_object() && snake["tools"].contains("exec") &&
        snake["tools"]["exec"].is_object() && snake["tools"]["exec"].contains("restrict_to_workspace")) {
      // When both places hold the setting, the value from the older one replaces the other. The
      // old entry is then erased, so config_from_json sees it in one place only.
      snake["tools"]["restrict_to_workspace"] = snake["tools"]["exec"]["restrict_to_workspace"];
      snake["tools"]["exec"].erase("restrict_to_workspace");
    }
    (void)config::config_from_json(snake);
  } catch (const std::exception& e) {
    return check(name, Status::fail,
                 std::string(e.what()) + ": because of this one key the whole file is ignored and every setting "
                                         "falls back to its default",
                 "Correct or remove that key in " + path.string());
  }
  // Uses the data as parsed, not the converted copy, so the names appear as the user wrote them.
  const std::vector<std::string> unknown = unknown_config_keys(*data);
  if (!unknown.empty()) {
    std::string list;
    for (const auto& k : unknown) list += (list.empty() ? "" : ", ") + k;
    return check(name, Status::warn, "unknown keys are ignored: " + list,
                 "Check their spelling (keys are camelCase, e.g. appId) in " + path.string());
  }
  return check(name, Status::pass, path.string());
}

// Gives the permission bits as three octal digits: a st_mode of 0100644 becomes "644". The mask
// removes the file type and the set-id bits, which keeps the text within the buffer.
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

// Collects every loose permission before reporting, so that one run names the directory and all
// the files concerned.
DoctorCheck data_dir_check() {
  const stdfs::path dir = fs::home_dir() / ".tavrel";
  const std::string name = "Data directory";
  struct stat st {};
  // stat follows links, so a linked data directory is judged by the mode of its target.
  if (::stat(dir.c_str(), &st) != 0)
    return check(name, Status::warn, dir.string() + " does not exist yet", "Run `tavrel onboard`");
  std::vector<std::string> loose;
  // 077 covers all group and other bits. Mode 750 leaves 050 and is reported; mode 700 leaves 0
  // and is accepted.
  if ((st.st_mode & 077) != 0) loose.push_back(dir.string() + " is " + mode_text(st.st_mode));
  for (const char* file : {"config.json", "active_provider.json", "trusted_paths.json"}) {
    struct stat fst {};
    // A file that does not exist is no finding. lstat does not follow links, so a symbolic link is
    // not a regular file here and is passed over.
    if (::lstat((dir / file).c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && (fst.st_mode & 077) != 0)
      loose.push_back(std::string(file) + " is " + mode_text(fst.st_mode));
  }
  if (!loose.empty())
    return check(name, Status::fail, text::join(loose, "; ") + ": other users can read private data",
                 "chmod 700 " + dir.string() + " and chmod 600 the files named");
  return check(name, Status::pass, dir.string() + " is private (700, files 600)");
}

// The user's own API from the saved choice, when one is chosen.
struct CustomChoice {
  std::string base, key, model;
};
// No value means that the saved choice is of another type than "custom". A returned choice can
// still have empty fields, which model_check reports. login_check needs only to know whether a
// choice exists.
std::optional<CustomChoice> custom_choice() {
  const Json choice = providers::read_active_provider();
  if (json::member_text(choice, "type") != "custom") return std::nullopt;
  return CustomChoice{json::member_text(choice, "api_base"), json::member_text(choice, "api_key"), json::member_text(choice, "model")};
}

awaitable<DoctorCheck> model_check() {
  const std::string name = "Model";
  const auto custom = custom_choice();
  if (!custom) co_return check(name, Status::pass, "the Tavrel cloud (see the login token check)");
  // An incomplete choice is reported here, before any request is made with it.
  if (custom->base.empty() || custom->key.empty() || custom->model.empty())
    co_return check(name, Status::fail, "a custom API is chosen but its base, key or model is missing",
                    "tavrel model use custom --base URL --model NAME (the key is read from standard input)");
  const Json result = co_await channels::web::check_custom_model(custom->base, custom->key, custom->model);
  // A result without a `success` member counts as a failure.
  if (result.value("success", false))
    co_return check(name, Status::pass, custom->model + " at " + custom->base + " answers");
  co_return check(name, Status::fail, custom->model + " at " + custom->base + ": " + result.value("error", std::string()),
                  "Check the address, key and model (tavrel model show; tavrel model test)");
}

// Makes a real chat request, because only an answer from the service shows whether it accepts the
// token. Without a token, or with a custom model chosen, it returns before any request.
awaitable<DoctorCheck> login_check() {
  const std::string name = "Login token";
  const auto& token = config::settings().auth_token;
  // Tested before the token itself, so that someone who uses their own model is not warned about a
  // missing token.
  if (custom_choice())
    co_return check(name, Status::pass,
                    std::string("not needed with your own model (") + (token ? "set" : "not set") +
                        "; web_search and vision on the cloud would use it)");
  if (!token || token->empty())
    co_return check(name, Status::warn,
                    "TAVREL_AUTH_TOKEN is not set: turns wait for the desktop application or the chat page to log in",
                    "Set TAVREL_AUTH_TOKEN, log in from the chat page, or use your own model (tavrel model use custom)");
  // One answer token from the cloud's chat endpoint, as a turn would ask it.
  const std::string base = config::settings().cloud_api_base;
  net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  req.body = json::dumps(Json{{"model", "tavrel"},
                              {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})},
                              {"max_tokens", 1}});
  // The time limits keep the command from hanging on a dead connection: 5 seconds to connect and
  // 10 for the request. The body is capped at 1 << 20, that is 1048576 bytes, and only the HTTP
  // status is used.
  req.timeout = std::chrono::seconds(10);
  req.connect_timeout = std::chrono::seconds(5);
  req.max_body_bytes = 1 << 20;
  // Stays empty when no HTTP answer arrived, which separates an unreachable service from one that
  // answered with an error. Only HttpError is turned into a finding; other exceptions leave the
  // coroutine.
  std::optional<int> status;
  std::string failure;
  try {
    status = (co_await net::HttpClient::instance().request(std::move(req))).status;
  } catch (const net::HttpError& e) {
    failure = e.what();
  }
  if (!status)
    co_return check(name, Status::fail, "set, but the Tavrel cloud at " + base + " cannot be reached: " + failure,
                    "Check the network connection (and TAVREL_CLOUD_API_BASE when you set it)");
  // Only 401 and 403 are taken as a verdict on the token. Other statuses from 400 up, such as 429
  // or 503, do not show that the token is bad, so they give a warning below.
  if (*status == 401 || *status == 403)
    co_return check(name, Status::fail, "set, but the Tavrel cloud refused it (HTTP " + std::to_string(*status) + ")",
                    "Log in again in the desktop application or the chat page and use the new token");
  if (*status >= 400)
    co_return check(name, Status::warn, "set; the Tavrel cloud answered HTTP " + std::to_string(*status),
                    "Try again later; the service may be busy");
  co_return check(name, Status::pass, "set, and accepted by the Tavrel cloud");
}

// Each enabled channel: credentials present and one cheap authenticated call (the main channel:
// its port free, or held by the running gateway).
awaitable<void> channel_checks(const config::Config& cfg, std::vector<DoctorCheck>& out) {
  for (const auto& row : channels::channel_registry()) {
    // The callbacks of a row may be empty, so each is tested before `enabled` is called at the end
    // of the condition. A row without a factory or a check is skipped even if its channel is
    // enabled.
    if (!row.factory || !row.check || !row.enabled || !row.enabled(cfg)) continue;
    // Channels are checked one after another, which keeps the findings in registry order.
    const channels::CheckResult result = co_await row.check(cfg);
    // `advisory` matters only when the check did not succeed: it softens the failure to a warning,
    // which leaves the exit status at 0.
    const Status status = result.ok ? Status::pass : result.advisory ? Status::warn : Status::fail;
    out.push_back(check("Channel " + row.label, status, result.detail, result.what_to_do));
  }
}

// Looks for a browser installed on the system first and consults the downloaded resources only if
// there is none. Having neither is a warning, not a failure.
DoctorCheck browser_check() {
  const std::string name = "Browser";
  if (const auto chromium = net::cdp::find_system_chromium())
    return check(name, Status::pass, "Chromium at " + chromium->string());
  resources::ResourceManager resources;
  if (resources.is_resource_ready("chromium")) return check(name, Status::pass, "the downloaded browser build");
  return check(name, Status::warn, "no Chromium found: the browser tool answers that it is not ready",
               "Install Debian's chromium package, or let the gateway download its browser build");
}

// Yields two findings: the directory is returned and the speech model goes into `more`, so that
// the caller can list the directory first although the model is looked up before the verdict on
// it.
DoctorCheck resources_check(std::vector<DoctorCheck>& more) {
  resources::ResourceManager resources;
  std::error_code ec;
  stdfs::path base;
  // Without a base directory there is nowhere to look for a model, so this path leaves `more`
  // empty.
  try {
    base = resources._get_resources_base_dir();
  } catch (const std::exception& e) {
    return check("Resources directory", Status::fail, e.what(), "Set TAVREL_RESOURCES_DIR to a writable directory");
  }
  const bool writable = ::access(base.c_str(), W_OK) == 0;
  const Json state = resources.check_all_resources();
  // A model that has no entry, or an entry without `ready`, counts as not ready.
  const bool small = state.contains("vosk") && state["vosk"].value("ready", false);
  const bool large = state.contains("vosk-large") && state["vosk-large"].value("ready", false);
  // Either model is enough. If both are ready, the large one is named.
  if (small || large)
    more.push_back(check("Speech model", Status::pass, std::string(large ? "the large" : "the small") +
                                                          " Chinese model in " + base.string()));
  else
    more.push_back(check("Speech model", Status::warn, "no speech model in " + base.string() + ": dictation is off",
                         "Start the gateway once online: it downloads the small model by itself"));
  // Decided last, so that a directory without write access still gets its speech model finding.
  if (!writable)
    return check("Resources directory", Status::fail, base.string() + " is not writable",
                 "Make it writable, or set TAVREL_RESOURCES_DIR to a directory you own");
  return check("Resources directory", Status::pass, base.string());
}

// The comparison is exact, so "Open" is reported as unknown. Once the three names have been
// tested, the last branch of `meaning` can stand only for "strict".
DoctorCheck permission_check(const config::Config& cfg) {
  const std::string& mode = cfg.tools.permission_mode;
  if (mode != "open" && mode != "restrict" && mode != "strict")
    return check("Permission mode", Status::fail, "unknown tools.permissionMode \"" + mode + "\"",
                 "Use \"open\", \"restrict\" or \"strict\"");
  const char* meaning = mode == "open"       ? "tools may touch any path"
                        : mode == "restrict" ? "tools are kept to the workspace and trusted folders"
                                             : "paths outside the workspace and trusted folders are asked about";
  return check("Permission mode", Status::pass, mode + ": " + meaning);
}

DoctorCheck sandbox_check(const config::Config& cfg) {
  const std::string name = "Sandbox";
  // The mode comes from two settings together, so the finding shows what applies and not merely
  // what tools.exec.sandbox says.
  const sandbox::Mode mode = sandbox::effective_mode(cfg.tools.exec.sandbox, cfg.tools.restrict_to_workspace);
  const sandbox::Support& s = sandbox::support();
  const std::string offer = s.landlock_files() ? "the kernel offers Landlock ABI " + std::to_string(s.landlock_abi)
                                               : "the kernel offers no Landlock (" + s.landlock_error + ")";
  // Switched off is a valid choice and passes. The advice given with it appears only in the JSON
  // output, since the table omits advice for passed checks.
  if (mode == sandbox::Mode::off)
    return check(name, Status::pass, "off: commands and Python run as you (" + offer + ")",
                 "Set tools.exec.sandbox to \"workspace\" to confine them to the workspace");
  std::vector<std::string> missing;
  // Relies on the wording of sandbox::mode_summary: a line containing "Not enforced" is cut to
  // start at those words. If that phrase changes there, the gaps are no longer found and the check
  // passes.
  for (const std::string& line : sandbox::mode_summary(mode))
    if (line.find("Not enforced") != std::string::npos) missing.push_back(line.substr(line.find("Not enforced")));
  const std::string what = std::string(sandbox::mode_name(mode)) + ": " + offer;
  if (!missing.empty())
    return check(name, Status::warn, what + "; " + text::join(missing, "; "),
                 "A newer kernel enforces the rest; the command checks of the permission mode still apply");
  return check(name, Status::pass, what + ", seccomp " + (s.seccomp ? "on" : "off"));
}

// These words are the `status` values in the JSON output, so scripts reading it depend on them.
const char* status_word(Status s) {
  switch (s) {
    case Status::pass: return "pass";
    case Status::warn: return "warn";
    case Status::fail: return "fail";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets the
  // compiler point out a newly added status.
  return "fail";
}

}  // namespace

// The known keys are those a default Config writes out, so a new setting is recognised as soon as
// config_to_json includes it. A setting left out of that output would be reported as unknown.
std::vector<std::string> unknown_config_keys(const Json& file) {
  std::vector<std::string> out;
  collect_unknown(file, config::config_to_json(config::Config{}), "", out);
  return out;
}

// Probes run in the order they were added, between the channel checks and the browser check. They
// must be added before run_doctor_checks starts.
void add_doctor_probe(DoctorProbe probe) { probes().push_back(std::move(probe)); }

std::vector<DoctorCheck> run_doctor_checks() {
  // The checks print their own findings; the loader's warnings would repeat them.
  const log::Level was = log::level();
  log::set_level(log::Level::off);
  std::vector<DoctorCheck> out;
  // Must remain the latest entry until `cfg` is chosen, because out.back() reads its status there.
  out.push_back(config_check());
  // A file that does not load was reported above; the other checks then see what tavrel would run on.
  const config::Config cfg =
      out.back().status == Status::fail ? config::default_config_with_env() : config::load_config();
  out.push_back(data_dir_check());
  // The lambda captures `out` by reference and lives until the end of this statement. Since
  // run_sync drives the coroutine to its end within it, the captures stay valid across each
  // co_await.
  run_sync([&]() -> awaitable<void> {
    out.push_back(co_await model_check());
    out.push_back(co_await login_check());
  }());
  run_sync(channel_checks(cfg, out));
  for (const auto& probe : probes()) out.push_back(run_sync(probe(cfg)));
  out.push_back(browser_check());
  // Holds the speech model finding until the directory finding has been added.
  std::vector<DoctorCheck> later;
  out.push_back(resources_check(later));
  out.insert(out.end(), later.begin(), later.end());
  out.push_back(permission_check(cfg));
  out.push_back(sandbox_check(cfg));
  // The level applies beyond this function, so the caller's setting is put back before returning.
  log::set_level(was);
  return out;
}

// Both output forms share the exit status: 1 if at least one check failed, otherwise 0, even with
// warnings.
int cmd_doctor(bool as_json) {
  const std::vector<DoctorCheck> checks = run_doctor_checks();
  const bool failed = std::any_of(checks.begin(), checks.end(), [](const auto& c) { return c.status == Status::fail; });
  if (as_json) {
    Json list = Json::array();
    for (const auto& c : checks)
      list.push_back(Json{{"name", c.name}, {"status", status_word(c.status)}, {"detail", c.detail}, {"fix", c.fix}});
    json::DumpOptions opts;
    opts.indent = 2;
    opts.ensure_ascii = false;
    const std::string out = json::dumps(list, opts) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return failed ? 1 : 0;
  }
  Table table("tavrel doctor");
  table.add_column("Check", Style::cyan);
  table.add_column("", Style::none);
  table.add_column("Finding", Style::none);
  for (const auto& c : checks) {
    const std::string mark = c.status == Status::pass   ? check_mark()
                             : c.status == Status::warn ? yellow("!")
                                                        : cross_mark();
    table.add_row({c.name, mark, c.detail});
  }
  // Advice goes below the table as plain lines in the order of the checks, only for those that did
  // not pass and have some. The whole text is assembled first and written in one call.
  std::string out = table.render();
  for (const auto& c : checks)
    if (c.status != Status::pass && !c.fix.empty())
      out += (c.status == Status::fail ? cross_mark() : yellow("!")) + " " + c.name + ": " + c.fix + "\n";
  // The closing line looks at failures alone, so "Nothing failed." can follow a table with
  // warnings.
  out += failed ? red("Some checks failed.") + "\n" : check_mark() + " Nothing failed.\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return failed ? 1 : 0;
}

}  // namespace tavrel::cli
