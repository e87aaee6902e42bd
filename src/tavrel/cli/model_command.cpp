/*
 * Provides the `model` subcommands, which show, replace or test the stored choice of model.
 * add_model_commands registers them with CLI11; while the command line is parsed, the chosen
 * callback runs its handler and puts the exit code into the caller's `status`. The handlers share
 * the JSON record behind providers::read_active_provider and write_active_provider, in which any
 * type but "custom" is treated as the cloud. Unusable input is reported by throwing
 * std::runtime_error before anything is written.
 */
#include "tavrel/cli/model_command.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "tavrel/channels/web/model_check.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::cli {
namespace {

using json::Json;

// Flushing after each line keeps the output in step with the prompts, which go to stderr.
void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads a text member leniently: a record that is no object, a missing key and a value of another
// type all give "", so callers have a single case for "not set".
std::string member(const Json& choice, const char* key) {
  if (!choice.is_object()) return {};
  auto it = choice.find(key);
  return it != choice.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One line of standard input; on a terminal the line is asked for and not echoed. The key never
// comes from the command line, where every user of the machine can read it (ps, /proc).
std::string read_key_from_stdin() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  // Set only once echo is really off, which also means `saved` was filled in; the restore below
  // depends on both.
  bool hidden = false;
  if (terminal) {
    // Echo goes off before the question is shown, so nothing typed in answer to it can appear.
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      hidden = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    // The prompt goes to stderr so that standard output carries nothing but results.
    std::fputs("API key: ", stderr);
    std::fflush(stderr);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(std::cin, line));
  // Restored before the throw below, or a failed read would leave the user's shell without echo.
  if (hidden) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  // The Enter key was not echoed either, so the cursor is still on the prompt's line.
  if (terminal) std::fputc('\n', stderr);
  // Raised at end of input with nothing read. A last line without a newline is accepted, and an
  // empty line is returned as "" for the caller to reject.
  if (!got && line.empty()) throw std::runtime_error("no API key on standard input");
  return text::strip(line);
}

int model_show() {
  const Json choice = providers::read_active_provider();
  const std::string type = member(choice, "type");
  if (type != "custom") {
    // A model stored under an unknown type is not shown, since it need not apply to the cloud.
    // "(default)" appears only when no type is stored.
    const std::string model = type == "cloud" ? member(choice, "model") : std::string();
    println("Provider: Tavrel cloud" + std::string(type.empty() ? " (default)" : ""));
    println("Model: " + (model.empty() ? std::string("default") : model));
    return 0;
  }
  const std::string model = member(choice, "model");
  const std::string base = member(choice, "api_base");
  println("Provider: custom API");
  println("API base: " + (base.empty() ? dim("not set") : base));
  println("Model: " + (model.empty() ? dim("not set") : model));
  // Tells whether a key exists without printing any part of it.
  println(std::string("API key: ") + (member(choice, "api_key").empty() ? "not set" : "set"));
  return 0;
}

int model_use_cloud(const std::string& model) {
  Json choice = Json::object();
  choice["type"] = "cloud";
  // Without --model the member is left out rather than stored empty, and model_show then prints
  // "default".
  if (!model.empty()) choice["model"] = model;
  providers::write_active_provider(choice);
  println(check_mark() + " Using the Tavrel cloud" + (model.empty() ? std::string() : " with model " + model));
  return 0;
}

struct CustomOptions {
  std::string base, model, key_env;
};

// The order matters: the options are checked before the key is asked for, so a bad call does not
// prompt, and the record is written last, so a failure on the way leaves the earlier choice in
// place.
int model_use_custom(const CustomOptions& o) {
  // CLI11 makes sure that both options are given, but not that they hold more than blanks, as in
  // --model " ".
  if (text::strip(o.base).empty() || text::strip(o.model).empty())
    throw std::runtime_error("--base and --model must not be empty");
  std::string key;
  if (!o.key_env.empty()) {
    // Secret settings have left the environment by now; setting_variable still knows them.
    auto value = config::setting_variable(o.key_env);
    if (!value || value->empty()) throw std::runtime_error("the environment variable " + o.key_env + " is not set");
    key = *value;
  } else {
    key = read_key_from_stdin();
  }
  // Reached with an empty key when the line on standard input was blank.
  if (key.empty()) throw std::runtime_error("the API key is empty");
  Json choice = Json::object();
  choice["type"] = "custom";
  choice["api_base"] = text::strip(o.base);
  choice["api_key"] = key;
  choice["model"] = text::strip(o.model);
  providers::write_active_provider(choice);
  println(check_mark() + " Using " + choice["model"].get<std::string>() + " at " +
          choice["api_base"].get<std::string>());
  println(dim("Check it with: tavrel model test"));
  return 0;
}

// Exits with 0 only if the API answered; having no custom API chosen counts as a failure too, so a
// script can rely on the status.
int model_test() {
  const Json choice = providers::read_active_provider();
  if (member(choice, "type") != "custom") {
    println("The Tavrel cloud is in use: there is no custom API to test.");
    println(dim("Choose one with: tavrel model use custom --base URL --model NAME"));
    return 1;
  }
  const std::string model = member(choice, "model");
  const std::string base = member(choice, "api_base");
  log::set_level(log::Level::off);  // the outcome is printed below; the provider's lines would repeat it
  const Json result = run_sync(channels::web::check_custom_model(base, member(choice, "api_key"), model));
  // A result without "success" is taken as a failure.
  if (result.value("success", false)) {
    println(check_mark() + " " + model + " at " + base + " answers");
    return 0;
  }
  println(cross_mark() + " " + model + " at " + base + ": " + result.value("error", std::string("测试失败")));
  return 1;
}

}  // namespace

// The callbacks keep a reference to `status` and run during parsing, after this function has
// returned, so the variable must live at least until the parse is over.
void add_model_commands(CLI::App& app, int& status) {
  auto* group = app.add_subcommand("model", "Choose the model: the Tavrel cloud or your own OpenAI-compatible API");
  // Exactly one subcommand is needed, so a bare `tavrel model` is a usage error.
  group->require_subcommand(1);

  auto* show = group->add_subcommand("show", "Show the current model choice (the API key is never shown).");
  show->callback([&status] { status = model_show(); });

  auto* use = group->add_subcommand("use", "Choose the model used from the next message on.");
  use->require_subcommand(1);
  // CLI11 writes the option into this string during the parse, when a local variable would be
  // gone. The callback's copy of the pointer keeps it alive.
  auto cloud_model = std::make_shared<std::string>();
  auto* cloud = use->add_subcommand("cloud", "Use the Tavrel cloud (needs a login token).");
  cloud->add_option("--model", *cloud_model, "Model to ask the cloud for (default: the cloud's choice)");
  cloud->callback([&status, cloud_model] { status = model_use_cloud(*cloud_model); });

  auto custom_opts = std::make_shared<CustomOptions>();
  auto* custom = use->add_subcommand("custom", "Use an OpenAI-compatible API (a local server included).");
  custom->footer(
      "The API key is read from standard input (asked for without echo on a terminal), or from the\n"
      "environment variable named by --key-env; never from the command line, where others can read it.\n"
      "Examples:\n"
      "  tavrel model use custom --base http://127.0.0.1:11434/v1 --model qwen2.5 --key-env OLLAMA_KEY\n"
      "  printf '%s\\n' \"$KEY\" | tavrel model use custom --base https://api.example.com/v1 --model m1");
  custom->add_option("--base", custom_opts->base, "Base URL of the API (ending in /v1 for most servers)")->required();
  custom->add_option("--model", custom_opts->model, "Model name sent to the API")->required();
  custom->add_option("--key-env", custom_opts->key_env, "Name of an environment variable holding the API key");
  // The options are read inside the callback because they are still empty at this point.
  custom->callback([&status, custom_opts] { status = model_use_custom(*custom_opts); });

  auto* test = group->add_subcommand("test", "Send one short request to the chosen custom API.");
  test->callback([&status] { status = model_test(); });
}

}  // namespace tavrel::cli
