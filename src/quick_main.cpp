// `tavrel`, the program users run. The commands most often typed at a shell (the version, the
// overview help, the status) are answered here: this program holds little besides them, so the
// loader maps and relocates it in a fraction of the time the full program (tavrel-core, beside it)
// needs. Every other command line is handed over unchanged, environment included, to the full
// program in the same process (the PID a caller waits on stays the same).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/process_start.hpp"
#include "tavrel/cli/status_command.hpp"
#include "tavrel/core/fs.hpp"

namespace {

// The full program's own overview help, rendered from its parser when it was built.
#include "overview_help.inc"

constexpr const char* FULL_PROGRAM = "tavrel-core";

int hand_over(char** argv) {
  const auto dir = tavrel::fs::program_dir();
  const std::string path = dir ? (*dir / FULL_PROGRAM).string() : std::string(FULL_PROGRAM);
  if (dir) ::execv(path.c_str(), argv);
  const int error = dir ? errno : ENOENT;
  std::fprintf(stderr, "Error: cannot start %s: %s\n", path.c_str(), std::strerror(error));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tavrel::cli;
  if (cli::asks_for_version(argc, argv)) {
    std::puts(cli::version_line().c_str());
    return 0;
  }
  const std::string_view only = argc == 2 ? argv[1] : "";
  if (cli::asks_for_overview_help(argc, argv)) {
    std::fwrite(OVERVIEW_HELP.data(), 1, OVERVIEW_HELP.size(), stdout);
    return 0;
  }
  if (only == "status") {
    cli::prepare_process();
    try {
      return cli::cmd_status();
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "Error: %s\n", e.what());
      return 1;
    }
  }
  return hand_over(argv);
}
