#pragma once

// Unpacking ZIP and tar.gz archives without ever writing outside the target directory.

#include <filesystem>
#include <stdexcept>

namespace tavrel {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks every entry of `archive` (ZIP, tar, tar.gz; detected from the content) below `target`,
// creating it when missing. Entries whose names are absolute, contain "..", or would pass through a
// symbolic link are refused: the whole extraction fails with ArchiveError and nothing is written
// outside `target` (entries unpacked before the refusal stay). File modes are kept (executables
// stay executable); owners are not.
void extract_archive(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace tavrel
