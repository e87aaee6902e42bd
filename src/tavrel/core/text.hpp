#pragma once

// UTF-8 text helpers with the semantics of Python's str.
//
// A "character" is a Unicode code point. Input that is not valid UTF-8 is read
// the way bytes.decode("utf-8", "replace") reads it: every maximal invalid
// subpart counts as one U+FFFD. Every function that returns text returns valid
// UTF-8 (invalid input comes back with those replacements), except join(),
// which only concatenates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One step of decoding. `size` is never 0 while pos < s.size(); for an invalid
// subpart `cp` is U+FFFD and `valid` is false. At or past the end: {0, 0, false}.
struct Decoded {
    char32_t cp;
    std::size_t size;
    bool valid;
};
Decoded decode(std::string_view s, std::size_t pos);

bool is_valid_utf8(std::string_view s);
std::string sanitize_utf8(std::string_view s);
// Every byte but the RFC 3986 unreserved ones (letters, digits, "-._~") as %XX: safe as a query value
// or a single path segment.
std::string percent_encode(std::string_view s);
// `s` itself when it has at most `max_len` characters, else its head and `suffix`, `max_len` in all.
std::string truncate_string(std::string_view s, size_t max_len = 100, std::string_view suffix = "...");
std::u32string to_u32(std::string_view s);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

std::size_t length(std::string_view s);
// Byte index in `s` where code point number `n` starts; s.size() when n >= length(s).
std::size_t byte_offset(std::string_view s, std::size_t n_code_points);
std::string prefix(std::string_view s, std::size_t n);  // s[:n]
std::string suffix(std::string_view s, std::size_t n);  // s[-n:], but "" for n == 0
std::string slice(std::string_view s, std::ptrdiff_t start,
                  std::optional<std::ptrdiff_t> stop = std::nullopt);  // s[start:stop]

bool is_space(char32_t c);  // str.isspace()

std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// `chars` is a set of code points; an empty set strips nothing.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// str.split() / str.split(None, maxsplit): runs of white space, no empty parts.
std::vector<std::string> split(std::string_view s);
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit = -1);
// str.split(sep, maxsplit) and str.rsplit(sep, maxsplit); an empty sep throws std::invalid_argument.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// Unicode case mapping: one-to-one mappings from utf8proc, plus the one-to-many
// mappings str.upper()/str.lower() apply (ß -> SS, İ -> i̇) and Greek final sigma.
std::string lower(std::string_view s);
// A..Z to a..z, every other byte as it is (protocol names, host names, file extensions).
std::string lower_ascii(std::string_view s);

// How Python prints a bool in log lines and reprs: "True" or "False".
inline const char* py_bool(bool b) { return b ? "True" : "False"; }
std::string upper(std::string_view s);

// str.replace(from, to); an empty `from` inserts `to` around every code point.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view needle);

}  // namespace tavrel::text
