/*
 * Maps the program's own data and its shipped resources to directories. The data getters build on
 * one another and pass their result through ensure_dir on each call, so a directory deleted while
 * the program runs is asked for again. The resource side creates nothing: its base is chosen once
 * and then reused.
 */
#include "tavrel/config/paths.hpp"

#include <unistd.h>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::config {

std::string safe_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  // Stripping comes after the replacement, so " a/b " gives "a_b"; a name of nothing but white
  // space comes out empty.
  return text::strip(out);
}

std::filesystem::path get_data_path() { return fs::ensure_dir(fs::data_dir()); }

std::filesystem::path get_workspace_path(std::optional<std::string_view> workspace) {
  std::filesystem::path path = workspace ? fs::expand_user(*workspace) : fs::home_dir() / ".tavrel" / "workspace";
  return fs::ensure_dir(path);
}

std::filesystem::path get_sessions_path() { return fs::ensure_dir(get_data_path() / "sessions"); }

std::filesystem::path get_memory_path(std::optional<std::filesystem::path> workspace) {
  // A given workspace is used as it stands: "~" is expanded only in get_workspace_path.
  return fs::ensure_dir((workspace ? *workspace : get_workspace_path()) / "memory");
}

std::filesystem::path get_skills_path(std::optional<std::filesystem::path> workspace) {
  return fs::ensure_dir((workspace ? *workspace : get_workspace_path()) / "skills");
}

std::filesystem::path resource_base() {
  // The error_code overloads make a failed lookup count as "not there" instead of throwing during
  // this one-time initialisation.
  static const std::filesystem::path base = [] {
    std::error_code ec;
    const std::filesystem::path dir = fs::program_dir().value_or(fs::start_dir());
#ifdef TAVREL_SOURCE_DIR
    // A build directory of the source tree: resources come from the tree itself.
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec) &&
        std::filesystem::exists(std::filesystem::path(TAVREL_SOURCE_DIR) / "skills", ec))
      return std::filesystem::path(TAVREL_SOURCE_DIR);
#endif
    return dir;
  }();
  return base;
}

std::filesystem::path get_resource_path(std::string_view relative) {
  // resource_base() is absolute, so this never consults the current directory.
  return std::filesystem::weakly_canonical(resource_base() / relative);
}

}  // namespace tavrel::config
