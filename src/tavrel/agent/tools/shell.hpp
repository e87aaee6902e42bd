#pragma once

// "exec": one command line through /bin/sh, its output handed back as text. A pattern guard turns
// away the commands that destroy data or the machine, and, when tools are confined to the
// workspace, commands that name paths outside it. The guard is a safety net for honest mistakes:
// checks on the text of a command cannot contain a shell. What does contain it is the kernel
// sandbox (core/sandbox), applied to the child when the sandbox mode is not "off".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/sandbox.hpp"

namespace tavrel::agent::tools {

// The eight patterns every ExecTool refuses unless told otherwise (rm -rf, del /q, mkfs, dd if=,
// shutdown, the fork bomb, ...), in the order they are tried.
std::vector<std::string> default_deny_patterns();

struct ExecToolSettings {
  int64_t timeout = 60;  // seconds
  // Where commands run unless the call names a directory; also the directory the workspace
  // restriction measures paths against.
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::string> deny_patterns = default_deny_patterns();
  std::vector<std::string> allow_patterns;  // when not empty, one of them must match
  bool restrict_to_workspace = false;  // unless the call's turn says otherwise
  // The kernel sandbox of the child; its writable workspace is `working_dir`, its CPU limit the
  // timeout. Following the restriction (the setting "auto"), it is "workspace" for a call confined
  // to the workspace and "off" otherwise, and `sandbox` is not read.
  sandbox::Mode sandbox = sandbox::Mode::off;
  bool sandbox_follows_restriction = false;
  sandbox::Limits limits;
};

// The kernel sandbox of one call: `mode`, or when it follows the restriction, "workspace" for a
// call confined to the workspace and "off" otherwise.
sandbox::Mode call_sandbox(sandbox::Mode mode, bool follows_restriction, bool restricted);

// The sandbox limits the configuration sets.
sandbox::Limits sandbox_limits(const config::ExecToolConfig& config);

// The prepared sandbox of a child started for the model: off (null) or the policy of `mode` with
// `workspace` writable and `timeout` CPU seconds. Throws std::system_error when the kernel's part
// cannot be set up.
std::shared_ptr<const sandbox::Prepared> prepare_sandbox(sandbox::Mode mode, const std::optional<std::filesystem::path>& workspace,
                                                         sandbox::Limits limits, int64_t timeout);

// `result` with the sandbox's refusal line added when the sandbox is on and `output` (what the
// failed run printed) carries the kernel's EACCES/EPERM texts.
std::string with_refusal_note(std::string result, sandbox::Mode mode, bool failed, std::string_view output);

// Output of a command or a Python run as the model gets it: longer than 10,000 characters, the
// rest is replaced by "\n... (truncated, {n} more chars)". `dropped_chars` are characters the
// capture already left out of `result` (a bounded capture); they count towards the length and n.
std::string truncate_output(std::string result, uint64_t dropped_chars = 0);

class ExecTool : public Tool {
 public:
  ExecTool() : ExecTool(ExecToolSettings{}) {}
  // Throws RegexError for a pattern that does not compile.
  explicit ExecTool(ExecToolSettings settings);

  std::string name() const override { return "exec"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

  // The refusal text for `command` run with the call's `working_dir` argument (absent or empty:
  // none), or nothing when it may run. `restricted`: whether the call is confined to the workspace
  // (absent: the installed setting).
  std::optional<std::string> guard_command(std::string_view command, const std::optional<std::string>& working_dir,
                                           std::optional<bool> restricted = std::nullopt) const;

  const ExecToolSettings& settings() const { return settings_; }

 private:
  std::filesystem::path effective_dir(const std::optional<std::string>& working_dir) const;

  ExecToolSettings settings_;
  std::vector<Regex> deny_;
  std::vector<Regex> allow_;
};

}  // namespace tavrel::agent::tools
