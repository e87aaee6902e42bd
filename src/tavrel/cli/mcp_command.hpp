#pragma once

namespace CLI {
class App;
}

namespace tavrel::cli {

// Adds `mcp list|tools NAME|test NAME`; `status` receives the exit status of the command that ran.
void add_mcp_commands(CLI::App& app, int& status);

}  // namespace tavrel::cli
