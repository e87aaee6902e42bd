#include "tavrel/cli/commands.hpp"

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tavrel/channels/registry.hpp"
#include "tavrel/cli/agent_command.hpp"
#include "tavrel/cli/gateway_command.hpp"
#include "tavrel/cli/cron_commands.hpp"
#include "tavrel/cli/doctor_command.hpp"
#include "tavrel/cli/mcp_command.hpp"
#include "tavrel/cli/model_command.hpp"
#include "tavrel/cli/status_command.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/providers/registry.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/engines/python_runtime.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_helper.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::cli {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* PROJECT_PAGE = "https://tavrel.ai";

// Writes by length because a string_view need not end in a null byte. Nothing is flushed here, so
// callers flush before a child process or stderr uses the same terminal.
void println(std::string_view line = "") {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Asks a yes/no question on the terminal; empty input takes the default. End of input aborts.
bool confirm(std::string_view question, bool default_yes) {
  // Asks again until the answer is recognised: " YES " is stripped and lowered to "yes" and gives
  // true, while "maybe" prints the error and repeats the question.
  for (;;) {
    std::printf("%.*s [%s]: ", static_cast<int>(question.size()), question.data(), default_yes ? "Y/n" : "y/N");
    // The prompt has no newline, so without the flush it could still sit in the buffer while
    // getline waits.
    std::fflush(stdout);
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      println();
      // Caught by reporting_errors, which prints it and returns 1. The empty line before it ends
      // the unfinished prompt line.
      throw std::runtime_error("Aborted!");
    }
    answer = text::lower(text::strip(answer));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    println("Error: invalid input");
  }
}

// An existing entry is skipped silently, so this can run at every start without losing edits.
// `shown_name` is separate from `path` so that the message can include the folder, as in
// "memory/MEMORY.md".
void write_template(const stdfs::path& path, std::string_view content, std::string_view shown_name) {
  if (fs::entry_exists(path)) return;
  fs::write_file_atomic(path, content);
  println(dim("  Created " + std::string(shown_name)));
}

// Used only when the file is missing, so a change to this text reaches new workspaces but not
// existing ones. When editing, note that a \x escape swallows any hex digits that follow it: a
// letter from a to f directly after one needs a split literal.
constexpr std::string_view IDENTITY_TEMPLATE =
    "# IDENTITY.md - Who Am I?\n"
    "\n"
    "Fill this in during your first conversation, then keep growing it \xE2\x80\x94 that\xE2\x80\x99s how you make it yours.\n"
    "\n"
    "- Name:(pick something you like)\n"
    "- Vibe:(how do you come across? sharp? warm? chaotic? calm?)\n";

constexpr std::string_view USER_TEMPLATE =
    "# USER.md - About Your Human\n"
    "\n"
    "Learn about the person you're helping. Update this as you go.\n"
    "\n"
    "- Name:\n"
    "- What to call them:\n"
    "- Language: (defaults to \xE4\xB8\xAD\xE6\x96\x87)\n"
    "\n"
    "## Preferences:\n"
    "\n"
    "(User preferences learned over time)\n"
    "\n"
    "## Context\n"
    "\n"
    "(What do they care about? What projects are they working on? What annoys them? What makes them laugh? "
    "Build this over time. But remember \xE2\x80\x94 you're learning about a person, not building a dossier. "
    "Respect the difference.)\n"
    "\n";

constexpr std::string_view MEMORY_TEMPLATE =
    "# MEMORY.md - Long-term Memory\n"
    "\n"
    "This is your curated long-term memory. Update it when you learn something worth keeping.\n"
    "\n"
    "## Knowledge & Experience\n"
    "\n"
    "- Web Content Extraction: **Static pages:** web_fetch (fast). **Dynamic pages:** "
    "browser.evaluate('document.body.innerText').\n"
    "\n"
    "## Important Notes\n"
    "\n"
    "(Things to remember)\n"
    "\n"
    "## Current Focus\n"
    "\n"
    "(Projects, tasks, or topics you're working on this week/month. Add summaries with dates, remove them when "
    "completed.)\n"
    "\n"
    "\n";

stdfs::path default_workspace() { return fs::home_dir() / ".tavrel" / "workspace"; }

// ---- onboard ----

int cmd_onboard() {
  const stdfs::path config_path = config::get_config_path();
  if (fs::entry_exists(config_path)) {
    println(yellow("Config already exists at " + config_path.string()));
    if (!confirm("Overwrite?", false)) return 0;
  }
  config::Config cfg = config::default_config_with_env();
  config::save_config(cfg, config_path);
  println(check_mark() + " Created config at " + config_path.string());

  const stdfs::path workspace = fs::ensure_dir(default_workspace());
  println(check_mark() + " Created workspace at " + workspace.string());
  _create_workspace_templates(workspace);

  println();
  println(std::string(LOGO) + " tavrel is ready!");
  println();
  println("Next steps:");
  println("  1. Choose the model: the Tavrel cloud needs your login token in " + cyan("TAVREL_AUTH_TOKEN") +
          " (or log in from the chat page or the desktop application); or use your own API: " +
          cyan("tavrel model use custom --base URL --model NAME"));
  println("  2. Configure channels in " + cyan("~/.tavrel/config.json") + " (optional)");
  println("  3. Start gateway: " + cyan("tavrel gateway"));
  println("  4. Chat: " + cyan("tavrel agent -m \"Hello!\""));
  println();
  println(dim("Note: unless you choose your own API, model requests go through the Tavrel cloud"));
  println(dim(std::string("More: ") + PROJECT_PAGE));
  return 0;
}

// ---- channels ----

int cmd_channels_status() {
  const config::Config cfg = config::load_config();
  Table table("Channel Status");
  table.add_column("Channel", Style::cyan);
  table.add_column("Enabled", Style::green);
  table.add_column("Configuration", Style::yellow);
  for (const auto& row : channels::channel_registry()) {
    if (!row.status) continue;
    const channels::StatusRow s = row.status(cfg);
    if (!s.enabled) {
      table.add_row({s.channel, "\u2717", s.configuration == "not configured" ? dim(s.configuration) : s.configuration});
    } else if (!s.configured) {
      // Enabled but unable to run as configured: never shown like a channel that works.
      table.add_row({s.channel, cross_mark(), red(s.configuration)});
    } else {
      table.add_row({s.channel, "\u2713", s.configuration == "not configured" ? dim(s.configuration) : s.configuration});
    }
  }
  std::fputs(table.render().c_str(), stdout);
  return 0;
}

std::optional<stdfs::path> find_bridge_sources() {
  for (const stdfs::path& candidate : {config::resource_base() / "bridge", config::resource_base().parent_path() / "bridge"}) {
    if (stdfs::exists(candidate / "package.json")) return candidate;
  }
  return std::nullopt;
}

// Recursive copy that creates each target directory before filling it. The skip list applies at
// every depth, but only to directories.
void copy_tree_without(const stdfs::path& from, const stdfs::path& to) {
  fs::ensure_dir(to);
  for (const auto& entry : stdfs::directory_iterator(from)) {
    const auto name = entry.path().filename().string();
    if (entry.is_directory()) {
      // Installed packages and build output are left behind because the caller produces both
      // afresh in the target with npm.
      if (name == "node_modules" || name == "dist") continue;
      copy_tree_without(entry.path(), to / name);
    } else {
      stdfs::copy(entry.path(), to / name, stdfs::copy_options::overwrite_existing);
    }
  }
}

// For display only: arguments are joined by spaces without quoting, so {"npm", "run", "build"}
// with status 1 gives "Command 'npm run build' returned non-zero exit status 1."
std::string failed_command_text(const std::vector<std::string>& argv, int status) {
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return "Command '" + cmd + "' returned non-zero exit status " + std::to_string(status) + ".";
}

int cmd_channels_login() {
  const stdfs::path bridge = fs::home_dir() / ".tavrel" / "bridge";
  if (!stdfs::exists(bridge / "dist" / "index.js")) {
    if (!find_executable("npm")) {
      println(red("npm not found. Please install Node.js >= 18."));
      return 1;
    }
    auto sources = find_bridge_sources();
    if (!sources) {
      println(red("Bridge source not found."));
      println("The device-linking bridge ships in the 'bridge' directory of an installed tavrel; a build from");
      println("the source tree has none. To link WeChat, open the chat page (tavrel gateway, then");
      println("http://127.0.0.1:8765/, Settings, WeChat) or use the desktop application.");
      return 1;
    }
    println(std::string(LOGO) + " Setting up bridge...");
    config::get_data_dir();
    stdfs::remove_all(bridge);
    copy_tree_without(*sources, bridge);

    ProcessOptions opts;
    opts.cwd = bridge;
    for (auto [label, argv] : {std::pair{"  Installing dependencies...", std::vector<std::string>{"npm", "install"}},
                               std::pair{"  Building...", std::vector<std::string>{"npm", "run", "build"}}}) {
      println(label);
      std::string error, err_output;
      try {
        auto result = run_process_sync(argv, opts);
        if (result.exit_code != 0) {
          error = failed_command_text(argv, result.exit_code);
          err_output = result.err;
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        println(red("Build failed: " + error));
        if (!err_output.empty()) println(dim(text::prefix(err_output, 500)));
        return 1;
      }
    }
    println(check_mark() + " Bridge ready");
    println();
  }

  println(std::string(LOGO) + " Starting bridge...");
  println("Scan the QR code to connect.");
  println();
  std::fflush(stdout);
  ProcessOptions opts;
  opts.cwd = bridge;
  opts.capture = false;
  opts.new_process_group = false;  // Ctrl+C must reach the bridge as well
  try {
    auto result = run_process_sync({"npm", "start"}, opts);
    if (result.exit_code != 0) println(red("Bridge failed: " + failed_command_text({"npm", "start"}, result.exit_code)));
  } catch (const std::system_error&) {
    println(red("npm not found. Please install Node.js."));
  }
  return 0;
}

// Runs a command; an error that escapes it is printed and gives status 1.
template <class F>
int reporting_errors(F command) {
  // Accepts both plain function pointers and lambdas, which lets the short table and the parser
  // route share one error policy.
  try {
    return command();
  } catch (const std::exception& e) {
    // Keeps earlier normal output ahead of the error when both streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }
}

}  // namespace

void _create_workspace_templates(const stdfs::path& workspace) {
  write_template(workspace / "IDENTITY.md", IDENTITY_TEMPLATE, "IDENTITY.md");
  write_template(workspace / "USER.md", USER_TEMPLATE, "USER.md");
  const stdfs::path memory = workspace / "memory";
  // The directory must exist before MEMORY.md is written into it.
  fs::ensure_dir(memory);
  write_template(memory / "MEMORY.md", MEMORY_TEMPLATE, "memory/MEMORY.md");
  fs::ensure_dir(workspace / "skills");
}

// Unlike onboarding, this asks nothing and keeps an existing configuration. The templates are
// checked on each call, so a deleted one comes back at the next gateway start.
void _ensure_initialized() {
  const stdfs::path config_path = config::get_config_path();
  if (!fs::entry_exists(config_path)) {
    config::save_config(config::default_config_with_env(), config_path);
    println(check_mark() + " 已创建配置文件: " + config_path.string());
  }
  _create_workspace_templates(fs::ensure_dir(default_workspace()));
}

int run(int argc, char** argv) {
  // A login token given at start is the process's token until a desktop window logs in.
  if (const auto& token = config::settings().auth_token) providers::set_auth_token(*token);
  if (asks_for_version(argc, argv)) {
    println(version_line());
    return 0;
  }

  // Commands given without options run without building the whole parser: it is the largest part of
  // a short command's start-up cost, and a gateway would keep its pages mapped for nothing.
  if (argc == 2 || argc == 3) {
    const std::string words = argc == 2 ? std::string(argv[1]) : std::string(argv[1]) + " " + argv[2];
    int (*plain)() = words == "status"            ? cmd_status
                     : words == "onboard"         ? cmd_onboard
                     : words == "channels status" ? cmd_channels_status
                     : words == "channels login"  ? cmd_channels_login
                     : words == "gateway"         ? +[] { return run_gateway(false); }
                     : words == "http-helper"     ? net::serve_http_helper  // for the gateway's downloads; not in the help
                     : words == "python-sandbox"  ? +[]() -> int { python_sandbox_main(); }  // sandboxed run_python; not in the help
                                                  : nullptr;
    if (plain) return reporting_errors(plain);
  }

  // `tavrel help COMMAND...` is `tavrel COMMAND... --help`.
  std::vector<char*> help_argv;
  if (argc >= 2 && std::string_view(argv[1]) == "help") {
    static char help_flag[] = "--help";
    help_argv.push_back(argv[0]);
    for (int i = 2; i < argc; ++i) help_argv.push_back(argv[i]);
    help_argv.push_back(help_flag);
    argc = static_cast<int>(help_argv.size());
    argv = help_argv.data();
  }

  CLI::App app(std::string(LOGO) + " tavrel - Personal AI Assistant", "tavrel");
  app.set_version_flag("-v,-V,--version", version_line());
  app.require_subcommand(0, 1);

  auto* onboard = app.add_subcommand("onboard", "Initialize tavrel configuration and workspace.");
  bool verbose = false;
  auto* gateway = app.add_subcommand("gateway", "Start the tavrel gateway.");
  gateway->add_flag("-v,--verbose", verbose, "Verbose output (debug lines)");
  std::string log_file;
  gateway->add_option("--log-file", log_file, "Write the log to this file (bounded in size, one older copy kept)");
  AgentCommandOptions agent_options;
  std::string agent_message;
  auto* agent = app.add_subcommand("agent", "Interact with the agent directly.");
  auto* message_option = agent->add_option("-m,--message", agent_message, "Message to send to the agent");
  agent->add_option("-s,--session", agent_options.session, "Session ID");
  agent->add_flag("--markdown,!--no-markdown", agent_options.markdown, "Render assistant output as Markdown");
  agent->add_flag("--logs,!--no-logs", agent_options.logs, "Show tavrel runtime logs during chat");
  auto* status = app.add_subcommand("status", "Show tavrel status.");
  auto* channels = app.add_subcommand("channels", "Manage channels");
  channels->require_subcommand(1);
  auto* channels_status = channels->add_subcommand("status", "Show channel status.");
  auto* channels_login = channels->add_subcommand("login", "Link device via QR code.");
  int cron_status = 0;
  add_cron_commands(app, cron_status);
  int model_status = 0;
  add_model_commands(app, model_status);
  bool doctor_json = false;
  auto* doctor = app.add_subcommand("doctor", "Check the set-up: configuration, files, model, login, channels, tools.");
  doctor->add_flag("--json", doctor_json, "Print the checks as JSON");
  int mcp_status = 0;
  add_mcp_commands(app, mcp_status);

  if (argc <= 1) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  try {
    // The cron sub-commands run from their parse callbacks; their failures are reported like the others'.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "Error: %s\nRun 'tavrel --help' for usage.\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", e.what());
    return 1;
  }

  return reporting_errors([&] {
    if (onboard->parsed()) return cmd_onboard();
    if (gateway->parsed()) return run_gateway(verbose, log_file);
    if (agent->parsed()) {
      if (message_option->count() > 0) agent_options.message = agent_message;
      return run_agent_command(agent_options);
    }
    if (status->parsed()) return cmd_status();
    if (doctor->parsed()) return cmd_doctor(doctor_json);
    if (channels_status->parsed()) return cmd_channels_status();
    if (channels_login->parsed()) return cmd_channels_login();
    if (app.got_subcommand("cron")) return cron_status;
    if (app.got_subcommand("model")) return model_status;
    if (app.got_subcommand("mcp")) return mcp_status;
    std::fputs(app.help().c_str(), stdout);
    return 0;
  });
}

}  // namespace tavrel::cli
