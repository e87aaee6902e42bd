/*
 * Turns HTML fragments into plain text or light Markdown by regular expressions and a hand-written
 * reference decoder. html_to_markdown rewrites links, headings, list items and breaks one after
 * another, then passes the result through strip_tags and normalize_whitespace. strip_tags in turn
 * removes tags and calls decode_entities, which copies text and lets decode_one handle each '&'.
 * The order of the rewriting steps matters, since strip_tags deletes any markup not yet turned
 * into Markdown.
 */
#include "tavrel/html/convert.hpp"

#include <cstdint>

#include "tavrel/core/regex.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/html/entities.hpp"

namespace tavrel::html {
namespace {

// Numeric references that browsers read as windows-1252 instead of C1 controls.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Code points a numeric reference may not produce: they are dropped.
bool is_forbidden(char32_t cp) {
  if ((cp >= 0x1 && cp <= 0x8) || (cp >= 0xE && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || cp == 0xB)
    return true;
  // Catches the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0xFFFE
  // itself.
  return (cp & 0xFFFE) == 0xFFFE;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One reference starting at text[pos] == '&': appends its value and returns the position after it,
// or returns pos when nothing there is a reference.
size_t decode_one(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const size_t start = i;
    uint64_t value = 0;
    while (i < text.size() && (hex ? is_hex(text[i]) : is_digit(text[i]))) {
      const char c = text[i];
      // Setting bit 0x20 lower-cases a letter, so 'F' and 'f' both give 15.
      const int digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      // Once the value is past 0x10FFFF it stops growing but digits are still consumed, so a very
      // long number cannot overflow and is still swallowed whole. For "&#x41;" the value goes 4,
      // then 4 * 16 + 1 = 65, which is 'A'.
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + digit;
      ++i;
    }
    // "&#" or "&#x" without a digit is no reference; returning pos makes the caller keep the '&'
    // as text.
    if (i == start) return pos;
    if (i < text.size() && text[i] == ';') ++i;
    char32_t cp;
    if (value >= 0x80 && value <= 0x9F) {
      cp = kWindows1252[value - 0x80];
    } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      cp = text::kReplacementChar;
    } else if (value == 0x0D) {
      cp = '\r';
    } else {
      cp = static_cast<char32_t>(value);
      // The reference is consumed although nothing is appended, so it vanishes from the text.
      if (is_forbidden(cp)) return i;
    }
    text::append_utf8(out, cp);
    return i;
  }
  // A name: up to 32 characters other than white space, '<', '&', '#' and ';', then an optional ';'.
  size_t end = i;
  while (end < text.size() && end - i < 32) {
    const char c = text[end];
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
    ++end;
  }
  if (end == i) return pos;
  if (end < text.size() && text[end] == ';') ++end;
  const std::string_view name = text.substr(i, end - i);
  // The whole name, with its ';' if present, is tried before shorter ones, so a long name is not
  // mistaken for a legacy name it begins with.
  if (const NamedReference* ref = find_named_reference(name)) {
    out += ref->value;
    return end;
  }
  // The longest legacy name (one without ';') at the front, the rest kept as text.
  for (size_t len = name.size() - 1; len > 1; --len) {
    if (const NamedReference* ref = find_named_reference(name.substr(0, len))) {
      out += ref->value;
      return i + len;
    }
  }
  return pos;
}

const Regex& script_re() {
  // The lazy match stops at the first end tag, so text between two scripts survives.
  static const Regex re(R"(<script[\s\S]*?</script>)", Regex::IGNORECASE);
  return re;
}
const Regex& style_re() {
  static const Regex re(R"(<style[\s\S]*?</style>)", Regex::IGNORECASE);
  return re;
}
const Regex& tag_re() {
  static const Regex re(R"(<[^>]+>)");
  return re;
}

}  // namespace

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const size_t next = decode_one(text, amp, out);
    // An unchanged position means no reference: the '&' is copied and passed, which keeps the loop
    // moving. Decoded output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<".
    if (next == amp) {
      out += '&';
      pos = amp + 1;
    } else {
      pos = next;
    }
  }
  return out;
}

std::string strip_tags(std::string_view html) {
  // Scripts and styles go first, while their tags still mark where the content ends. References
  // are decoded last, so "&lt;b&gt;" yields a literal "<b>" here instead of being removed as a
  // tag.
  std::string s = script_re().sub(html, "");
  s = style_re().sub(s, "");
  s = tag_re().sub(s, "");
  return text::strip(decode_entities(s));
}

std::string normalize_whitespace(std::string_view text) {
  static const Regex blanks(R"([ \t]+)");
  static const Regex breaks(R"(\n{3,})");
  return text::strip(breaks.sub(blanks.sub(text, " "), "\n\n"));
}

std::string html_to_markdown(std::string_view html) {
  static const Regex link(R"(<a\s+[^>]*href=["']([^"']+)["'][^>]*>([\s\S]*?)</a>)", Regex::IGNORECASE);
  static const Regex heading(R"(<h([1-6])[^>]*>([\s\S]*?)</h\1>)", Regex::IGNORECASE);
  static const Regex item(R"(<li[^>]*>([\s\S]*?)</li>)", Regex::IGNORECASE);
  static const Regex block_end(R"(</(p|div|section|article)>)", Regex::IGNORECASE);
  static const Regex line_break(R"(<(br|hr)\s*/?>)", Regex::IGNORECASE);

  // Links come first because the heading and item steps run strip_tags on their content, which
  // would delete the <a> and lose its address. `<a href="/x">here</a>` becomes "[here](/x)", which
  // later steps see as plain text.
  std::string s = link.sub(html, [](const Regex::Match& m) {
    return "[" + strip_tags(m.group(2)) + "](" + std::string(m.group(1)) + ")";
  });
  // The \1 in the pattern demands an end tag of the same level. `<h2>News</h2>` gives level 2 and
  // the line "## News".
  s = heading.sub(s, [](const Regex::Match& m) {
    const int level = m.group(1)[0] - '0';
    return "\n" + std::string(level, '#') + " " + strip_tags(m.group(2)) + "\n";
  });
  s = item.sub(s, [](const Regex::Match& m) { return "\n- " + strip_tags(m.group(1)); });
  // End tags alone are replaced; the matching start tags fall to the final strip_tags.
  s = block_end.sub(s, "\n\n");
  s = line_break.sub(s, "\n");
  return normalize_whitespace(strip_tags(s));
}

}  // namespace tavrel::html
