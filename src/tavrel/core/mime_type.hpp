#pragma once

// The MIME type of a file from its name, by the platform's ordinary extension table (uploads,
// attachments, images handed to a model).

#include <filesystem>
#include <string>

namespace tavrel {

// Empty when the extension is not in the table.
std::string guess_mime_type(const std::filesystem::path& path);

}  // namespace tavrel
