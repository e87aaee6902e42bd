#pragma once

namespace tavrel::cli {

// What every command that does real work sets up first, while the process is still single-threaded:
// the start directory, the secrets moved out of the environment, the bundled CA list and a private
// data directory.
void prepare_process();

}  // namespace tavrel::cli
