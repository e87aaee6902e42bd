#include "tavrel/agent/tools/shell.hpp"

#include "tavrel/agent/tools/catalog.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kMaxOutputChars = 10000;
constexpr CaptureLimit kCaptureLimit{size_t{1} << 20, size_t{1} << 20};

constexpr std::string_view kDangerous = "Error: Command blocked by safety guard (dangerous pattern detected)";
constexpr std::string_view kNotAllowed = "Error: Command blocked by safety guard (not in allowlist)";
constexpr std::string_view kTraversal = "Error: Command blocked by safety guard (path traversal detected)";
constexpr std::string_view kOutside = "Error: Command blocked by safety guard (path outside working dir)";

std::vector<Regex> compile_all(const std::vector<std::string>& patterns) {
  std::vector<Regex> compiled;
  compiled.reserve(patterns.size());
  for (const auto& p : patterns) compiled.emplace_back(p);
  return compiled;
}

bool any_found(const std::vector<Regex>& patterns, std::string_view subject) {
  for (const auto& re : patterns)
    if (re.search(subject)) return true;
  return false;
}

// Windows drive paths ("C:\Users\x") and POSIX paths that start the command or follow white space,
// a pipe or a redirection. A switch such as "/s" looks like a path too and is judged like one.
const Regex& drive_path_pattern() {
  static const Regex re(R"([A-Za-z]:\\[^\s"']+)");
  return re;
}
const Regex& posix_path_pattern() {
  static const Regex re(R"((?:^|[\s|>])(/[^\s"'>]+))");
  return re;
}

std::vector<std::string> candidate_paths(const std::string& command, const std::optional<std::string>& working_dir) {
  std::vector<std::string> found;
  if (working_dir) found.push_back(*working_dir);
  for (const auto& m : drive_path_pattern().finditer(command)) found.emplace_back(m.group(0));
  for (const auto& m : posix_path_pattern().finditer(command)) found.emplace_back(m.group(1));
  return found;
}

// Why the shell could not be started. A working directory that is not there (the cause the model
// can do something about) is worded as the model knows it from Python ("[Errno 2] No such file or
// directory: '/missing'").
std::string start_failure(const std::exception& e, const stdfs::path& cwd) {
  std::error_code ec;
  if (!stdfs::is_directory(fs::absolute(cwd), ec)) {
    const int err = stdfs::exists(fs::absolute(cwd), ec) ? ENOTDIR : ENOENT;
    return fmt::format("[Errno {}] {}: {}", err, std::generic_category().message(err), python_repr(Json(cwd.string())));
  }
  return e.what();
}

}  // namespace

std::vector<std::string> default_deny_patterns() {
  return {
      R"(\brm\s+-[rf]{1,2}\b)",
      R"(\bdel\s+/[fq]\b)",
      R"(\brmdir\s+/s\b)",
      R"(\b(format|mkfs|diskpart)\b)",
      R"(\bdd\s+if=)",
      R"(>\s*/dev/sd)",
      R"(\b(shutdown|reboot|poweroff)\b)",
      R"(:\(\)\s*\{.*\};\s*:)",
  };
}

sandbox::Limits sandbox_limits(const config::ExecToolConfig& config) {
  sandbox::Limits l;
  l.processes = config.max_processes;
  l.file_size_mb = config.max_file_size_mb;
  l.memory_mb = config.max_memory_mb;
  l.open_files = config.max_open_files;
  return l;
}

std::shared_ptr<const sandbox::Prepared> prepare_sandbox(sandbox::Mode mode, const std::optional<stdfs::path>& workspace,
                                                         sandbox::Limits limits, int64_t timeout) {
  if (mode == sandbox::Mode::off) return nullptr;
  limits.cpu_seconds = timeout;
  return sandbox::Prepared::prepare(sandbox::policy_for(mode, workspace.value_or(stdfs::path()), limits));
}

std::string with_refusal_note(std::string result, sandbox::Mode mode, bool failed, std::string_view output) {
  if (mode == sandbox::Mode::off || !failed || !sandbox::looks_refused(output)) return result;
  result += "\n";
  result += sandbox::refusal_note(mode);
  return result;
}

std::string truncate_output(std::string result, uint64_t dropped_chars) {
  const uint64_t length = text::length(result) + dropped_chars;
  if (length <= kMaxOutputChars) return result;
  std::string cut = text::prefix(result, kMaxOutputChars);
  cut += fmt::format("\n... (truncated, {} more chars)", length - kMaxOutputChars);
  return cut;
}

ExecTool::ExecTool(ExecToolSettings settings)
    : settings_(std::move(settings)), deny_(compile_all(settings_.deny_patterns)), allow_(compile_all(settings_.allow_patterns)) {}

std::string ExecTool::description() const { return "Execute a shell command and return its output. Use with caution."; }

Json ExecTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "command": {"type": "string", "description": "The shell command to execute"},
      "working_dir": {"type": "string", "description": "Optional working directory for the command"}
    },
    "required": ["command"]
  })json");
}

stdfs::path ExecTool::effective_dir(const std::optional<std::string>& working_dir) const {
  if (working_dir && !working_dir->empty()) return *working_dir;
  if (settings_.working_dir && !settings_.working_dir->empty()) return *settings_.working_dir;
  return fs::start_dir();
}

sandbox::Mode call_sandbox(sandbox::Mode mode, bool follows_restriction, bool restricted) {
  if (!follows_restriction) return mode;
  return restricted ? sandbox::Mode::workspace : sandbox::Mode::off;
}

std::optional<std::string> ExecTool::guard_command(std::string_view command, const std::optional<std::string>& working_dir,
                                                   std::optional<bool> restricted) const {
  const std::string cmd = text::strip(command);
  const std::string lower = text::lower(cmd);
  if (any_found(deny_, lower)) return std::string(kDangerous);
  if (!allow_.empty() && !any_found(allow_, lower)) return std::string(kNotAllowed);
  if (!restricted.value_or(settings_.restrict_to_workspace)) return std::nullopt;

  if (text::contains(cmd, "..\\") || text::contains(cmd, "../")) return std::string(kTraversal);
  std::optional<std::string> given = working_dir;
  if (given && given->empty()) given.reset();
  const stdfs::path reference = resolve_path(settings_.working_dir && !settings_.working_dir->empty()
                                                 ? *settings_.working_dir
                                                 : effective_dir(given));
  for (const std::string& raw : candidate_paths(cmd, given)) {
    stdfs::path resolved;
    try {
      resolved = resolve_path(raw);
    } catch (const std::exception&) {
      continue;  // names nothing that could be reached
    }
    if (resolved.is_absolute() && !is_within(resolved, reference)) return std::string(kOutside);
  }
  return std::nullopt;
}

awaitable<std::string> ExecTool::execute(Json args, const TurnContext& turn) {
  const bool restricted = turn.restrict_to_workspace.value_or(settings_.restrict_to_workspace);
  const sandbox::Mode mode = call_sandbox(settings_.sandbox, settings_.sandbox_follows_restriction, restricted);
  sandbox::announce(mode);  // once per mode: also one that a switch of the permission mode brought
  std::string command;
  std::optional<std::string> working_dir;
  stdfs::path cwd;
  std::optional<std::string> refusal;
  try {
    command = arg_string(args, "command");
    working_dir = opt_string(args, "working_dir");
    if (working_dir && working_dir->empty()) working_dir.reset();
    cwd = effective_dir(working_dir);
    refusal = guard_command(command, working_dir, restricted);
  } catch (const std::exception& e) {
    co_return fmt::format("Error executing command: {}", e.what());
  }
  if (refusal) co_return *refusal;

  ProcessOptions options;
  try {
    options.sandbox = prepare_sandbox(mode, settings_.working_dir, settings_.limits, settings_.timeout);
  } catch (const std::exception& e) {
    co_return fmt::format("Error executing command: the sandbox could not be set up: {}", e.what());
  }
  options.cwd = fs::absolute(cwd);
  options.timeout = std::chrono::seconds(settings_.timeout);
  // A session of its own: a kill then also reaches what the command started in other groups.
  options.new_session = true;
  // Far more than the 10,000 characters the model is shown; the tail keeps the last words.
  options.out_limit = kCaptureLimit;
  options.err_limit = kCaptureLimit;
  // stdin stays /dev/null: the child runs in a process group of its own (so a time-out can kill
  // everything it started), and a background group that reads the terminal is stopped by SIGTTIN
  // and would only hang until the time limit.
  std::vector<std::string> argv{"/bin/sh", "-c", command};
  ProcessResult run;
  std::optional<std::string> failure;
  try {
    run = co_await run_process(std::move(argv), std::move(options));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = start_failure(e, cwd);
  }
  if (failure) co_return fmt::format("Error executing command: {}", *failure);
  if (run.timed_out) co_return fmt::format("Error: Command timed out after {} seconds", settings_.timeout);

  std::vector<std::string> parts;
  std::string out = text::sanitize_utf8(run.out);
  if (!out.empty()) parts.push_back(std::move(out));
  std::string err = text::sanitize_utf8(run.err);
  // What was dropped from the middle of standard error is taken as printed text.
  if (!text::strip(err).empty() || run.err_dropped.bytes > 0) parts.push_back("STDERR:\n" + err);
  if (run.exit_code != 0) parts.push_back(fmt::format("\nExit code: {}", run.exit_code));
  if (parts.empty()) co_return std::string("(no output)");
  std::string result = truncate_output(text::join(parts, "\n"), run.out_dropped.chars + run.err_dropped.chars);
  co_return with_refusal_note(std::move(result), mode, run.exit_code != 0, run.err + run.out);
}

void install_exec_tool(ToolRegistry& registry, const ToolSetup& setup) {
  ExecToolSettings exec;
  exec.working_dir = setup.workspace;
  exec.timeout = setup.exec_config.timeout;
  exec.restrict_to_workspace = setup.restrict_to_workspace;
  exec.sandbox = sandbox::effective_mode(setup.exec_config.sandbox, setup.restrict_to_workspace);
  // "auto" (or a text that names no mode) follows the permission mode of each call.
  exec.sandbox_follows_restriction = !sandbox::parse_mode(setup.exec_config.sandbox);
  exec.limits = sandbox_limits(setup.exec_config);
  sandbox::announce(exec.sandbox);
  registry.register_tool(std::make_shared<ExecTool>(std::move(exec)));
}

}  // namespace tavrel::agent::tools
