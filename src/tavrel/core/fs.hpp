#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::fs {

namespace stdfs = std::filesystem;

// The user's home: $HOME when set (tests point it at a temporary directory), else the password entry.
stdfs::path home_dir();

// "~" and "~/..." expanded against home_dir(); anything else unchanged.
stdfs::path expand_user(std::string_view path);

// Creates the directory with parents when missing and returns it.
stdfs::path ensure_dir(const stdfs::path& dir);

// Whole file, or nullopt when it does not exist. Other failures throw std::system_error.
std::optional<std::string> read_file(const stdfs::path& path);

enum class Access { keep, owner_only };

// Writes the whole file through a temporary file in the same directory and a rename, so readers and
// crashes see the old or the new content, never a mix. `owner_only` creates it with mode 0600;
// `keep` keeps an existing file's mode (new files get the default mode). Parent must exist.
// `durable` also syncs the data before the rename (a power cut then keeps the old or the new file);
// without it a crash of the program still never leaves half a file.
void write_file_atomic(const stdfs::path& path, std::string_view content, Access access = Access::keep,
                       bool durable = true);

// Appends to the file (created when missing) and syncs its data, so an appended record survives a crash.
void append_file(const stdfs::path& path, std::string_view content);

// Renames an unreadable file aside to "<name>.corrupt-<timestamp>" and returns the new path.
stdfs::path move_aside_corrupt(const stdfs::path& path);

// The directory of the running program (modules and libraries beside it are opened from there);
// nullopt when it cannot be told.
std::optional<stdfs::path> program_dir();

}  // namespace tavrel::fs
