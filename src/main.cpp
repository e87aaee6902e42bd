#include <cstdlib>
#include <filesystem>

#include "tavrel/cli/commands.hpp"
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
  setup_environment();
  return tavrel::cli::run(argc, argv);
}
