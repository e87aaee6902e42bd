#pragma once

// A private HOME (and quiet logging) for one benchmark; both are put back afterwards, since the
// benchmarks of every component run in the same process.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrel/core/log.hpp"

namespace tavrel::bench {

class BenchHome {
 public:
  explicit BenchHome(log::Level level = log::Level::warning) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", path.c_str(), 1);
    old_level_ = log::level();
    log::set_level(level);
  }
  ~BenchHome() {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    else unsetenv("HOME");
    log::set_level(old_level_);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  std::filesystem::path path;

 private:
  std::optional<std::string> old_home_;
  log::Level old_level_;
};

}  // namespace tavrel::bench
