#pragma once

namespace tavrel::cli {

// `tavrel gateway`: assembles the back end around one bus and runs it until interrupted.
int run_gateway(bool verbose);

}  // namespace tavrel::cli
