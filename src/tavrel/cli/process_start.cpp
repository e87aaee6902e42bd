#include "tavrel/cli/process_start.hpp"

#include <cstdlib>
#include <filesystem>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::cli {

namespace {

// When a CA list ships with the program, every TLS client trusts exactly it, unless the user points
// SSL_CERT_FILE elsewhere.
void use_bundled_ca_list() {
  if (std::getenv("SSL_CERT_FILE")) return;
  std::error_code ec;
  const auto bundled = config::resource_base() / "certs" / "cacert.pem";
  if (std::filesystem::exists(bundled, ec)) {
    setenv("SSL_CERT_FILE", bundled.c_str(), 1);
    setenv("CURL_CA_BUNDLE", bundled.c_str(), 1);
  }
}

}  // namespace

void prepare_process() {
  // Nothing has started a thread, a child or the interpreter yet, so the environment may change.
  // Relative paths count from the start directory from now on, whatever directory a Python snippet
  // later moves the process to; secrets leave the environment so that no command and no snippet
  // can print them. The umask is read here, once: reading it later means setting it while other
  // threads create files.
  fs::capture_start_dir();
  fs::capture_umask();
  config::withdraw_secret_settings();
  use_bundled_ca_list();
  fs::secure_data_dir();
}

}  // namespace tavrel::cli
