#pragma once

// Direct file access for the model: read_file, write_file, edit_file and list_dir. A call may be
// confined to one directory (the workspace, when the permission mode of the moment restricts tools
// to it); the confinement is checked on the fully resolved path, so neither ".." nor a symbolic link
// leads out.
// Every failure is a result text naming the path exactly as the model gave it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::agent::tools {

// The path made absolute against the directory the process started in (fs::start_dir(), what the
// tools' users know as the current directory) with "." and "..", and symbolic
// links resolved component by component, as far as the path exists; the missing rest is appended
// as written. Throws std::runtime_error("Symlink loop from '...'") for a link cycle and
// std::invalid_argument("embedded null byte") for a name holding a NUL character.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether `path` equals `dir` or lies below it, compared component by component (both absolute and
// resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir);

// Base of the four tools: the allowed directory and the shared path rules.
class FilesystemTool : public Tool {
 public:
  // Confined to `allowed_dir` when one is given (unless a call's turn says it is not restricted).
  explicit FilesystemTool(std::optional<std::filesystem::path> allowed_dir = std::nullopt)
      : workspace_(allowed_dir), restrict_(allowed_dir.has_value()) {}
  // Confined to `workspace` for calls restricted to it: by default when `restrict_to_workspace`,
  // otherwise as each call's turn says.
  FilesystemTool(std::filesystem::path workspace, bool restrict_to_workspace)
      : workspace_(std::move(workspace)), restrict_(restrict_to_workspace) {}

  // The directory calls are confined to unless their turn says otherwise.
  std::optional<std::filesystem::path> allowed_dir() const { return restrict_ ? workspace_ : std::nullopt; }

  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 protected:
  // The whole call, confined to `allowed` when set; file work is synchronous and short, and never
  // throws.
  virtual std::string run(const Json& args, const std::optional<std::filesystem::path>& allowed) const = 0;

  // "~" expanded, resolved, and checked against the allowed directory.
  static std::filesystem::path resolve(std::string_view given, const std::optional<std::filesystem::path>& allowed);

 private:
  std::optional<std::filesystem::path> workspace_;
  bool restrict_;
};

class ReadFileTool : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "read_file"; }
  std::string description() const override;
  Json parameters() const override;

 protected:
  std::string run(const Json& args, const std::optional<std::filesystem::path>& allowed) const override;
};

class WriteFileTool : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "write_file"; }
  std::string description() const override;
  Json parameters() const override;

 protected:
  std::string run(const Json& args, const std::optional<std::filesystem::path>& allowed) const override;
};

class EditFileTool : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "edit_file"; }
  std::string description() const override;
  Json parameters() const override;

 protected:
  std::string run(const Json& args, const std::optional<std::filesystem::path>& allowed) const override;
};

class ListDirTool : public FilesystemTool {
 public:
  using FilesystemTool::FilesystemTool;
  std::string name() const override { return "list_dir"; }
  std::string description() const override;
  Json parameters() const override;

 protected:
  std::string run(const Json& args, const std::optional<std::filesystem::path>& allowed) const override;
};

}  // namespace tavrel::agent::tools
