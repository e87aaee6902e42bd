#pragma once

// The table of named character references ("&amp;", "&nbsp;", "&eacute;", ...).

#include <span>
#include <string_view>

namespace tavrel::html {

struct NamedReference {
  std::string_view name;   // without the leading '&'; with the trailing ';' where the form has one
  std::string_view value;  // UTF-8
};

std::span<const NamedReference> named_references();
// The entry for exactly `name`, or null.
const NamedReference* find_named_reference(std::string_view name);

}  // namespace tavrel::html
