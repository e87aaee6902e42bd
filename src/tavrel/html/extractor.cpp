#include "tavrel/html/extractor.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace tavrel::html {
namespace {

// ---------------------------------------------------------------------------------------------
// Nesting bound, on the raw markup.

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_'; }

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold children, or whose end tag is implied by the next sibling (so they do
// not nest in the tree however many of them there are), or that exist once per document.
bool never_nests(std::string_view name) {
  // simplify_markup keeps these names off its stack of open elements, so they do not count towards
  // the nesting bound.
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                       "source", "track", "wbr", "keygen", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td",
                       "th", "tbody", "thead", "tfoot", "rb", "rt", "rp", "html", "head", "body", "colgroup"});
}

// Elements whose content is text up to their own end tag.
bool is_raw_text(std::string_view name) {
  return one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

// Finds "</name" (any case) at or after `from`; npos when absent.
size_t find_end_tag(std::string_view doc, size_t from, std::string_view name) {
  // `name` must already be lower case, since only the document's letters are folded. The bounds
  // test inside the loop lets a document end in the middle of a tag name.
  while (true) {
    from = doc.find("</", from);
    if (from == std::string_view::npos) return from;
    size_t i = 0;
    while (i < name.size() && from + 2 + i < doc.size() && lower(doc[from + 2 + i]) == name[i]) ++i;
    if (i == name.size()) return from;
    from += 2;
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing into an arena: the whole tree is released at once, and no recursive destructor runs
// over a deep tree.

class Arena {
 public:
  // Gumbo calls these two through its allocator hooks, with the Arena as userdata. Single releases
  // do nothing because reset takes back the memory of the whole parse.
  static void* allocate(void* self, size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void release(void*, void*) {}

  // Forgets every allocation. Up to `kKeep` bytes of blocks stay for the next parse on this thread:
  // fresh blocks cost a page fault per 4 kB, more than the parse itself.
  void reset() {
    // Blocks of the standard size are kept until 8 MB is reached, which is 32 blocks of 256 kB;
    // larger single allocations are freed. Every pointer handed out before becomes invalid, even
    // into blocks that stay.
    size_t kept = 0;
    std::erase_if(blocks_, [&](const Block& b) {
      if (b.size != kBlock || kept + b.size > kKeep) return true;
      kept += b.size;
      return false;
    });
    used_ = 0;
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{256} << 10;
  static constexpr size_t kKeep = size_t{8} << 20;

  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t size;
  };

  void* take(size_t size) {
    // Rounds up to a multiple of 16 so that the next allocation in the block stays aligned: 20
    // becomes 32, and 32 stays 32.
    size = (size + 15) & ~size_t{15};
    // Requests above 64 kB get a block of their own. next_ and left_ are not touched, so the block
    // in progress goes on serving small requests.
    if (size > kBlock / 4) {
      blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), size});
      // Keep the large block out of the run of reusable ones.
      std::swap(blocks_.back(), blocks_[used_]);
      ++used_;
      return blocks_[used_ - 1].data.get();
    }
    // The unused tail of the old block is given up. It is smaller than the request and therefore
    // under 64 kB.
    if (size > left_) {
      // Blocks kept by reset are used up before a new one is allocated.
      if (used_ == blocks_.size()) blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(kBlock), kBlock});
      next_ = blocks_[used_++].data.get();
      left_ = kBlock;
    }
    void* out = next_;
    next_ += size;
    left_ -= size;
    return out;
  }

  std::vector<Block> blocks_;
  size_t used_ = 0;  // blocks_[0, used_) hold allocations of the current parse
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The page as a flat list in document order: element and text nodes, with the subtree of node i
// being i .. i + size - 1.

struct Node {
  const GumboNode* g;
  int parent;
  int size = 1;
  GumboTag tag = GUMBO_TAG_UNKNOWN;  // GUMBO_TAG_UNKNOWN for text
  bool text = false;
  bool in_link = false;
  bool has_block_child = false;
  int weight = 0;             // class and id hints
  int64_t text_len = 0;       // code points of text in the subtree
  int64_t link_len = 0;       // of which inside links
  int64_t commas = 0;
  int64_t block_text = 0;     // of which inside block children (the rest is the element's own text)
  int64_t block_commas = 0;
  double score = 0;
  bool candidate = false;
};

// Tags whose content never reaches the reader.
bool is_dropped_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_SVG: case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_HEAD: case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_LINK:
    case GUMBO_TAG_META: case GUMBO_TAG_BASE:
      return true;
    default:
      return false;
  }
}

// Tags that normally hold boilerplate. Not always: a never-closed <header> swallows the page, and
// many server-rendered sites wrap the whole body in one <form>.
bool is_boilerplate_tag(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_HEADER: case GUMBO_TAG_FORM:
    case GUMBO_TAG_MENU:
      return true;
    default:
      return false;
  }
}

// Children that break an element's own text into separate blocks.
bool holds_paragraphs(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DL: case GUMBO_TAG_DIV: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE: case GUMBO_TAG_UL: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_FIGURE: case GUMBO_TAG_MAIN: case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ASIDE: case GUMBO_TAG_NAV: case GUMBO_TAG_FORM:
      return true;
    default:
      return false;
  }
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_A: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DL: case GUMBO_TAG_DIV: case GUMBO_TAG_IMG:
    case GUMBO_TAG_OL: case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE: case GUMBO_TAG_UL:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_FIGURE:
      return true;
    default:
      return false;
  }
}

// Class and id hints are words at an edge of a class or id name: "nav" marks "nav", "main-nav",
// "nav_bar" and "mainNav", but not "i-nav_drawer_slide" nor "gigya-share-btns-2", where the word
// sits inside a longer name (often the page's own wrapper). A word may carry a plural "s" or a
// number ("comments", "sidebar2"). Hints of several words ("ad-break") match as many segments; a
// hint in another script than Latin matches anywhere.
bool segment_matches(std::string_view segment, std::string_view word, bool at_edge) {
  if (segment == word) return true;
  if (!at_edge || segment.size() <= word.size() || segment.compare(0, word.size(), word) != 0) return false;
  std::string_view rest = segment.substr(word.size());
  if (rest == "s") return true;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_separator(char c) { return c == '-' || c == '_'; }

void split_segments(std::string_view name, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      if (i > start) out.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
}

bool name_has_hint(const std::vector<std::string_view>& segments, std::string_view hint) {
  if (segments.empty()) return false;
  if (hint.find('-') == std::string_view::npos)  // one word, the common case
    return segment_matches(segments.front(), hint, true) || segment_matches(segments.back(), hint, true);
  thread_local std::vector<std::string_view> words;
  split_segments(hint, words);
  const size_t k = words.size();
  if (k == 0 || segments.size() < k) return false;
  bool front = true, back = true;
  for (size_t i = 0; i < k; ++i) {
    front = front && segment_matches(segments[i], words[i], i + 1 == k);
    back = back && segment_matches(segments[segments.size() - k + i], words[i], i + 1 == k);
  }
  return front || back;
}

// `hints` holds class and id names separated by spaces, lower-cased, with a "-" where a lower-case
// letter met an upper-case one (see `hint_names`).
template <size_t N>
bool has_hint(std::string_view hints, const std::string_view (&list)[N]) {
  thread_local std::vector<std::string_view> segments;
  for (std::string_view hint : list) {
    if (static_cast<unsigned char>(hint[0]) >= 0x80) {
      if (hints.find(hint) != std::string_view::npos) return true;
      continue;
    }
  }
  size_t start = 0;
  while (start < hints.size()) {
    size_t end = hints.find(' ', start);
    if (end == std::string_view::npos) end = hints.size();
    if (end > start) {
      split_segments(hints.substr(start, end - start), segments);
      for (std::string_view hint : list)
        if (static_cast<unsigned char>(hint[0]) < 0x80 && name_has_hint(segments, hint)) return true;
    }
    start = end + 1;
  }
  return false;
}

// Appends a class or id value to `hints` as `has_hint` reads it.
void hint_names(std::string_view raw, std::string& hints) {
  char prev = ' ';
  for (char c : raw) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '\f') c = ' ';
    if (c >= 'A' && c <= 'Z' && prev >= 'a' && prev <= 'z') hints += '-';
    hints += lower(c);
    prev = c;
  }
  hints += ' ';
}

constexpr std::string_view kNegative[] = {
    "comment", "com",    "contact",   "foot",   "footer",   "masthead",  "meta",     "outbrain", "promo",
    "related", "scroll", "shoutbox",  "sidebar", "skyscraper", "sponsor", "shopping", "tags",   "tool",
    "widget",  "nav",    "menu",      "breadcrumb", "share", "social",   "advert",    "banner",  "cookie",
    "popup",   "subscribe", "login",  "recommend", "hot-list", "hotlist", "copyright"};
constexpr std::string_view kPositive[] = {
    "article", "body", "content", "entry", "hentry", "h-entry", "main", "page", "post", "text", "blog",
    "story",   "detail", "正文"};
constexpr std::string_view kUnlikely[] = {
    "ad",      "banner",  "breadcrumb", "breadcrumbs", "combx", "comment", "community", "disqus", "extra",
    "footer",  "gdpr",    "header",     "legends", "menu",    "related",   "remark",    "replies", "rss",
    "shoutbox", "sidebar", "skyscraper", "social", "sponsor", "supplemental", "ad-break", "agegate",
    "pagination", "pager", "popup",     "nav",     "navbar",  "share",     "cookie",    "subscribe",
    "recommend", "copyright"};
constexpr std::string_view kMaybe[] = {"and", "article", "body", "column", "content", "main",
                                                            "shadow", "正文"};

std::string_view text_trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A box whose class, id or role marks it as navigation, comments, sharing buttons and the like.
// `hints` as `has_hint` reads it.
bool is_boilerplate_box(std::string_view hints, std::string_view role) {
  if (one_of(role, {"navigation", "complementary", "banner", "contentinfo", "menu", "menubar", "dialog", "alert"}))
    return true;
  return has_hint(hints, kUnlikely) && !has_hint(hints, kMaybe);
}

// An inline style that hides the element: display none, or visibility hidden (which keeps the space
// but shows nothing).
bool is_hidden_by_style(std::string_view style) {
  if (style.empty()) return false;
  std::string flat;
  for (char c : style)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') flat += lower(c);
  for (std::string_view rule : {"display:none", "visibility:hidden", "visibility:collapse"}) {
    for (size_t at = flat.find(rule); at != std::string::npos; at = flat.find(rule, at + 1)) {
      const size_t end = at + rule.size();
      // Not "display:none-ish" nor a property whose name only ends so ("xdisplay").
      if ((end == flat.size() || flat[end] == ';' || flat[end] == '!') && (at == 0 || flat[at - 1] == ';'))
        return true;
    }
  }
  return false;
}

std::string attribute(const GumboElement& el, const char* name) {
  // A missing attribute and an empty one look the same to the caller. Code that needs to know
  // about mere presence, such as the "hidden" test, asks Gumbo directly.
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
  return a ? std::string(a->value) : std::string();
}

std::string lower_copy(std::string s) {
  for (char& c : s) c = lower(c);
  return s;
}

int64_t code_points(std::string_view s) {
  int64_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" with its two bytes
  // adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

int64_t count_commas(std::string_view s) {
  int64_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Stepping byte by byte is correct in UTF-8, because continuation bytes equal neither ',' nor
    // the two lead bytes tested below.
    if (c == ',') {
      ++n;
    } else if ((c == 0xEF || c == 0xE3) && i + 2 < s.size()) {
      // "，" and "、", the commas of Chinese text.
      const std::string_view three = s.substr(i, 3);
      if (three == "\xEF\xBC\x8C" || three == "\xE3\x80\x81") ++n;
    }
  }
  return n;
}

// The starting score of a container by its tag, before class hints and paragraph points are added.
int tag_bonus(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_DIV: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_SECTION: case GUMBO_TAG_MAIN:
      return 5;
    case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE:
      return 3;
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_OL: case GUMBO_TAG_UL: case GUMBO_TAG_DL: case GUMBO_TAG_DD:
    case GUMBO_TAG_DT: case GUMBO_TAG_LI:
      return -3;
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_TH:
      return -5;
    default:
      return 0;
  }
}

class Page {
 public:
  Page(const GumboNode* root, bool drop_boxes, size_t size_hint) : drop_boxes_(drop_boxes) {
    // A guess of one node per 32 bytes of markup; a wrong guess costs regrowth or spare memory but
    // does not change the result.
    nodes_.reserve(size_hint / 32);
    flatten(root);
  }

  std::string title;

  MainContent extract() {
    MainContent out;
    out.title = choose_title();
    if (nodes_.empty()) return out;
    score();
    const int top = pick_top();
    if (top < 0) return out;
    std::vector<int> parts = with_siblings(top);
    // The title heads the text that web_fetch writes: the article's own first heading that says
    // the same is not repeated under it.
    skip_ = -1;
    for (int part : parts) {
      const int end = part + nodes_[part].size;
      for (int i = part; i < end && skip_ < 0 && !out.title.empty(); ++i)
        if ((nodes_[i].tag == GUMBO_TAG_H1 || nodes_[i].tag == GUMBO_TAG_H2) && text_of(i) == out.title) skip_ = i;
      if (skip_ >= 0) break;
    }
    for (int part : parts) serialize(part, out.html);
    return out;
  }

 private:
  void flatten(const GumboNode* root) {
    struct Item {
      const GumboNode* g;
      int parent;
      bool in_link;
    };
    std::vector<Item> stack{{root, -1, false}};
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      const GumboNode* g = item.g;
      if (g->type == GUMBO_NODE_TEXT || g->type == GUMBO_NODE_CDATA || g->type == GUMBO_NODE_WHITESPACE) {
        if (item.parent < 0) continue;
        Node n{g, item.parent};
        n.text = true;
        n.in_link = item.in_link;
        const std::string_view t = g->v.text.text;
        if (g->type != GUMBO_NODE_WHITESPACE) {
          n.text_len = code_points(t);
          n.commas = count_commas(t);
          if (item.in_link) n.link_len = n.text_len;
        }
        nodes_.push_back(n);
        continue;
      }
      if (g->type == GUMBO_NODE_DOCUMENT) {
        for (size_t i = g->v.document.children.length; i-- > 0;)
          stack.push_back({static_cast<const GumboNode*>(g->v.document.children.data[i]), item.parent, false});
        continue;
      }
      if (g->type != GUMBO_NODE_ELEMENT && g->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboElement& el = g->v.element;
      if (el.tag == GUMBO_TAG_TITLE && title.empty()) title = collect_title(g);
      if (el.tag == GUMBO_TAG_HEAD) {
        for (size_t i = 0; i < el.children.length; ++i) {
          const auto* c = static_cast<const GumboNode*>(el.children.data[i]);
          if (c->type != GUMBO_NODE_ELEMENT) continue;
          if (c->v.element.tag == GUMBO_TAG_TITLE && title.empty()) title = collect_title(c);
          if (c->v.element.tag == GUMBO_TAG_META) note_meta(c->v.element);
        }
        continue;
      }
      if (el.tag == GUMBO_TAG_META) note_meta(el);
      // MathML is text the reader needs (a formula in a sentence); SVG is drawing.
      if (is_dropped_tag(el.tag) || el.tag_namespace == GUMBO_NAMESPACE_SVG) continue;
      if (drop_boxes_ && is_boilerplate_tag(el.tag)) continue;
      if (gumbo_get_attribute(&el.attributes, "hidden")) continue;
      if (const GumboAttribute* a = gumbo_get_attribute(&el.attributes, "aria-hidden");
          a && lower_copy(a->value) == "true")
        continue;
      std::string hints;
      hint_names(attribute(el, "class"), hints);
      hint_names(attribute(el, "id"), hints);
      const std::string role = lower_copy(attribute(el, "role"));
      if (drop_boxes_ && el.tag != GUMBO_TAG_BODY && el.tag != GUMBO_TAG_A && el.tag != GUMBO_TAG_ARTICLE &&
          el.tag != GUMBO_TAG_HTML && is_boilerplate_box(hints, role) && !holds_article(g))
        continue;
      if (is_hidden_by_style(attribute(el, "style"))) continue;
      Node n{g, item.parent};
      n.tag = el.tag;
      n.in_link = item.in_link || el.tag == GUMBO_TAG_A;
      if (has_hint(hints, kNegative)) n.weight -= 25;
      if (has_hint(hints, kPositive)) n.weight += 25;
      if (item.parent >= 0 && is_block(el.tag)) nodes_[item.parent].has_block_child = true;
      const int index = static_cast<int>(nodes_.size());
      if (el.tag == GUMBO_TAG_H1 && h1s_.size() < 8) h1s_.push_back(index);
      nodes_.push_back(n);
      for (size_t i = el.children.length; i-- > 0;)
        stack.push_back({static_cast<const GumboNode*>(el.children.data[i]), index, n.in_link});
    }
    // Children follow their parent, so one backward pass sums every subtree.
    for (size_t i = nodes_.size(); i-- > 0;) {
      const Node& n = nodes_[i];
      if (n.parent < 0) continue;
      Node& p = nodes_[n.parent];
      p.size += n.size;
      p.text_len += n.text_len;
      p.link_len += n.link_len;
      p.commas += n.commas;
      if (!n.text && holds_paragraphs(n.tag)) {
        p.block_text += n.text_len;
        p.block_commas += n.commas;
      }
    }
  }

  // A <main>, or an <h1> with three paragraphs: the page's article, whatever the box is called.
  static bool holds_article(const GumboNode* root) {
    int h1 = 0, p = 0;
    std::vector<const GumboNode*> stack{root};
    while (!stack.empty()) {
      const GumboNode* g = stack.back();
      stack.pop_back();
      if (g->type != GUMBO_NODE_ELEMENT) continue;
      const GumboElement& el = g->v.element;
      if (el.tag == GUMBO_TAG_MAIN) return true;
      h1 += el.tag == GUMBO_TAG_H1;
      p += el.tag == GUMBO_TAG_P;
      if (h1 > 0 && p >= 3) return true;
      for (size_t i = 0; i < el.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
    return false;
  }

  static std::string collect_title(const GumboNode* g) {
    std::string raw;
    for (size_t i = 0; i < g->v.element.children.length; ++i) {
      const auto* c = static_cast<const GumboNode*>(g->v.element.children.data[i]);
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE) raw += c->v.text.text;
    }
    return collapse(raw);
  }

  // The page's own headline metadata, by preference: Open Graph, then Twitter, then Dublin Core.
  void note_meta(const GumboElement& el) {
    std::string key = lower_copy(attribute(el, "property"));
    if (key.empty()) key = lower_copy(attribute(el, "name"));
    const int rank = key == "og:title" ? 3 : key == "twitter:title" ? 2 : (key == "dc.title" || key == "dc:title") ? 1 : 0;
    if (rank <= meta_rank_) return;
    std::string value = collapse(attribute(el, "content"));
    if (value.empty()) return;
    meta_title_ = std::move(value);
    meta_rank_ = rank;
  }

  std::string text_of(int root) const {
    std::string raw;
    const int end = root + nodes_[root].size;
    for (int i = root; i < end; ++i)
      if (nodes_[i].text) raw += nodes_[i].g->v.text.text;
    return collapse(raw);
  }

  static size_t word_count(std::string_view s) {
    size_t n = 0;
    bool in_word = false;
    for (char c : s) {
      const bool space = c == ' ';
      if (!space && !in_word) ++n;
      in_word = !space;
    }
    return n;
  }

  // The article's title rather than the window's: the page's headline metadata when it has some,
  // else the <title> without the site's name before or after it. An h1 that equals a part of the
  // title between separators settles it; otherwise the part before the last separator (or after the
  // first, when that leaves fewer than three words), unless that leaves a fragment.
  std::string choose_title() const {
    if (!meta_title_.empty()) return meta_title_;
    const std::string& t = title;
    std::vector<std::string> h1;
    for (int i : h1s_) h1.push_back(text_of(i));
    if (t.empty()) return h1.size() == 1 ? h1[0] : t;
    static constexpr std::string_view kSeparators[] = {" | ", " - ", " \xE2\x80\x93 ", " \xE2\x80\x94 ",
                                                       " \\ ", " / ", " > ", " \xC2\xBB ", "_", " :: "};
    // Every place where the title splits, as (start, end) of the separator.
    std::vector<std::pair<size_t, size_t>> cuts;
    for (std::string_view sep : kSeparators)
      for (size_t at = t.find(sep); at != std::string::npos; at = t.find(sep, at + 1)) cuts.emplace_back(at, at + sep.size());
    std::sort(cuts.begin(), cuts.end());
    for (const std::string& h : h1) {
      if (h.empty()) continue;
      if (h == t) return t;
      for (const auto& [from, to] : cuts) {
        if (t.compare(0, from, h) == 0 && h.size() == from) return h;
        if (t.size() - to == h.size() && t.compare(to, std::string::npos, h) == 0) return h;
      }
    }
    if (cuts.empty()) return t;
    std::string cur = t.substr(0, cuts.back().first);
    if (word_count(cur) < 3) cur = t.substr(cuts.front().second);
    // A fragment of four words or fewer is likely not the headline, unless only the site was cut.
    std::string without = t;
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) without.replace(it->first, it->second - it->first, " ");
    const size_t words = word_count(cur);
    if (words <= 4 && words + 1 != word_count(without)) return t;
    return text_trim(cur).empty() ? t : std::string(text_trim(cur));
  }

  static std::string collapse(std::string_view raw) {
    std::string out;
    bool space = false;
    for (char c : raw) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        space = !out.empty();
      } else {
        if (space) out += ' ';
        space = false;
        out += c;
      }
    }
    return out;
  }

  double link_density(const Node& n) const {
    // A node without text has density 0, which avoids the division and leaves its score unchanged.
    return n.text_len ? static_cast<double>(n.link_len) / static_cast<double>(n.text_len) : 0.0;
  }

  void touch(int i) {
    Node& n = nodes_[i];
    // The starting value is set just once, so points from earlier paragraphs are not wiped out. A
    // div with a positive class starts at 5 + 25 = 30.
    if (n.candidate) return;
    n.candidate = true;
    n.score = tag_bonus(n.tag) + n.weight;
  }

  // Adds a paragraph's points to the element holding it and, less and less, to four more ancestors.
  void spread(int holder, double points) {
    int ancestor = holder;
    for (int level = 0; level < 5 && ancestor >= 0; ++level, ancestor = nodes_[ancestor].parent) {
      if (nodes_[ancestor].tag == GUMBO_TAG_HTML) break;
      touch(ancestor);
      // Fully for the holder, half for its parent, a level times three above that.
      const double divider = level == 0 ? 1.0 : level == 1 ? 2.0 : level * 3.0;
      nodes_[ancestor].score += points / divider;
    }
  }

  static double points_for(int64_t text_len, int64_t commas) {
    return 1.0 + static_cast<double>(commas) + std::min<double>(static_cast<double>(text_len / 100), 3);
  }

  void score() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node& n = nodes_[i];
      if (n.text) continue;
      const bool paragraph = n.tag == GUMBO_TAG_P || n.tag == GUMBO_TAG_PRE || n.tag == GUMBO_TAG_TD ||
                             n.tag == GUMBO_TAG_BLOCKQUOTE ||
                             ((n.tag == GUMBO_TAG_DIV || n.tag == GUMBO_TAG_SECTION) && !n.has_block_child);
      if (paragraph) {
        if (n.text_len >= 25 && n.parent >= 0) spread(n.parent, points_for(n.text_len, n.commas));
        continue;
      }
      // Text of a box that also holds blocks (lines broken by <br> beside a heading, say) reads as a
      // paragraph of the box itself.
      const bool box = n.tag == GUMBO_TAG_DIV || n.tag == GUMBO_TAG_SECTION || n.tag == GUMBO_TAG_ARTICLE ||
                       n.tag == GUMBO_TAG_MAIN || n.tag == GUMBO_TAG_TD;
      const int64_t own = n.text_len - n.block_text;
      if (box && n.has_block_child && own >= 25 && n.parent >= 0)
        spread(static_cast<int>(i), points_for(own, n.commas - n.block_commas));
    }
    for (Node& n : nodes_)
      if (n.candidate) n.score *= 1.0 - link_density(n);
  }

  bool is_page_root(int i) const {
    return i < 0 || nodes_[i].tag == GUMBO_TAG_BODY || nodes_[i].tag == GUMBO_TAG_HTML || nodes_[i].parent < 0;
  }

  bool inside(int node, int ancestor) const {
    return node > ancestor && node < ancestor + nodes_[ancestor].size;
  }

  int pick_top() const {
    std::vector<int> best;  // the five best candidates, best first
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (!nodes_[i].candidate) continue;
      const int k = static_cast<int>(i);
      auto at = std::find_if(best.begin(), best.end(), [&](int b) { return nodes_[k].score > nodes_[b].score; });
      best.insert(at, k);
      if (best.size() > 5) best.pop_back();
    }
    if (best.empty()) {
      for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].tag == GUMBO_TAG_BODY) return static_cast<int>(i);
      return nodes_.empty() ? -1 : 0;
    }
    int top = best[0];
    const double top_score = nodes_[top].score;
    // An article split into sections, steps or blocks between figures scores as several near-equal
    // candidates: the nearest ancestor holding another of them holds the whole article.
    bool merged = false;
    for (int a = nodes_[top].parent; !is_page_root(a) && !merged; a = nodes_[a].parent) {
      for (size_t k = 1; k < best.size(); ++k) {
        if (top_score <= 0 || nodes_[best[k]].score < 0.75 * top_score || !inside(best[k], a)) continue;
        top = a;
        merged = true;
        break;
      }
    }
    // Climb while an ancestor scores better than the level below it (its paragraphs are spread
    // over several children).
    double last = nodes_[top].score;
    const double threshold = last / 3;
    for (int a = nodes_[top].parent; !is_page_root(a); a = nodes_[a].parent) {
      if (!nodes_[a].candidate) continue;
      if (nodes_[a].score < threshold) break;
      if (nodes_[a].score > last) {
        top = a;
        break;
      }
      last = nodes_[a].score;
    }
    // A wrapper around nothing but the top holds the same text.
    for (int a = nodes_[top].parent; !is_page_root(a) && element_children(a) == 1; a = nodes_[a].parent) top = a;
    return top;
  }

  int element_children(int parent) const {
    int n = 0;
    const int end = parent + nodes_[parent].size;
    for (int i = parent + 1; i < end; i += nodes_[i].size)
      if (!nodes_[i].text || nodes_[i].text_len > 0) ++n;
    return n;
  }

  // The top candidate and those of its siblings that read like part of the same text, in order.
  std::vector<int> with_siblings(int top) const {
    const int parent = nodes_[top].parent;
    if (parent < 0) return {top};
    const double threshold = std::max(10.0, nodes_[top].score * 0.2);
    const std::string top_class = nodes_[top].text ? std::string() : attribute(nodes_[top].g->v.element, "class");
    std::vector<int> parts;
    const int end = parent + nodes_[parent].size;
    for (int i = parent + 1; i < end; i += nodes_[i].size) {
      const Node& s = nodes_[i];
      if (i == top) {
        parts.push_back(i);
        continue;
      }
      if (s.text) continue;
      // A sibling of the same class (the next block of the same article) counts a fifth more.
      const double bonus =
          !top_class.empty() && attribute(s.g->v.element, "class") == top_class ? nodes_[top].score * 0.2 : 0.0;
      bool keep = s.candidate && s.score + bonus >= threshold;
      if (!keep && s.tag == GUMBO_TAG_P) {
        const double density = link_density(s);
        keep = (s.text_len > 80 && density < 0.25) || (s.text_len > 0 && s.text_len <= 80 && density == 0 &&
                                                       count_sentence_end(s) > 0);
      }
      if (keep) parts.push_back(i);
    }
    return parts;
  }

  int count_sentence_end(const Node& s) const {
    // A short paragraph that ends a sentence: ". " or "。" somewhere in its own text.
    const int end = static_cast<int>(&s - nodes_.data()) + s.size;
    for (int i = static_cast<int>(&s - nodes_.data()); i < end; ++i) {
      if (!nodes_[i].text) continue;
      const std::string_view t = nodes_[i].g->v.text.text;
      if (t.find(". ") != std::string_view::npos || t.ends_with(".") || t.find("。") != std::string_view::npos)
        return 1;
    }
    return 0;
  }

  // Lists, tables and boxes inside the content that are mostly links or marked as boilerplate.
  bool is_clutter(int i, int root) const {
    // The chosen part is always written, even if its own weight or links would mark it as clutter;
    // the test concerns what is nested in it.
    if (i == root) return false;
    const Node& n = nodes_[i];
    switch (n.tag) {
      case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_TABLE:
      case GUMBO_TAG_DL: case GUMBO_TAG_ARTICLE:
        break;
      default:
        return false;
    }
    if (n.weight < 0) return true;
    const double density = link_density(n);
    if (density > 0.5) return true;
    // Short boxes are judged more strictly: 150 characters with 30% in links are dropped, unless
    // the class hints add up to +25.
    return density > 0.2 && n.weight < 25 && n.text_len < 200;
  }

  // The parser has already decoded character references, so a literal '<' in the text must be
  // escaped again or it would be read as a tag.
  static void escape_text(std::string_view t, std::string& out) {
    for (char c : t) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
  }

  static void escape_attribute(std::string_view t, std::string& out) {
    for (char c : t) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
      }
    }
  }

  // The address a link keeps in the content: none for in-page anchors and scripts, none for
  // addresses longer than kMaxLinkAddress once their tracking parameters are gone (redirectors and
  // signed tracking links, which would spend the reader's character budget on noise).
  static std::string link_address(std::string_view href) {
    href = text_trim(href);
    if (href.empty() || href[0] == '#') return {};
    std::string low(href.substr(0, 11));
    for (char& c : low) c = lower(c);
    if (low.rfind("javascript:", 0) == 0) return {};
    std::string out(href);
    if (const size_t q = out.find('?'); q != std::string::npos) {
      const size_t hash = out.find('#', q);
      const std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
      const std::string fragment = hash == std::string::npos ? std::string() : out.substr(hash);
      std::string kept;
      size_t start = 0;
      while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view param(query.data() + start, end - start);
        const bool tracking = param.rfind("utm_", 0) == 0 || param.rfind("fbclid=", 0) == 0 ||
                              param.rfind("gclid=", 0) == 0 || param.rfind("spm=", 0) == 0 ||
                              param.rfind("mc_cid=", 0) == 0 || param.rfind("mc_eid=", 0) == 0;
        if (!param.empty() && !tracking) {
          if (!kept.empty()) kept += '&';
          kept += param;
        }
        start = end + 1;
      }
      out = out.substr(0, q) + (kept.empty() ? "" : "?" + kept) + fragment;
    }
    return code_points(out) > static_cast<int64_t>(kMaxLinkAddress) ? std::string() : out;
  }

  static bool is_void(GumboTag tag) {
    switch (tag) {
      case GUMBO_TAG_BR: case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_WBR: case GUMBO_TAG_AREA:
      case GUMBO_TAG_COL: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK:
        return true;
      default:
        return false;
    }
  }

  void open_tag(const Node& n, std::string& out) const {
    if (n.tag == GUMBO_TAG_UNKNOWN || n.tag == GUMBO_TAG_HTML || n.tag == GUMBO_TAG_BODY) return;
    out += '<';
    out += gumbo_normalized_tagname(n.tag);
    const GumboElement& el = n.g->v.element;
    for (const char* name : {"href", "src", "alt"}) {
      if (const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name)) {
        std::string address;
        std::string_view value = a->value;
        if (name[0] == 'h') {
          address = link_address(value);
          if (address.empty()) continue;  // the link's text stays, as plain text
          value = address;
        }
        out += ' ';
        out += name;
        out += "=\"";
        escape_attribute(value, out);
        out += '"';
      }
    }
    out += '>';
  }

  void close_tag(const Node& n, std::string& out) const {
    if (n.tag == GUMBO_TAG_UNKNOWN || n.tag == GUMBO_TAG_HTML || n.tag == GUMBO_TAG_BODY || is_void(n.tag)) return;
    out += "</";
    out += gumbo_normalized_tagname(n.tag);
    out += '>';
  }

  void serialize(int root, std::string& out) const {
    std::vector<int> open;  // elements whose end tag is still to come
    const int end = root + nodes_[root].size;
    for (int i = root; i < end;) {
      while (!open.empty() && i >= open.back() + nodes_[open.back()].size) {
        close_tag(nodes_[open.back()], out);
        open.pop_back();
      }
      const Node& n = nodes_[i];
      if (n.text) {
        escape_text(n.g->v.text.text, out);
        ++i;
        continue;
      }
      if (i == skip_ || is_clutter(i, root)) {
        i += n.size;
        continue;
      }
      open_tag(n, out);
      open.push_back(i);
      ++i;
    }
    while (!open.empty()) {
      close_tag(nodes_[open.back()], out);
      open.pop_back();
    }
  }

  bool drop_boxes_;
  std::vector<Node> nodes_;
  int skip_ = -1;         // a heading left out of the content (it repeats the title)
  std::vector<int> h1s_;  // the first h1 elements
  std::string meta_title_;
  int meta_rank_ = 0;
};


uint64_t name_key(std::string_view name) {
  // The key is compared only for equality within one call. Unsigned overflow wraps by definition,
  // so equal names give equal keys.
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

std::string simplify_markup(std::string_view doc, bool drop_boxes, size_t max_depth) {
  // The elements open at `pos`, as the parser will nest them, by a hash of their names: a flood of
  // stray end tags searches this stack once each.
  std::vector<uint64_t> open;
  std::string out;
  out.reserve(doc.size() / 2);
  size_t copied = 0;  // doc[0, copied) has been dealt with
  auto cut = [&](size_t from, size_t to) {
    if (from > copied) out.append(doc.substr(copied, from - copied));
    copied = std::max(copied, to);
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t box = kNone;  // the level in `open` of a box being left out, while inside it
  size_t box_start = 0;
  // A box left out for its class or id that turns out to hold the article (a <main>, or an <h1>
  // with paragraphs) is a page wrapper with a misleading name: it is read again and kept. Each such
  // pass reads the box twice, so there are at most kMaxRereads of them.
  constexpr int kMaxRereads = 4;
  size_t box_after = 0;   // just after the box's start tag
  bool box_by_name = false;
  int box_h1 = 0, box_p = 0, box_main = 0, rereads = 0;
  auto reread_box = [&](size_t& pos) {
    if (box == kNone || !box_by_name || rereads >= kMaxRereads || !(box_main > 0 || (box_h1 > 0 && box_p >= 3)))
      return false;
    ++rereads;
    open.resize(box + 1);
    pos = box_after;
    box = kNone;
    return true;
  };
  std::string hints, role;
  size_t pos = 0;
  for (;;) {
  while ((pos = doc.find('<', pos)) != std::string_view::npos) {
    if (doc.compare(pos, 4, "<!--") == 0) {
      const size_t end = doc.find("-->", pos + 4);
      const size_t to = end == std::string_view::npos ? doc.size() : end + 3;
      if (box == kNone) cut(pos, to);
      pos = to;
      continue;
    }
    const bool closing = pos + 1 < doc.size() && doc[pos + 1] == '/';
    size_t i = pos + (closing ? 2 : 1);
    if (i >= doc.size() || !is_alpha(doc[i])) {
      ++pos;
      continue;
    }
    std::string name;
    while (i < doc.size() && is_name_char(doc[i])) name += lower(doc[i++]);
    // The attributes, read far enough to find the '>' that really ends the tag.
    hints.clear();
    role.clear();
    size_t tag_end = std::string_view::npos;
    while (i < doc.size()) {
      const char c = doc[i];
      if (c == '>') {
        tag_end = i;
        break;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/') {
        ++i;
        continue;
      }
      std::string attr;
      while (i < doc.size() && doc[i] != '=' && doc[i] != '>' && doc[i] != ' ' && doc[i] != '\t' &&
             doc[i] != '\n' && doc[i] != '\r' && doc[i] != '\f' && !(doc[i] == '/' && attr.size()))
        attr += lower(doc[i++]);
      while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
      if (i >= doc.size() || doc[i] != '=') continue;
      ++i;
      while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\n' || doc[i] == '\r')) ++i;
      size_t value_start = i, value_end;
      if (i < doc.size() && (doc[i] == '"' || doc[i] == '\'')) {
        value_start = i + 1;
        value_end = doc.find(doc[i], value_start);
        if (value_end == std::string_view::npos) break;
        i = value_end + 1;
      } else {
        while (i < doc.size() && doc[i] != '>' && doc[i] != ' ' && doc[i] != '\t' && doc[i] != '\n' &&
               doc[i] != '\r')
          ++i;
        value_end = i;
      }
      if (drop_boxes && box == kNone && !closing && (attr == "class" || attr == "id" || attr == "role")) {
        if (attr == "role") {
          for (size_t k = value_start; k < value_end; ++k) role += lower(doc[k]);
          role += ' ';
        } else {
          hint_names(doc.substr(value_start, value_end - value_start), hints);
        }
      }
    }
    if (tag_end == std::string_view::npos) break;
    const size_t after = tag_end + 1;
    if (closing) {
      // Closes the nearest open element of that name, with everything opened inside it.
      const uint64_t key = name_key(name);
      bool reread = false;
      for (size_t k = open.size(); k-- > 0;) {
        if (open[k] != key) continue;
        if (box != kNone && k <= box) {
          if (reread_box(pos)) {
            reread = true;
            break;
          }
          // The box ends with its own end tag, or with an ancestor's, which stays.
          cut(box_start, k == box ? after : pos);
          box = kNone;
        }
        open.resize(k);
        break;
      }
      if (!reread) pos = after;
      continue;
    }
    if (box != kNone) {
      if (name == "h1") ++box_h1;
      else if (name == "p") ++box_p;
      else if (name == "main") ++box_main;
    }
    if (is_raw_text(name)) {
      const size_t end = find_end_tag(doc, after, name);
      const size_t close = end == std::string_view::npos ? std::string_view::npos : doc.find('>', end);
      const size_t to = close == std::string_view::npos ? doc.size() : close + 1;
      // Only the title's and a plain-text block's text can reach the reader.
      if (box == kNone && name != "title" && name != "xmp") cut(pos, to);
      pos = to;
      continue;
    }
    if (name == "plaintext") break;
    if (never_nests(name) || doc[tag_end - 1] == '/') {
      pos = after;
      continue;
    }
    if (open.size() >= max_depth) {
      if (box == kNone) cut(pos, after);
      pos = after;
      continue;
    }
    open.push_back(name_key(name));
    if (box == kNone) {
      const bool dropped =
          one_of(name, {"template", "svg", "object", "canvas", "select", "button", "noscript"});
      const bool boilerplate =
          drop_boxes && (one_of(name, {"nav", "aside", "footer", "header", "form", "menu"}) ||
                         (!one_of(name, {"body", "html", "a", "article"}) && is_boilerplate_box(hints, text_trim(role))));
      if (dropped || boilerplate) {
        box = open.size() - 1;
        box_start = pos;
        box_after = after;
        box_by_name = !dropped && !one_of(name, {"nav", "aside", "footer", "header", "form", "menu"});
        box_h1 = box_p = box_main = 0;
      }
    }
    pos = after;
  }
    // A box still open at the end of the page.
    if (reread_box(pos)) continue;
    break;
  }
  if (box != kNone) cut(box_start, doc.size());
  cut(doc.size(), doc.size());
  return out;
}

// Counts code points above the space character that lie outside tags. It relies on serialized
// HTML, where '<' and '>' in text and attributes are escaped. A reference counts with all its
// letters, so "&amp;" adds 5.
size_t visible_length(std::string_view html) {
  size_t n = 0;
  bool in_tag = false;
  for (unsigned char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag && (c & 0xC0) != 0x80 && c > ' ') ++n;
  }
  return n;
}

MainContent extract_once(std::string_view document, bool drop_boxes) {
  const std::string markup = simplify_markup(document, drop_boxes, kMaxNesting);
  // Each thread has its own arena, so calls on different threads need no lock.
  thread_local Arena arena;
  // The guard also runs when an exception leaves the function. It is declared before `page`, so
  // the page with its pointers into the arena is destroyed before the memory is reset.
  struct Reset {
    Arena& a;
    ~Reset() { a.reset(); }
  } reset{arena};
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::release;
  options.userdata = &arena;
  // No parse errors are recorded, which would otherwise fill the arena on badly formed pages.
  options.max_errors = 0;
  // Never destroyed through gumbo_destroy_output (which recurses over the tree): the arena goes
  // with everything in it.
  GumboOutput* output = gumbo_parse_with_options(&options, markup.data(), markup.size());
  Page page(output->document, drop_boxes, markup.size());
  // The result owns its strings, so it stays valid after the arena is reset.
  return page.extract();
}

}  // namespace

MainContent extract_main_content(std::string_view document) {
  MainContent strict = extract_once(document, true);
  // Class hints mislead on some pages (a wrapper called "page-with-sidebar" holds everything): when
  // little is left, look again without them and keep whichever found more.
  if (visible_length(strict.html) >= 250) return strict;
  MainContent relaxed = extract_once(document, false);
  // The strict result also wins a tie; the relaxed one must have strictly more visible text.
  return visible_length(relaxed.html) > visible_length(strict.html) ? relaxed : strict;
}

}  // namespace tavrel::html
