#pragma once

// The model writes Markdown; Telegram shows a small subset of HTML (b, i, u, s, a, code, pre,
// blockquote) and refuses a message whose markup it cannot parse, or that holds more than 4,096
// characters once the markup is taken away. These functions turn Markdown into that subset and
// cut the result into messages that each stand on their own (every piece closes the tags it
// opened and reopens them in the next).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::channels::telegram {

// The most characters (code points, markup not counted) of one Telegram message.
inline constexpr std::size_t MESSAGE_LIMIT = 4096;

// `&`, `<`, `>` and `"` as entities; invalid UTF-8 becomes U+FFFD.
std::string escape_html(std::string_view text);

// Markdown as Telegram HTML: emphasis, strike-through, code spans and blocks (with their language),
// links, block quotes; headings in bold, list items with bullets or numbers, tables as
// preformatted rows, images as links. Raw HTML in the Markdown is shown as text.
std::string markdown_to_html(std::string_view markdown);

// Pieces of `html` (as markdown_to_html writes it) of at most `limit` visible characters each,
// cut at a line break where there is one in the second half of a piece, else at a blank, else
// anywhere outside a tag or entity. Empty input gives no piece.
std::vector<std::string> split_html(std::string_view html, std::size_t limit = MESSAGE_LIMIT);

// What Telegram shows of `html`: the tags removed and the entities decoded (for sending a piece
// as plain text when Telegram refuses its markup).
std::string html_to_text(std::string_view html);

// The number of visible characters of `html`.
std::size_t visible_length(std::string_view html);

}  // namespace tavrel::channels::telegram
