#include "tavrel/core/archive.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "tavrel/core/fs.hpp"

namespace tavrel {
namespace {

using ExtractFn = int (*)(const char*, const char*, char*, size_t);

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

void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target) {
  ExtractFn fn = engine();
  char error[1024] = {0};
  if (fn(archive.c_str(), target.c_str(), error, sizeof error) != 0) throw ArchiveError(error);
}

}  // namespace tavrel
