#include "tavrel/core/archive.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "tavrel/core/fs.hpp"

namespace tavrel {
namespace {

// archive, target, total-bytes bound, entry bound, error text buffer and its size.
using ExtractFn = int (*)(const char*, const char*, uint64_t, uint64_t, char*, size_t);

// The unpacking module lives beside the program (the test and benchmark programs are built into the
// same directory) and is opened once, on the first archive.
ExtractFn engine() {
  static std::once_flag once;
  static ExtractFn fn = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const std::string name = "libtavrel_archive.so";
    const auto dir = fs::program_dir();
    const std::string path = dir ? (*dir / name).string() : name;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) fn = reinterpret_cast<ExtractFn>(::dlsym(handle, "tavrel_extract_archive"));
    if (!fn) {
      const char* why = ::dlerror();
      failure = "Cannot load the archive support: " + std::string(why ? why : path);
    }
  });
  if (!fn) throw ArchiveError(failure);
  return fn;
}

}  // namespace

void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                     const ExtractLimits& limits) {
  ExtractFn fn = engine();
  const std::filesystem::path from = fs::absolute(archive);
  uint64_t max_bytes = limits.max_total_bytes;
  if (limits.max_ratio > 0) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(from, ec);
    if (!ec) {
      const uint64_t by_ratio =
          size > (UINT64_MAX / limits.max_ratio) ? UINT64_MAX : std::max(size * limits.max_ratio, limits.ratio_floor);
      max_bytes = std::min(max_bytes, by_ratio);
    }
  }
  char error[1024] = {0};
  if (fn(from.c_str(), fs::absolute(target).c_str(), max_bytes, limits.max_entries, error, sizeof error) != 0)
    throw ArchiveError(error);
}

}  // namespace tavrel
