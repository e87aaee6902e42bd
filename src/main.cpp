#include <cstdlib>
#include <filesystem>

#include "tavrel/cli/commands.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/utils/paths.hpp"

namespace {

// Before anything else: when a CA list ships with the program, every TLS client trusts exactly it,
// unless the user points SSL_CERT_FILE elsewhere.
void setup_environment() {
  if (!std::getenv("SSL_CERT_FILE")) {
    std::error_code ec;
    auto bundled = tavrel::utils::resource_base() / "certs" / "cacert.pem";
    if (std::filesystem::exists(bundled, ec)) {
      setenv("SSL_CERT_FILE", bundled.c_str(), 1);
      setenv("CURL_CA_BUNDLE", bundled.c_str(), 1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Still single-threaded here: nothing has started a thread, a child or the interpreter, so the
  // environment may change. Relative paths count from the start directory from now on, whatever
  // directory a Python snippet later moves the process to; secrets leave the environment so that
  // no command and no snippet can print them.
  tavrel::fs::capture_start_dir();
  tavrel::config::withdraw_secret_settings();
  setup_environment();
  tavrel::fs::secure_data_dir();
  return tavrel::cli::run(argc, argv);
}
