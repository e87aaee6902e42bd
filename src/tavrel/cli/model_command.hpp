#pragma once

namespace CLI {
class App;
}

namespace tavrel::cli {

// Adds the `model show|use|test` group: the model choice the desktop application otherwise makes,
// written to the same file. `status` receives the exit status of the command that ran.
void add_model_commands(CLI::App& app, int& status);

}  // namespace tavrel::cli
