#pragma once

// "run_python": Python source, inline or from a .py file, run in the interpreter embedded in this
// program (core/python_runtime), so that scripts and skills find numpy, pandas, openpyxl, docx,
// pypdf, PIL and matplotlib without any Python installation of the user's. What the code printed
// comes back as text; every failure is a text too. With the sandbox off the code runs inside this
// process; with it on, in a sandboxed child process of the program (in-process Python could read
// and write whatever the back end can).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/core/sandbox.hpp"

namespace tavrel::agent::tools {

struct RunPythonToolSettings {
  int64_t timeout = 30;  // seconds; the run is abandoned (not stopped) after it
  std::optional<std::filesystem::path> working_dir;
  // The kernel sandbox of a run (its writable workspace is `working_dir`); as for "exec", it may
  // follow the call's restriction to the workspace (`restrict_to_workspace` unless the turn says).
  sandbox::Mode sandbox = sandbox::Mode::off;
  bool sandbox_follows_restriction = false;
  bool restrict_to_workspace = false;
  sandbox::Limits limits;
};

class RunPythonTool : public Tool {
 public:
  RunPythonTool() : RunPythonTool(RunPythonToolSettings{}) {}
  explicit RunPythonTool(RunPythonToolSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return "run_python"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

  const RunPythonToolSettings& settings() const { return settings_; }

 private:
  RunPythonToolSettings settings_;
};

}  // namespace tavrel::agent::tools
