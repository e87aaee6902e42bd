#pragma once

// Replies go to Feishu as interactive cards: Markdown text elements, with every Markdown table in
// the reply turned into a native card table.

#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"

namespace tavrel::channels::feishu {

// A table element for the Markdown table text (header, separator, body rows), or nullopt when it
// has fewer than three non-empty lines.
std::optional<json::Json> parse_md_table(std::string_view table_text);

// The card's elements for a reply: text between tables as Markdown elements, tables as table
// elements; never empty.
json::Json build_card_elements(std::string_view content);

// The whole card as sent (non-ASCII written as UTF-8).
std::string build_card(std::string_view content);

}  // namespace tavrel::channels::feishu
