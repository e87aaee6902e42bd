#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel::base64 {

// Standard alphabet with padding.
std::string encode(std::string_view bytes);
// Accepts the standard alphabet with or without padding; white space is skipped. Throws
// std::invalid_argument on any other character or a truncated final group.
std::string decode(std::string_view text);

}  // namespace tavrel::base64
