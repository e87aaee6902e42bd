/*
 * Unpacks archives through a C function found in a shared library that is loaded at the first
 * extraction. The wrapper turns the limits into plain numbers, passes absolute paths and collects
 * dropped links through a callback. A non-zero result becomes an ArchiveError carrying the text
 * the library wrote; warnings about dropped links are logged only after success.
 */
#include "tavrel/core/archive.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel {
namespace {

// archive, target, total-bytes bound, entry bound, links-within-top flag, dropped-link callback and
// its context, error text buffer and its size.
using DroppedFn = void (*)(void*, const char*, const char*);
using ExtractFn = int (*)(const char*, const char*, uint64_t, uint64_t, int, DroppedFn, void*, char*, size_t);

// The unpacking module lives beside the program (the test and benchmark programs are built into the
// same directory) and is opened once, on the first archive.
ExtractFn engine() {
  static std::once_flag once;
  static ExtractFn fn = nullptr;
  // Kept for the life of the process: loading is tried once, and each later call after a failure
  // throws this same text.
  static std::string failure;
  std::call_once(once, [] {
    const std::string name = "libtavrel_archive.so";
    const auto dir = fs::program_dir();
    const std::string path = dir ? (*dir / name).string() : name;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) fn = reinterpret_cast<ExtractFn>(::dlsym(handle, "tavrel_extract_archive"));
    if (!fn) {
      // dlerror clears its message when read, so it is called once and the pointer kept; the path
      // stands in when it has none.
      const char* why = ::dlerror();
      failure = "Cannot load the archive support: " + std::string(why ? why : path);
    }
  });
  if (!fn) throw ArchiveError(failure);
  return fn;
}

}  // namespace

std::vector<DroppedLink> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                         const ExtractLimits& limits) {
  ExtractFn fn = engine();
  const std::filesystem::path from = fs::absolute(archive);
  uint64_t max_bytes = limits.max_total_bytes;
  // With the defaults, a 1 MiB archive may unpack to 100 MiB, while one of 100 KiB gets the 64 MiB
  // floor instead of about 10 MiB. The division test keeps the product from overflowing. If the
  // size can't be read, only the absolute cap applies.
  if (limits.max_ratio > 0) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(from, ec);
    if (!ec) {
      const uint64_t by_ratio =
          size > (UINT64_MAX / limits.max_ratio) ? UINT64_MAX : std::max(size * limits.max_ratio, limits.ratio_floor);
      max_bytes = std::min(max_bytes, by_ratio);
    }
  }
  std::vector<DroppedLink> dropped;
  // A lambda without captures converts to a plain function pointer, so the vector travels through
  // ctx. The names are copied into strings here and need not outlive the call.
  const DroppedFn on_dropped = [](void* ctx, const char* name, const char* to) {
    static_cast<std::vector<DroppedLink>*>(ctx)->push_back({name, to});
  };
  char error[1024] = {0};
  const std::filesystem::path into = fs::absolute(target);
  using Links = ExtractLimits::OutsideLinks;
  // The library takes the link policy as a number: 0 keeps outside links, 1 judges them by the
  // target, 2 by the top directory.
  const int links = limits.outside_links == Links::keep ? 0 : limits.outside_links == Links::drop_outside_target ? 1 : 2;
  if (fn(from.c_str(), into.c_str(), max_bytes, limits.max_entries, links, on_dropped, &dropped, error,
         sizeof error) != 0)
    throw ArchiveError(error);
  for (const auto& link : dropped)
    log::warning("Dropped symbolic link {} -> {} from archive {}: it points outside {}", link.name, link.target,
                 from.filename().string(),
                 links == 2 ? "its top directory" : into.string());
  return dropped;
}

}  // namespace tavrel
