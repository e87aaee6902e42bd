#include "tavrel/html/entities.hpp"

#include <algorithm>

namespace tavrel::html {
namespace {

// The named character references of the HTML standard, sorted by name (entities.txt, turned into
// this table at build time). A name ending in ';' is the ordinary form; the same name without it is
// listed only where browsers accept the legacy form. Values are UTF-8.
constexpr NamedReference kReferences[] = {
#include "html_entities_table.inc"
};

}  // namespace

std::span<const NamedReference> named_references() { return kReferences; }

const NamedReference* find_named_reference(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kReferences), std::end(kReferences), name,
                                   [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != std::end(kReferences) && it->name == name ? &*it : nullptr;
}

}  // namespace tavrel::html
