/*
 * Runs the text helpers on UTF-8 strings and compares the results with tables of expected values.
 * Positions and lengths count code points, and malformed bytes read as U+FFFD. The last test has
 * no table: it feeds random bytes, takes sanitize_utf8 of them as the reference, and mostly
 * requires a helper to give the same result on the raw bytes as on that reference. The tests share
 * no state and need no order.
 */
#include "tavrel/core/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace tavrel::text {
namespace {

using Lines = std::vector<std::string>;

// Expected values in these tables are what CPython 3.11's str gives for the same input.

TEST(TextUtf8, InvalidSequencesDecodeLikePythonReplace) {
    // A sequence that is cut short but well formed so far gives one U+FFFD: \344\270 counts as 1.
    // Where the second byte may not follow the first, each byte is replaced by itself:
    // \355\240\200 would be a surrogate and counts as 3, \364\220\200\200 would pass U+10FFFF and
    // counts as 4.
    const struct {
        const char* bytes;
        const char* sanitized;
        std::size_t length;
    } cases[] = {
        {"plain", "plain", 5},
        {"中文😀", "中文😀", 3},
        {"a\377b", "a\uFFFDb", 3},
        {"\344\270", "\uFFFD", 1},
        {"\344\270a", "\uFFFDa", 2},
        {"\355\240\200", "\uFFFD\uFFFD\uFFFD", 3},
        {"\300\257", "\uFFFD\uFFFD", 2},
        {"\364\220\200\200", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
        {"\360\237\230", "\uFFFD", 1},
        {"\200\200", "\uFFFD\uFFFD", 2},
        {"\365x", "\uFFFDx", 2},
        {"\340\200\257", "\uFFFD\uFFFD\uFFFD", 3},
        {"\uFFFF", "\uFFFF", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string_view in(c.bytes);
        EXPECT_EQ(sanitize_utf8(in), c.sanitized);
        EXPECT_EQ(length(in), c.length);
        EXPECT_EQ(to_u32(in).size(), c.length);
        EXPECT_EQ(from_u32(to_u32(in)), c.sanitized);
        EXPECT_EQ(is_valid_utf8(in), in == c.sanitized);
    }
}

TEST(TextUtf8, EncodingReplacesValuesThatAreNotScalarValues) {
    EXPECT_EQ(from_u32(U"a\U0001F600"), "a\U0001F600");
    std::u32string bad = {0xD800, U'x', 0x110000};
    EXPECT_EQ(from_u32(bad), "\uFFFDx\uFFFD");
}

TEST(TextUtf8, DecodeStepsOverOneUnitAtATime) {
    std::string s = "a\xE4\xB8\xAD\xFF";
    EXPECT_EQ(decode(s, 0).size, 1u);
    Decoded han = decode(s, 1);
    EXPECT_EQ(han.cp, U'中');
    EXPECT_EQ(han.size, 3u);
    EXPECT_TRUE(han.valid);
    Decoded bad = decode(s, 4);
    EXPECT_EQ(bad.cp, kReplacementChar);
    EXPECT_FALSE(bad.valid);
    // At the end decode returns size 0, so a loop that advances by size has to stop on the offset
    // reaching the end, or it would stay there forever.
    EXPECT_EQ(decode(s, 5).size, 0u);
}

TEST(TextSlicing, CountsCodePointsLikePython) {
    const std::string s = "héllo, 世界😀!";
    EXPECT_EQ(length(s), 11u);
    // Negative positions have the length, 11, added: -3 to -1 becomes 8 to 10 and gives 界😀.
    // Positions beyond either end are clamped, so -100 acts as 0 and 100 as 11, and a stop before
    // the start gives an empty string.
    const struct {
        std::ptrdiff_t start;
        std::optional<std::ptrdiff_t> stop;
        const char* expected;
    } slices[] = {
        {0, std::nullopt, "héllo, 世界😀!"},
        {1, 4, "éll"},
        {-3, std::nullopt, "界😀!"},
        {-3, -1, "界😀"},
        {5, 2, ""},
        {-100, 3, "hél"},
        {3, 100, "lo, 世界😀!"},
        {100, std::nullopt, ""},
        {0, 0, ""},
        {-1, std::nullopt, "!"},
    };
    for (const auto& c : slices) {
        SCOPED_TRACE(testing::Message() << c.start << ":" << c.stop.value_or(999));
        EXPECT_EQ(slice(s, c.start, c.stop), c.expected);
    }
    const struct {
        std::size_t n;
        const char* head;
        const char* tail;
    } ends[] = {
        {0, "", ""},
        {1, "h", "!"},
        {3, "hél", "界😀!"},
        {9, "héllo, 世界", "llo, 世界😀!"},
        {11, "héllo, 世界😀!", "héllo, 世界😀!"},
        {50, "héllo, 世界😀!", "héllo, 世界😀!"},
    };
    for (const auto& c : ends) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(prefix(s, c.n), c.head);
        EXPECT_EQ(suffix(s, c.n), c.tail);
        // byte_offset turns a count of characters into a byte index: for 3 it is 4, because é
        // takes two bytes.
        EXPECT_EQ(s.substr(0, byte_offset(s, c.n)), c.head);
    }
}

TEST(TextSlicing, InvalidBytesCountAsOneCharacterEach) {
    const std::string s = "a\xFF\xE4\xB8z";  // a, U+FFFD, U+FFFD (truncated 中), z
    EXPECT_EQ(length(s), 4u);
    EXPECT_EQ(byte_offset(s, 2), 2u);
    EXPECT_EQ(byte_offset(s, 3), 4u);
    // The results hold the replacement text, not the raw bytes, so they can be longer than what
    // they cover: two bytes in, four out.
    EXPECT_EQ(prefix(s, 2), "a\uFFFD");
    EXPECT_EQ(suffix(s, 2), "\uFFFDz");
    EXPECT_EQ(slice(s, 1, -1), "\uFFFD\uFFFD");
}

TEST(TextWhitespace, IsSpaceMatchesStrIsspace) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680,
                               0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) EXPECT_TRUE(is_space(c)) << std::hex << unsigned(c);
    const char32_t others[] = {0x00, 0x08, 0x0E, 0x21, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, U'a', U'中'};
    for (char32_t c : others) EXPECT_FALSE(is_space(c)) << std::hex << unsigned(c);
}

TEST(TextWhitespace, StripVariants) {
    // chars is a set of characters, not a prefix or suffix: with xy, xxhixyx loses xx in front and
    // xyx behind and leaves hi.
    const struct {
        const char* s;
        const char* chars;  // nullptr: white space
        const char* strip;
        const char* lstrip;
        const char* rstrip;
    } cases[] = {
        {" \t\n hi there \u3000\034", nullptr, "hi there", "hi there \u3000\034", " \t\n hi there"},
        {"\u200B x \u200B", nullptr, "\u200B x \u200B", "\u200B x \u200B", "\u200B x \u200B"},
        {"\u00A0\u2028x\u2029\u0085", nullptr, "x", "x\u2029\u0085", "\u00A0\u2028x"},
        {"", nullptr, "", "", ""},
        {"   ", nullptr, "", "", ""},
        {"xxhixyx", "xy", "hi", "hixyx", "xxhi"},
        {"《标题》", "《》", "标题", "标题》", "《标题"},
        {"😀a😀", "😀", "a", "a😀", "😀a"},
        {"abc", "", "abc", "abc", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        // A null chars selects the overloads with one argument. An empty string is a different
        // case: the set is empty, so nothing is stripped.
        if (c.chars == nullptr) {
            EXPECT_EQ(strip(c.s), c.strip);
            EXPECT_EQ(lstrip(c.s), c.lstrip);
            EXPECT_EQ(rstrip(c.s), c.rstrip);
        } else {
            EXPECT_EQ(strip(c.s, c.chars), c.strip);
            EXPECT_EQ(lstrip(c.s, c.chars), c.lstrip);
            EXPECT_EQ(rstrip(c.s, c.chars), c.rstrip);
        }
    }
}

TEST(TextSplit, OnWhitespace) {
    // maxsplit counts cuts, and -1 sets no limit. Once the limit is reached the rest stays in one
    // piece with its inner and trailing white space: a limit of 1 turns "  a  b  c  " into "a" and
    // "b  c  ". Leading white space goes even with a limit of 0.
    const struct {
        const char* s;
        int maxsplit;
        Lines expected;
    } cases[] = {
        {"  a b\t\tc\u3000d\u00A0e  ", -1, {"a", "b", "c", "d", "e"}},
        {"", -1, {}},
        {"   ", -1, {}},
        {"  a  b  c  ", 1, {"a", "b  c  "}},
        {"  a  b  c  ", 0, {"a  b  c  "}},
        {"a\034b\u2028c\u200Bd", -1, {"a", "b", "c\u200Bd"}},
        {"a b c", 2, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " / " << c.maxsplit);
        EXPECT_EQ(split_whitespace(c.s, c.maxsplit), c.expected);
        if (c.maxsplit < 0) {
            EXPECT_EQ(split(c.s), c.expected);
        }
    }
}

TEST(TextSplit, OnSeparatorFromBothEnds) {
    const struct {
        const char* s;
        const char* sep;
        int maxsplit;
        Lines split;
        // rsplit looks for separators from the right but lists the pieces from left to right. It
        // can differ from split when there is a limit or an overlap: aaa cut at aa matches at 0
        // from the left, leaving a behind the cut, and at 1 from the right, leaving a before it.
        Lines rsplit;
    } cases[] = {
        {"a,b,,c,", ",", -1, {"a", "b", "", "c", ""}, {"a", "b", "", "c", ""}},
        {"", ",", -1, {""}, {""}},
        {"a::b::c", "::", 1, {"a", "b::c"}, {"a::b", "c"}},
        {"中，文，字", "，", -1, {"中", "文", "字"}, {"中", "文", "字"}},
        {"aaa", "aa", -1, {"", "a"}, {"a", ""}},
        {"a,b,c", ",", 0, {"a,b,c"}, {"a,b,c"}},
        {"abc", "x", -1, {"abc"}, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " / " << c.sep << " / " << c.maxsplit);
        EXPECT_EQ(split(c.s, c.sep, c.maxsplit), c.split);
        EXPECT_EQ(rsplit(c.s, c.sep, c.maxsplit), c.rsplit);
    }
    EXPECT_THROW(split("abc", ""), std::invalid_argument);
    EXPECT_THROW(rsplit("abc", ""), std::invalid_argument);
}

TEST(TextSplit, Splitlines) {
    // \r\n is one break, and a break at the very end opens no further line. 0x1F is white space to
    // is_space but breaks no line, unlike 0x1C to 0x1E.
    const struct {
        std::string s;
        Lines lines;
        Lines with_ends;
    } cases[] = {
        {"a\nb\r\nc\rd", {"a", "b", "c", "d"}, {"a\n", "b\r\n", "c\r", "d"}},
        {"a\n", {"a"}, {"a\n"}},
        {"\n\nx", {"", "", "x"}, {"\n", "\n", "x"}},
        {"", {}, {}},
        {"a\013b\014c\034d\035e\036f\u0085g\u2028h\u2029i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {"a\013", "b\014", "c\034", "d\035", "e\036", "f\u0085", "g\u2028", "h\u2029", "i"}},
        {"x\r", {"x"}, {"x\r"}},
        {"\r\n\r\n", {"", ""}, {"\r\n", "\r\n"}},
        {"a\037b", {"a\037b"}, {"a\037b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(splitlines(c.s), c.lines);
        EXPECT_EQ(splitlines(c.s, true), c.with_ends);
    }
}

TEST(TextCase, LowerAndUpperFollowPython) {
    // Case changes can alter the length: ß becomes SS, and İ lowers to i with a combining dot. Σ
    // lowers to ς at the end of a word but to σ when no letter comes before it, as in the lone Σ
    // before the full stop.
    const struct {
        const char* s;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"Hello, World", "hello, world", "HELLO, WORLD"},
        {"straße", "straße", "STRASSE"},
        {"İstanbul", "i̇stanbul", "İSTANBUL"},
        {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", "ΟΔΥΣΣΕΥΣ"},
        {"ΣΑ Σ.", "σα σ.", "ΣΑ Σ."},
        {"ǅemal", "ǆemal", "ǄEMAL"},
        {"中文 Ünïcödé", "中文 ünïcödé", "中文 ÜNÏCÖDÉ"},
        {"ﬁx ŉ", "ﬁx ŉ", "FIX ʼN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(lower(c.s), c.lower);
        EXPECT_EQ(upper(c.s), c.upper);
    }
}

TEST(TextSearch, ReplaceJoinContains) {
    // An empty from matches before each character and at the end, not inside a character's bytes,
    // so two characters take three insertions. Matches do not overlap: aaaa gives two replacements
    // of aa, not three.
    const struct {
        const char* s;
        const char* from;
        const char* to;
        const char* expected;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b+c"},
        {"abc", "", "-", "-a-b-c-"},
        {"", "", "-", "-"},
        {"中文", "", "|", "|中|文|"},
        {"aaaa", "aa", "b", "bb"},
        {"abc", "x", "y", "abc"},
        {"你好世界", "好", "", "你世界"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " / " << c.from);
        EXPECT_EQ(replace_all(c.s, c.from, c.to), c.expected);
    }
    EXPECT_EQ(join({"a", "", "中"}, ", "), "a, , 中");
    EXPECT_EQ(join({}, ","), "");
    EXPECT_TRUE(contains("你好世界", "世界"));
    EXPECT_TRUE(contains("abc", ""));
    // 0xE5 is the first byte of 好, so a search over plain bytes would find it here.
    EXPECT_FALSE(contains("你好", "\xE5"));  // half a character never matches
}

// Arbitrary bytes must never crash, and every helper must agree with the
// decode-with-replacement reading of the same bytes.
TEST(TextRobustness, RandomBytesBehaveLikeTheirReplacementDecoding) {
    std::mt19937 rng(20240531);
    const unsigned char alphabet[] = {'a', ' ', '\n', '\r', 0x80, 0xBF, 0xC2, 0xE0, 0xE4, 0xB8, 0xAD,
                                      0xED, 0xA0, 0xF0, 0x9F, 0x98, 0x80, 0xF4, 0x90, 0xFF, 0x85, 0xE3};
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        for (int i = 0, n = int(rng() % 12); i < n; ++i) s.push_back(static_cast<char>(alphabet[rng() % sizeof alphabet]));
        const std::string clean = sanitize_utf8(s);
        SCOPED_TRACE(testing::PrintToString(s));
        ASSERT_TRUE(is_valid_utf8(clean));
        const std::size_t n = length(s);
        ASSERT_EQ(length(clean), n);
        for (std::size_t k = 0; k <= n; ++k) {
            // k includes 0 and n, where one side is empty. In between, the two halves must meet
            // with no character lost or doubled; both come back with replacements made, hence the
            // comparison with clean.
            ASSERT_EQ(prefix(s, k) + suffix(s, n - k), clean);
            ASSERT_EQ(sanitize_utf8(s.substr(0, byte_offset(s, k))), prefix(s, k));
        }
        ASSERT_EQ(slice(s, 1, -1), slice(clean, 1, -1));
        ASSERT_EQ(strip(s), strip(clean));
        ASSERT_EQ(split(s), split(clean));
        ASSERT_EQ(splitlines(s, true), splitlines(clean, true));
        ASSERT_EQ(join(splitlines(s, true), ""), clean);
        ASSERT_EQ(lower(s), lower(clean));
        ASSERT_TRUE(is_valid_utf8(upper(s)));
    }
}

}  // namespace
}  // namespace tavrel::text
