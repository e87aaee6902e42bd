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
// A link in the content keeps its address only up to this many characters (after tracking
// parameters are dropped); a longer one leaves the link's text alone.
inline constexpr size_t kMaxLinkAddress = 200;

struct MainContent {
  // The article's title, white space collapsed: the page's headline metadata (og:title and the
  // like), else the <title> without the site's name around it; "" when there is none.
  std::string title;
  // The main content as an HTML fragment (only href, src and alt attributes kept; see
  // kMaxLinkAddress).
  std::string html;
};

// `document` is UTF-8 (see charset.hpp); invalid bytes are tolerated.
MainContent extract_main_content(std::string_view document);

}  // namespace tavrel::html
