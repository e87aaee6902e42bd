/*
 * Treats byte strings as sequences of Unicode code points: it decodes, measures, cuts, splits,
 * strips, changes case and replaces. decode() is the base: it reads one code point or one invalid
 * piece and reports how many bytes to advance, and the scanning loops add up those sizes.
 * Functions that search or cut first pass their input through valid_view(), which copies only when
 * a repair is needed, and then work on byte offsets that fall on character boundaries. Case
 * mapping takes single code points from utf8proc and adds a table and a context rule for what
 * one-to-one mapping cannot express. There is no mutable shared state, so calls need no particular
 * order.
 */
#include "tavrel/core/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace tavrel::text {

namespace {

// Continuation bytes have the top bits 10: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives
// 0xC0 and ASCII gives 0x00 or 0x40.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Returns `s` when it is valid UTF-8, otherwise a repaired copy held in `storage`.
// Everything below works on valid text so that byte searches cannot match half a
// character and each U+FFFD is exactly one code point.
std::string_view valid_view(std::string_view s, std::string& storage) {
    // The result points either into the caller's bytes or into `storage`, so both must outlive the
    // view. That is why callers declare `storage` as a local before the view and return a
    // std::string rather than the view.
    if (is_valid_utf8(s)) return s;
    storage = sanitize_utf8(s);
    return storage;
}

// Start of the code point that ends at `end` (valid text only).
std::size_t prev_start(std::string_view v, std::size_t end) {
    // `end` must be greater than 0, or the subtraction wraps around. Callers check this first:
    // skip_back() through `end > floor`, suffix() through `start > 0`.
    std::size_t i = end - 1;
    while (i > 0 && is_cont(static_cast<unsigned char>(v[i]))) --i;
    return i;
}

// Byte offset of code point `n` in valid text, clamped to v.size().
std::size_t offset_in_valid(std::string_view v, std::size_t n) {
    // Each round steps over one lead byte and then its continuation bytes. For "aé" and n = 2, i
    // goes to 1, then to 2, then past the second byte of é to 3.
    std::size_t i = 0;
    while (n > 0 && i < v.size()) {
        ++i;
        while (i < v.size() && is_cont(static_cast<unsigned char>(v[i]))) ++i;
        --n;
    }
    return i;
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only in
// valid text. On raw input a stray 0x80 would count as 0 here, but as 1 in length().
std::size_t length_of_valid(std::string_view v) {
    std::size_t n = 0;
    for (char c : v) n += !is_cont(static_cast<unsigned char>(c));
    return n;
}

// Differs from is_space(): 0x1F is white space there but ends no line here. A "\r\n" pair is two
// breaks to this function; splitlines() joins them into one.
bool is_line_break(char32_t c) {
    switch (c) {
        case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
        case 0x85: case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

// Invalid bytes in `chars` turn into U+FFFD in the set, so they match the U+FFFD that valid_view()
// puts into a repaired subject.
std::u32string code_point_set(std::string_view chars) { return to_u32(chars); }

// A linear search, so the order of the set and duplicates in it do not affect the result.
bool in_set(const std::u32string& set, char32_t c) {
    return set.find(c) != std::u32string::npos;
}

// Returns the byte offset of the first code point that `pred` rejects, or v.size() when it accepts
// them all.
template <class Pred>
std::size_t skip_front(std::string_view v, Pred pred) {
    std::size_t i = 0;
    while (i < v.size()) {
        Decoded d = decode(v, i);
        if (!pred(d.cp)) break;
        i += d.size;
    }
    return i;
}

// Walks back from the end and returns the offset just after the last code point that `pred`
// rejects, never going below `floor`. Callers that strip both sides pass the result of
// skip_front(), so for three spaces both offsets are 3 and the length e - b is 0 instead of
// wrapping around.
template <class Pred>
std::size_t skip_back(std::string_view v, std::size_t floor, Pred pred) {
    std::size_t end = v.size();
    while (end > floor) {
        std::size_t start = prev_start(v, end);
        if (!pred(decode(v, start).cp)) break;
        end = start;
    }
    return end;
}

// A negative limit means no limit; 0 stays 0, so the split loops do not run and the text comes
// back as one piece at most.
std::size_t max_count(int maxsplit) {
    return maxsplit < 0 ? std::numeric_limits<std::size_t>::max()
                        : static_cast<std::size_t>(maxsplit);
}

// One-to-many upper-case mappings of str.upper() (SpecialCasing.txt, unconditional).
struct Expansion {
    char32_t cp;
    // Mappings of two code points leave the last slot 0, and upper() skips zeros when it writes
    // them out.
    char32_t to[3];
};
// Must stay sorted by `cp`, ascending and without duplicates, because upper_expansion() runs a
// binary search on it. An entry out of place could hide itself and others.
constexpr Expansion kUpperExpansions[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}}, {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}}, {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}}, {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}}, {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}}, {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}}, {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}}, {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}}, {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}}, {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}}, {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}}, {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}}, {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}}, {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}}, {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}}, {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}}, {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}}, {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}}, {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}}, {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}}, {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}}, {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}}, {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}}, {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}}, {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}}, {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}}, {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};

const Expansion* upper_expansion(char32_t c) {
    // lower_bound gives the first entry not less than `c`, which may be a larger one, so the
    // equality test below decides whether there is a mapping at all. nullptr tells upper() to use
    // the one-to-one mapping.
    auto it = std::lower_bound(std::begin(kUpperExpansions), std::end(kUpperExpansions), c,
                               [](const Expansion& e, char32_t v) { return e.cp < v; });
    return it != std::end(kUpperExpansions) && it->cp == c ? it : nullptr;
}

utf8proc_category_t category(char32_t c) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

// Letters of category Lu, Ll and Lt are cased outright. The mapping test adds characters outside
// those categories that still have a case partner, such as the Roman numeral U+2160, whose lower
// case is U+2170.
bool is_cased(char32_t c) {
    auto cat = category(c);
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT)
        return true;
    auto i = static_cast<utf8proc_int32_t>(c);
    return utf8proc_tolower(i) != i || utf8proc_toupper(i) != i;
}

// Characters that is_final_sigma() looks through when it searches for the neighbouring letters,
// such as combining marks and apostrophes, so that an accent or an apostrophe does not count as
// the end of a word.
bool is_case_ignorable(char32_t c) {
    switch (category(c)) {
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    switch (c) {  // Word_Break MidLetter, MidNumLet, Single_Quote
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// Capital sigma lowers to final sigma at the end of a word, as str.lower() does.
bool is_final_sigma(const std::u32string& u, std::size_t i) {
    std::size_t j = i;
    while (j > 0 && is_case_ignorable(u[j - 1])) --j;
    // A sigma with no cased letter before it is not final, so a lone "Σ" becomes the ordinary σ.
    if (j == 0 || !is_cased(u[j - 1])) return false;
    j = i + 1;
    while (j < u.size() && is_case_ignorable(u[j])) ++j;
    // Final when, after the ignorable characters, the text ends or an uncased character follows.
    // In "ΟΔΟΣ" the sigma at index 3 has Ο before it and nothing after it, so it becomes ς.
    return j == u.size() || !is_cased(u[j]);
}

}  // namespace

// The lead byte fixes how many continuation bytes must follow and the allowed range of the second
// byte; the loop then checks and adds them one at a time. A failure reports the bytes accepted so
// far as one invalid piece, so a caller that adds `size` always moves on.
Decoded decode(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return {0, 0, false};
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // 0x80 to 0xBF are continuation bytes with no lead byte, and 0xC0 and 0xC1 could only start
    // overlong forms of ASCII.
    if (b0 < 0xC2) {
        return {kReplacementChar, 1, false};
    } else if (b0 < 0xE0) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        need = 2;
        cp = b0 & 0x0F;
        // Narrowing the second byte is enough to reject these forms early: E0 80 would encode a
        // value below 0x800, and ED A0 would begin the surrogate range at U+D800.
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        else if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 < 0xF5) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {kReplacementChar, 1, false};
    }
    // A maximal invalid subpart is the longest prefix of a well-formed sequence.
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside a sequence: E2 82 at the very end fails at k = 2 and gives one
        // replacement of size 2.
        if (pos + k >= s.size()) return {kReplacementChar, k, false};
        unsigned char b = byte(pos + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
        // The offending byte is not consumed, because it may start a character of its own. For E2
        // 41 the size is 1, and the next call reads 'A'.
        if (!ok) return {kReplacementChar, k, false};
        // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 and then to
        // 0x20AC, the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII bytes skip the call to decode(), which keeps the check cheap, as valid_view() runs
        // it on its whole input.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode(s, i);
        if (!d.valid) return false;
        i += d.size;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    // Only a first guess: an invalid piece of one byte grows to the three bytes of U+FFFD, so the
    // string may still reallocate.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        Decoded d = decode(s, i);
        if (d.valid) out.append(s.substr(i, d.size));
        else append_utf8(out, kReplacementChar);
        i += d.size;
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // The byte count is an upper limit here, since every decoded step uses at least one byte.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        out.push_back(d.cp);
        i += d.size;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // Replacing these values first keeps the output valid UTF-8 and ensures that four bytes are
    // enough for the last branch.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes 0xC0 | 3 = C3, followed by 0x80 | 0x29 = A9. The longer forms follow the
        // same pattern with more groups of six bits.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// Counts decode() steps on the raw bytes without making a repaired copy. The result agrees with
// the repaired text, where each invalid piece is also one code point.
std::size_t length(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).size;
    return n;
}

// The offset refers to the caller's own bytes, even when they are invalid. It must not be applied
// to a repaired copy, whose byte positions can differ; offset_in_valid() serves that case.
std::size_t byte_offset(std::string_view s, std::size_t n_code_points) {
    std::size_t i = 0;
    for (; n_code_points > 0 && i < s.size(); --n_code_points) i += decode(s, i).size;
    return i;
}

std::string prefix(std::string_view s, std::size_t n) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    return std::string(v.substr(0, offset_in_valid(v, n)));
}

std::string suffix(std::string_view s, std::size_t n) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    // Walks back from the end, so the cost depends on `n` and not on the length of the text. With
    // n = 0 the start stays at the end and the result is empty; a large `n` stops at 0 and gives
    // the whole text.
    std::size_t start = v.size();
    for (; n > 0 && start > 0; --n) start = prev_start(v, start);
    return std::string(v.substr(start));
}

// Works in code points first and turns them into byte offsets last. For "héllo" with start -3 and
// stop -1, len is 5, b is 2 and e is 4; the byte offsets are 3 and 5, which gives "ll".
std::string slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> stop) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    const auto len = static_cast<std::ptrdiff_t>(length_of_valid(v));
    auto clamp = [len](std::ptrdiff_t i) {
        // The length is added only once; what is still negative is clamped: -9 with length 5
        // becomes -4 and then 0.
        if (i < 0) i += len;
        return std::clamp<std::ptrdiff_t>(i, 0, len);
    };
    std::ptrdiff_t b = clamp(start);
    std::ptrdiff_t e = clamp(stop.value_or(len));
    // Needed before the casts below: a negative e - b would turn into a huge unsigned count and
    // return the rest of the text.
    if (e <= b) return {};
    std::size_t from = offset_in_valid(v, static_cast<std::size_t>(b));
    // Counts on from `from` instead of scanning the text from its start again.
    std::size_t to = from + offset_in_valid(v.substr(from), static_cast<std::size_t>(e - b));
    return std::string(v.substr(from, to - from));
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends at U+200A, so the zero-width space U+200B is not white space and
            // strip() keeps it.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string strip(std::string_view s) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    std::size_t b = skip_front(v, is_space);
    std::size_t e = skip_back(v, b, is_space);
    return std::string(v.substr(b, e - b));
}

std::string lstrip(std::string_view s) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    return std::string(v.substr(skip_front(v, is_space)));
}

std::string rstrip(std::string_view s) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    return std::string(v.substr(0, skip_back(v, 0, is_space)));
}

// `chars` is a set, not a prefix or suffix to remove: stripping "abcba" with "ab" leaves "c".
std::string strip(std::string_view s, std::string_view chars) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    auto set = code_point_set(chars);
    auto pred = [&](char32_t c) { return in_set(set, c); };
    std::size_t b = skip_front(v, pred);
    std::size_t e = skip_back(v, b, pred);
    return std::string(v.substr(b, e - b));
}

std::string lstrip(std::string_view s, std::string_view chars) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    auto set = code_point_set(chars);
    return std::string(v.substr(skip_front(v, [&](char32_t c) { return in_set(set, c); })));
}

std::string rstrip(std::string_view s, std::string_view chars) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    auto set = code_point_set(chars);
    return std::string(v.substr(0, skip_back(v, 0, [&](char32_t c) { return in_set(set, c); })));
}

std::vector<std::string> split(std::string_view s) { return split_whitespace(s, -1); }

// Each round skips white space and then takes one word; what remains when the limit is reached
// becomes the last part. "  a b  c " with maxsplit 1 gives "a" and "b  c ": the rest loses its
// leading white space but keeps its trailing one.
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    std::vector<std::string> out;
    std::size_t left = max_count(maxsplit);
    std::size_t i = 0;
    // Also hands back the size of the code point it looked at. The loops rely on this: the
    // condition sets `n` before the body adds it to `i`.
    auto space_at = [&](std::size_t at, std::size_t* size) {
        Decoded d = decode(v, at);
        *size = d.size;
        return is_space(d.cp);
    };
    std::size_t n = 0;
    for (; left > 0; --left) {
        while (i < v.size() && space_at(i, &n)) i += n;
        // Trailing white space ends the loop here, before an empty part could be added.
        if (i == v.size()) break;
        std::size_t j = i;
        while (i < v.size() && !space_at(i, &n)) i += n;
        out.emplace_back(v.substr(j, i - j));
    }
    if (i < v.size()) {  // maxsplit reached: the rest, without its leading white space
        while (i < v.size() && space_at(i, &n)) i += n;
        if (i < v.size()) out.emplace_back(v.substr(i));
    }
    return out;
}

// k splits give k + 1 parts, and empty parts are kept: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
    // An empty separator would be found at `i` every time without moving it forward, so the loop
    // would not end when there is no limit.
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::string storage, sep_storage;
    std::string_view v = valid_view(s, storage);
    std::string_view p = valid_view(sep, sep_storage);
    std::vector<std::string> out;
    std::size_t i = 0;
    for (std::size_t left = max_count(maxsplit); left > 0; --left) {
        std::size_t at = v.find(p, i);
        if (at == std::string_view::npos) break;
        out.emplace_back(v.substr(i, at - i));
        i = at + p.size();
    }
    out.emplace_back(v.substr(i));
    return out;
}

// Collects parts from the right and reverses them at the end. "a,b,c" with maxsplit 1 takes "c",
// leaves "a,b" as the remainder and returns "a,b" and "c".
std::vector<std::string> rsplit(std::string_view s, std::string_view sep, int maxsplit) {
    if (sep.empty()) throw std::invalid_argument("empty separator");
    std::string storage, sep_storage;
    std::string_view v = valid_view(s, storage);
    std::string_view p = valid_view(sep, sep_storage);
    std::vector<std::string> out;
    std::size_t end = v.size();
    for (std::size_t left = max_count(maxsplit); left > 0 && end >= p.size(); --left) {
        // Cutting the view at `end` keeps a match from overlapping the separator already used.
        // "aaa" split by "aa" gives "a" and "" here, whereas split() gives "" and "a".
        std::size_t at = v.substr(0, end).rfind(p);
        if (at == std::string_view::npos) break;
        out.emplace_back(v.substr(at + p.size(), end - at - p.size()));
        end = at;
    }
    out.emplace_back(v.substr(0, end));
    std::reverse(out.begin(), out.end());
    return out;
}

// A break ends a line rather than separating two, so "a\r\nb\n" gives "a" and "b" with no empty
// last line, and an empty text gives no lines.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::string storage;
    std::string_view v = valid_view(s, storage);
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < v.size()) {
        std::size_t j = i;
        Decoded d{};
        while (i < v.size() && !is_line_break((d = decode(v, i)).cp)) i += d.size;
        std::size_t eol = i;
        if (i < v.size()) {
            // "\r\n" is consumed as one break. Otherwise `d` still holds the break on which the
            // loop above stopped, and its size counts: U+2028 takes 3 bytes.
            i += (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ? 2 : d.size;
            if (keepends) eol = i;
        }
        out.emplace_back(v.substr(j, eol - j));
    }
    return out;
}

namespace {

// The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
// negative and pass as ASCII.
bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// Safe to run on UTF-8 without decoding, because the bytes of a multi-byte character are all 0x80
// or above and never fall in A..Z.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string lower(std::string_view s) {
    // ASCII maps to ASCII: no character tables for the common case.
    if (all_ascii(s)) return lower_ascii(s);
    // The whole text is decoded up front because the sigma rule looks at neighbours on both sides
    // by index.
    std::u32string u = to_u32(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        char32_t c = u[i];
        if (c == 0x130) {  // İ -> i + combining dot above
            append_utf8(out, U'i');
            append_utf8(out, 0x307);
        } else if (c == 0x3A3) {
            append_utf8(out, is_final_sigma(u, i) ? 0x3C2 : 0x3C3);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
        }
    }
    return out;
}

// Works code point by code point straight from the bytes, since unlike in lower() no mapping here
// depends on neighbours.
std::string upper(std::string_view s) {
    if (all_ascii(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        i += d.size;
        // The table goes first, because utf8proc_toupper returns a single code point and cannot
        // yield "SS" for "ß".
        if (const Expansion* e = upper_expansion(d.cp)) {
            for (char32_t c : e->to)
                if (c != 0) append_utf8(out, c);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.cp))));
        }
    }
    return out;
}

// Repairs all three texts first, so an invalid piece in `from` is compared as U+FFFD.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string storage, from_storage, to_storage;
    std::string_view v = valid_view(s, storage);
    std::string_view f = valid_view(from, from_storage);
    std::string_view t = valid_view(to, to_storage);
    std::string out;
    // Handled apart, since find() with an empty pattern would match at the same place forever.
    // "ab" with "-" gives "-a-b-", and an empty text gives `to` once.
    if (f.empty()) {
        out.append(t);
        for (std::size_t i = 0; i < v.size();) {
            std::size_t n = decode(v, i).size;
            out.append(v.substr(i, n));
            out.append(t);
            i += n;
        }
        return out;
    }
    std::size_t i = 0;
    // Continues after the match in the source text, so inserted text is not searched again and
    // matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    for (std::size_t at; (at = v.find(f, i)) != std::string_view::npos; i = at + f.size()) {
        out.append(v.substr(i, at - i));
        out.append(t);
    }
    out.append(v.substr(i));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

// An empty needle is found in every text. Invalid bytes in the needle become U+FFFD and so match
// any repaired piece of `s`.
bool contains(std::string_view s, std::string_view needle) {
    std::string storage, needle_storage;
    return valid_view(s, storage).find(valid_view(needle, needle_storage)) != std::string_view::npos;
}

// Works on bytes and not on code points: "é" becomes "%C3%A9". Invalid UTF-8 is encoded byte by
// byte without repair.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first: '/' is 0x2F and becomes "%2F". `c` is unsigned, so both
      // indexes stay within 0 to 15.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string truncate_string(std::string_view s, size_t max_len, std::string_view suffix) {
  if (length(s) <= max_len) return std::string(s);
  const size_t suffix_len = length(suffix);
  // Leaves room for the suffix: with max_len 5 and "...", keep is 2 and "abcdefgh" becomes
  // "ab...". The comparison prevents an unsigned wrap when the suffix is longer than max_len; keep
  // is then 0.
  const size_t keep = max_len > suffix_len ? max_len - suffix_len : 0;
  return prefix(s, keep) + std::string(suffix);
}

}  // namespace tavrel::text
