#pragma once

#include <string>
#include <string_view>

namespace tavrel::cli {

// Markdown (GitHub flavour: tables, strikethrough, task lists, bare-URL links)
// as terminal text `width` columns wide (<= 0 means terminal_width()).
//
// Headings: level 1 bold cyan, level 2 bold underlined, deeper levels bold.
// Emphasis italic, strong bold, strikethrough struck, inline code cyan, link
// text underlined followed by " (url)" unless the text already is the url.
// Paragraphs wrap (East-Asian wide characters count 2); code blocks are
// indented 4 spaces under a dim language label and never wrap; lists use
// "• " or the written numbering (start and "."/")"), task items "☐"/"☑";
// block quotes get a dim "▌ " bar; rules are a line of "─"; tables use
// Table. Blocks are separated by one blank line.
//
// With colour off the result is the same layout without any escape sequence.
// Control characters in the input (including ESC) are dropped so the text
// cannot drive the terminal. Every line ends with '\n'; empty input gives "".
std::string render_markdown(std::string_view markdown, int width = 0);

}  // namespace tavrel::cli
