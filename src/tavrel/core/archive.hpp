#pragma once

// Unpacking ZIP and tar.gz archives without ever writing outside the target directory, and without
// letting a small archive fill the disk.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bounds of one extraction. The defaults fit anything tavrel unpacks (speech models of a few GB, a
// browser build) and refuse archive bombs: besides the absolute caps, an archive may expand to at
// most `max_ratio` times its own size (never less than `ratio_floor`), which real data never
// reaches and a file of zeros always does.
struct ExtractLimits {
  uint64_t max_total_bytes = uint64_t{16} << 30;  // sum of the entries' unpacked sizes
  uint64_t max_entries = 200'000;
  uint64_t max_ratio = 100;                       // 0: no ratio bound
  uint64_t ratio_floor = uint64_t{64} << 20;
  // Symbolic links that point outside: kept as they are (for callers that accept no links at all
  // and refuse them in the unpacked tree themselves), or left out when they point outside the
  // target, or outside the top directory of their own path (each top directory a self-contained
  // tree, as a downloaded resource is).
  enum class OutsideLinks { keep, drop_outside_target, drop_outside_top_dir };
  OutsideLinks outside_links = OutsideLinks::keep;

  // For an archive expected to unpack to about `expected_bytes`: at most `factor` times that, and
  // no ratio bound (the expectation is the better judge). 0 expected bytes keeps the defaults.
  static ExtractLimits around(uint64_t expected_bytes, uint64_t factor = 4) {
    ExtractLimits limits;
    if (expected_bytes == 0) return limits;
    limits.max_total_bytes = expected_bytes * factor;
    limits.max_ratio = 0;
    return limits;
  }
};

struct DroppedLink {
  std::string name;    // the entry
  std::string target;  // where it pointed
};

// Unpacks every entry of `archive` (ZIP, tar, tar.gz; detected from the content) below `target`,
// creating it when missing. Entries whose names are absolute, contain "..", or would pass through a
// symbolic link are refused, and so is an archive that passes a limit: the extraction fails with
// ArchiveError, nothing is written outside `target`, and what it had written is removed again.
// With `outside_links` set to drop, symbolic links that point outside (absolute, climbing out with
// "..", or leading out through other links once unpacked) are left out, each with a warning, and
// returned; an entry below such a link refuses the archive.
// File modes are kept (executables stay executable); owners are not. Relative paths count from the
// start directory.
std::vector<DroppedLink> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                         const ExtractLimits& limits = {});

}  // namespace tavrel
