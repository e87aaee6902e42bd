/*
 * Registers the `mcp` subcommands and carries them out. Listing only reads the configuration,
 * while the tools and test commands look up one server by name and connect to it. Both share one
 * path: with_server validates the entry and blocks on a coroutine that starts the server, waits
 * for it to settle, calls the command's report function and then stops the server. The report's
 * return value travels back through `status` to the caller of add_mcp_commands.
 */
#include "tavrel/cli/mcp_command.hpp"

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tavrel/agent/mcp/server.hpp"
#include "tavrel/agent/mcp/tool_adapter.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::cli {
namespace {

void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Flushes standard output first, so that earlier lines keep their place before the error when both
// streams go to one terminal.
void eprintln(const std::string& line) {
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

// Never the values of env or headers: they hold keys.
std::string describe(const config::McpServerConfig& s) {
  std::string where;
  // A command wins over a url when both are set. With command "npx" and args "-y", "files" the
  // result is "stdio: npx -y files".
  if (!s.command.empty()) {
    where = "stdio: " + s.command;
    for (const auto& a : s.args) where += " " + a;
    if (!s.env.empty()) where += fmt::format(" (env: {} variables)", s.env.size());
  } else if (!s.url.empty()) {
    where = "http: " + s.url;
    if (!s.headers.empty()) where += fmt::format(" (headers: {})", s.headers.size());
  } else {
    where = "neither command nor url is set";
  }
  return where;
}

int cmd_list() {
  const config::Config cfg = config::load_config();
  const auto& servers = cfg.tools.mcp_servers;
  if (servers.empty()) {
    println("No MCP servers configured (tools.mcpServers in " + config::get_config_path().string() + ").");
    return 0;
  }
  for (const auto& [name, s] : servers) {
    std::string flags = s.enabled ? "enabled" : "disabled";
    if (s.trusted) flags += ", trusted";
    flags += ", tool timeout " + json::float_repr(s.tool_timeout) + " s";
    println(fmt::format("{}  {}  [{}]", name, describe(s), flags));
  }
  return 0;
}

// The reference parameters must outlive the coroutine; with_server keeps them in its frame while
// run_sync blocks.
awaitable<void> connect_and_report(agent::mcp::McpServer& server,
                                   const std::function<int(agent::mcp::McpServer&, double)>& report, int& status) {
  const auto started = Clock::now();
  const auto ex = co_await asio::this_coro::executor;
  auto running = Task<void>::spawn(ex, server.run());
  // Waits two seconds longer than the handshake limit, leaving a handshake that uses all of it
  // time to settle before the report.
  const auto until = Clock::now() + agent::mcp::McpServer::kHandshakeTimeout + std::chrono::seconds(2);
  co_await server.wait_settled(until);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // Reported before the cancel below, while a server that connected can still be asked for its
  // tools and protocol.
  status = report(server, ms);
  // Set before the cancel so that the deadline is in place when run() starts to unwind. The wait
  // below allows four seconds against these three, a second's margin.
  server.set_stop_deadline(Clock::now() + std::chrono::seconds(3));
  running.cancel();
  const auto stop_by = Clock::now() + std::chrono::seconds(4);
  co_await running.wait_until(stop_by);
}

// Connects to one server on a private loop and hands it to `report` once it is up (or has failed).
int with_server(const std::string& name, const std::function<int(agent::mcp::McpServer&, double)>& report) {
  const config::Config cfg = config::load_config();
  auto it = cfg.tools.mcp_servers.find(name);
  if (it == cfg.tools.mcp_servers.end()) {
    eprintln("Error: no MCP server named '" + name + "' in tools.mcpServers. Run 'tavrel mcp list'.");
    return 1;
  }
  // The enabled flag is not consulted here, so a disabled entry gets this far too.
  if (it->second.command.empty() && it->second.url.empty()) {
    eprintln("Error: MCP server '" + name + "' has neither command nor url.");
    return 1;
  }
  agent::mcp::McpServer server(name, it->second, cfg.workspace_path(), nullptr);
  // Stays 1 unless the report runs and replaces it.
  int status = 1;
  run_sync(connect_and_report(server, report, status));
  return status;
}

int cmd_tools(const std::string& name) {
  return with_server(name, [&](agent::mcp::McpServer& s, double) {
    if (!s.connected()) {
      eprintln("Error: cannot connect to MCP server '" + s.name() + "': " + s.last_error());
      return 1;
    }
    for (const auto& t : s.tools()) {
      // Without a newline, find gives npos and substr keeps the whole text; "Reads a file.\nTakes
      // a path." gives "Reads a file."
      const std::string first_line = text::strip(t.description.substr(0, t.description.find('\n')));
      println(fmt::format("{}  ({})", t.name, agent::mcp::exposed_tool_name(s.name(), t.name)));
      if (!first_line.empty()) println("    " + first_line);
    }
    if (s.tools().empty()) println("The server offers no tools.");
    return 0;
  });
}

int cmd_test(const std::string& name) {
  return with_server(name, [&](agent::mcp::McpServer& s, double ms) {
    if (!s.connected()) {
      eprintln(fmt::format("{} MCP server '{}' failed: {}", cross_mark(), s.name(), s.last_error()));
      return 1;
    }
    // The cast cuts off the fraction: 812.9 prints as 812.
    println(fmt::format("{} MCP server '{}' answered over {} (protocol {}) in {} ms: {} tools", check_mark(), s.name(),
                        s.transport_kind(), s.protocol_version(), static_cast<int64_t>(ms), s.tools().size()));
    return 0;
  });
}

}  // namespace

void add_mcp_commands(CLI::App& app, int& status) {
  auto* mcp = app.add_subcommand("mcp", "Inspect the configured MCP servers (tools.mcpServers).");
  mcp->require_subcommand(1);
  auto* list = mcp->add_subcommand("list", "List the configured MCP servers.");
  list->callback([&status] { status = cmd_list(); });
  // Static because the callbacks run during parsing, after this function has returned; `status` is
  // captured by reference and must live that long as well.
  static std::string tools_name;
  auto* tools = mcp->add_subcommand("tools", "Connect to a server and list its tools.");
  tools->add_option("name", tools_name, "Server name")->required();
  tools->callback([&status] { status = cmd_tools(tools_name); });
  static std::string test_name;
  auto* test = mcp->add_subcommand("test", "Connect to a server and report whether it answers.");
  test->add_option("name", test_name, "Server name")->required();
  test->callback([&status] { status = cmd_test(test_name); });
}

}  // namespace tavrel::cli
