#pragma once

// Finds the readable part of a web page: the article body without the navigation, headers, footers,
// sidebars, comment threads, scripts and styles around it. Blocks are scored by their text (length,
// commas, how much of it is link text) and by class and id hints; the best-scoring container and
// its strong siblings are kept.
//
// Before parsing, a light pass over the markup leaves out what can never be content (scripts, styles,
// comments, navigation and the boxes whose class or id mark them as boilerplate): the parser is
// the expensive part, and most of a portal page's bytes are such. The same pass flattens nesting
// beyond `kMaxNesting` open elements (the parser's scope checks cost time in proportion to the
// depth), and no walk over the tree recurses, so a page nested 100,000 levels deep neither
// overflows the stack nor stalls.
// Blocking (tens of milliseconds for a large page): call it off the event loop.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::html {

inline constexpr size_t kMaxNesting = 256;

struct MainContent {
  std::string title;  // the document's <title>, white space collapsed; "" when there is none
  std::string html;   // the main content as an HTML fragment (only href, src and alt attributes kept)
};

// `document` is UTF-8 (see charset.hpp); invalid bytes are tolerated.
MainContent extract_main_content(std::string_view document);

}  // namespace tavrel::html
