#include "tavrel/agent/tools/python.hpp"

#include "tavrel/agent/tools/catalog.hpp"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrel/agent/tools/shell.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/engines/python_runtime.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {
namespace stdfs = std::filesystem;

std::string RunPythonTool::description() const {
  return "Execute Python code or .py script files using the built-in Python runtime.";
}

Json RunPythonTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "code": {"type": "string", "description": "Python code string to execute"},
      "file": {"type": "string", "description": "Path to .py file to execute"},
      "args": {"type": "string", "description": "Command line arguments to pass to the script (as a JSON array string, e.g., '[\"arg1\", \"arg2\"]')"},
      "working_dir": {"type": "string", "description": "Working directory for execution"}
    },
    "required": []
  })json");
}

awaitable<std::string> RunPythonTool::execute(Json args, const TurnContext& turn) {
  const sandbox::Mode mode =
      call_sandbox(settings_.sandbox, settings_.sandbox_follows_restriction,
                   turn.restrict_to_workspace.value_or(settings_.restrict_to_workspace));
  sandbox::announce(mode);
  PythonJob job;
  std::optional<std::string> file;
  try {
    job.code = opt_string(args, "code");
    file = opt_string(args, "file");
    const std::optional<std::string> args_text = opt_string(args, "args");
    std::optional<std::string> working_dir = opt_string(args, "working_dir");

    if (!job.code && !file) co_return std::string("Error: Either 'code' or 'file' parameter must be provided");
    if (job.code && file) co_return std::string("Error: Use 'code' or 'file' parameter, not both");

    job.argv.push_back(file ? *file : std::string("<string>"));
    if (args_text) {
      Json extra;
      try {
        extra = json::parse(*args_text);
      } catch (const json::ParseError& e) {
        co_return fmt::format("Error: Failed to parse 'args' as JSON: {}", e.what());
      }
      if (!extra.is_array()) co_return std::string(R"(Error: 'args' must be a JSON array string, e.g., '["arg1", "arg2"]')");
      for (auto& element : extra) job.argv.push_back(std::move(element));
    }

    // As given (messages name it so); relative ones count from the directory the program started in.
    stdfs::path cwd;
    if (working_dir && !working_dir->empty()) {
      cwd = *working_dir;
    } else if (settings_.working_dir && !settings_.working_dir->empty()) {
      cwd = *settings_.working_dir;
    } else {
      cwd = fs::start_dir();
    }
    job.cwd = fs::absolute(cwd);

    if (file) {
      const stdfs::path script = stdfs::path(*file).is_absolute() ? stdfs::path(*file) : cwd / *file;
      // Absolute, because the run reads it after changing into the working directory.
      const stdfs::path absolute_script = fs::absolute(script);
      // A skill keeps its scripts in scripts/ and their shared modules in lib/ beside it.
      job.lib_dir = absolute_script.parent_path().parent_path() / "lib";
      std::error_code ec;
      if (!stdfs::exists(absolute_script, ec)) co_return fmt::format("Error: File not found: {}", script.string());
      job.script = absolute_script;
      job.filename = *file;
    }
  } catch (const std::exception& e) {
    co_return fmt::format("Error: {}", e.what());
  }

  const bool inline_code = job.code.has_value();
  PythonOutcome outcome;
  std::optional<std::string> internal;
  std::shared_ptr<const sandbox::Prepared> confined;
  try {
    sandbox::Limits limits = settings_.limits;
#if defined(__SANITIZE_ADDRESS__)
    // The sandboxed child is this program. Built with AddressSanitizer it reserves terabytes of
    // address space for its shadow memory as it starts, which no address-space limit admits: the
    // child would abort before running a line. The other limits still hold it.
    limits.memory_mb = 0;
#endif
    confined = prepare_sandbox(mode, settings_.working_dir, limits, settings_.timeout);
  } catch (const std::exception& e) {
    co_return fmt::format("Error: RuntimeError: the sandbox could not be set up: {}", e.what());
  }
  try {
    if (confined) {
      outcome = co_await run_python_sandboxed(std::move(job), std::chrono::seconds(settings_.timeout), confined);
    } else {
      outcome = co_await PythonRuntime::instance().run(std::move(job), std::chrono::seconds(settings_.timeout));
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    internal = e.what();  // no thread could be started for the run
  }
  if (internal) co_return fmt::format("Error: RuntimeError: {}", *internal);
  switch (outcome.status) {
    case PythonOutcome::Status::timed_out:
      co_return fmt::format("Execution error: Timeout after {} seconds", settings_.timeout);
    case PythonOutcome::Status::raised:
      co_return with_refusal_note(fmt::format("Execution error: {}: {}", outcome.type_name, outcome.message),
                                  mode, true, outcome.message);
    case PythonOutcome::Status::failed:
      co_return with_refusal_note(fmt::format("Error: {}: {}", outcome.type_name, outcome.message), mode, true,
                                  outcome.message);
    case PythonOutcome::Status::finished:
      break;
  }
  std::vector<std::string> parts;
  if (!text::strip(outcome.out).empty()) parts.push_back(outcome.out);
  if (!text::strip(outcome.err).empty()) parts.push_back("STDERR:\n" + outcome.err);
  if (parts.empty()) {
    if (inline_code) co_return std::string("Code executed successfully (no output)");
    co_return fmt::format("Script {} executed successfully (no output)", *file);
  }
  co_return truncate_output(text::join(parts, "\n"), outcome.dropped_chars);
}

void install_python_tool(ToolRegistry& registry, const ToolSetup& setup) {
  RunPythonToolSettings python;
  python.working_dir = setup.workspace;
  python.timeout = setup.exec_config.timeout;
  python.sandbox = sandbox::effective_mode(setup.exec_config.sandbox, setup.restrict_to_workspace);
  python.sandbox_follows_restriction = !sandbox::parse_mode(setup.exec_config.sandbox);
  python.restrict_to_workspace = setup.restrict_to_workspace;
  python.limits = sandbox_limits(setup.exec_config);
  registry.register_tool(std::make_shared<RunPythonTool>(std::move(python)));
}

}  // namespace tavrel::agent::tools
