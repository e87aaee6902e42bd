#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace tavrel::digest {

// SHA-256 of a file's contents as 64 lowercase hex digits, read in 64 KiB pieces. Returns nullopt
// when `stop` is requested between two pieces; throws std::system_error when the file cannot be
// opened or read.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, const std::stop_token& stop = {});

}  // namespace tavrel::digest
