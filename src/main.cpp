#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/process_start.hpp"

// The full program: every command. `tavrel` answers the quickest ones itself and hands the rest
// to this one (see quick_main.cpp).
int main(int argc, char** argv) {
  tavrel::cli::prepare_process();
  return tavrel::cli::run(argc, argv);
}
