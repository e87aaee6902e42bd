#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace tavrel::cli {

// Adds the `cron list|add|remove|enable|run` group to the command tree; `status` receives the exit
// status of the command that ran.
void add_cron_commands(CLI::App& app, int& status);

}  // namespace tavrel::cli
