#pragma once

// Turning HTML fragments into text a model reads: tags stripped, or a light Markdown that keeps links,
// headings, list items and paragraph breaks. The rules are deliberately textual (they work on tag
// syntax, not on a parse tree), so they accept any fragment, including cut-off ones.

#include <string>
#include <string_view>

namespace tavrel::html {

// Character references (named and numeric, with or without the closing ';' where browsers accept
// that) decoded to UTF-8. Unknown names stay as written; numbers out of range or zero become U+FFFD.
std::string decode_entities(std::string_view text);

// Removes script and style elements with their content, then every remaining tag, decodes
// character references and trims white space at both ends.
std::string strip_tags(std::string_view html);

// Runs of spaces and tabs become one space, three or more line feeds two; both ends trimmed.
std::string normalize_whitespace(std::string_view text);

// Links as [text](href), headings as "#"-prefixed lines, list items as "- " lines, line breaks after
// paragraphs and block elements, then tags stripped and white space normalised.
std::string html_to_markdown(std::string_view html);

}  // namespace tavrel::html
