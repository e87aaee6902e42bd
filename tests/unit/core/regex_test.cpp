/*
 * Holds Regex to the behaviour of Python's re module on UTF-8 text. Tables of pattern, subject and
 * expected result drive searching, replacing, splitting and collecting, and separate tests cover
 * anchoring, match objects, errors, broken input, long subjects and threads. Offsets given to and
 * returned by the matching calls count bytes, while positions in pattern errors count characters.
 * Groups are handed out as string views, so the tests keep a subject alive for as long as its
 * match is read.
 */
#include "tavrel/core/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrel {
namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// Expected values in these tables are what CPython 3.11's `re` gives for the same
// pattern, flags and subject.

TEST(RegexSearch, FollowsPythonSyntaxAndUnicodeRules) {
    // byte_start counts bytes: 价格 is two characters of three bytes, so the 100 after it starts at
    // 6. In "cafés, un café" the first candidate fails \b because an s follows, and the second
    // starts at 11, one byte later than its character index because é takes two. `$` also matches
    // before a final newline, while \Z matches only at the very end. {,2} means zero to two, \034
    // counts as white space, and \v is the single character 013. A bracket inside a comment must
    // not open a character class.
    const struct {
        const char* pattern;
        unsigned flags;
        std::string subject;
        std::optional<std::string> found;
        std::size_t byte_start;
    } cases[] = {
        {R"((?<=价格)\d+)", Regex::NONE, "价格100元，价格25元", "100", 6},
        {R"([\u4e00-\u9fff]+)", Regex::NONE, "hello世界ok", "世界", 5},
        {R"(\bcafé\b)", Regex::NONE, "cafés, un café", "café", 11},
        {R"(\w+)", Regex::NONE, "  Ünïcödé_1 x", "Ünïcödé_1", 2},
        {R"(\w+)", Regex::ASCII, "  Ünïcödé_1 x", "n", 4},
        {R"(\d+)", Regex::NONE, "x ٣٤5", "٣٤5", 2},
        {R"(\s+\S)", Regex::NONE, "a\u3000b", "\u3000b", 1},
        {R"(a\sb)", Regex::NONE, "a\034b", "a\034b", 0},
        {R"(^b\w*$)", Regex::MULTILINE, "abc\nbcd\nx", "bcd", 4},
        {"^b", Regex::NONE, "abc\nbcd", std::nullopt, 0},
        {"c$", Regex::NONE, "abc\n", "c", 2},
        {R"(c\Z)", Regex::NONE, "abc\n", std::nullopt, 0},
        {R"(c\Z)", Regex::NONE, "abc", "c", 2},
        {"HELLO wörld", Regex::IGNORECASE, "say Hello WÖRLD", "Hello WÖRLD", 4},
        {"a.c", Regex::NONE, "a\nc abc", "abc", 4},
        {"a.c", Regex::DOTALL, "a\nc abc", "a\nc", 0},
        {"(?s)a.c", Regex::NONE, "a\nc", "a\nc", 0},
        {"\\d{2} # two [digits\n x{,2}", Regex::VERBOSE, "1 12xxx", "12xx", 2},
        {"(?#[ comment)a{,2}", Regex::NONE, "aaa", "aa", 0},
        {R"([^]\s]+)", Regex::NONE, "ab] c", "ab", 0},
        {R"((?a)\w+)", Regex::NONE, "héllo", "h", 0},
        {"x{,2}y", Regex::NONE, "xxxy", "xxy", 1},
        {R"(\U0001F600+)", Regex::NONE, "hi 😀😀!", "😀😀", 3},
        {R"(a\vb)", Regex::NONE, "a\nb a\013b", "a\013b", 4},
        {R"((?<!\d)\d{3}(?!\d))", Regex::NONE, "1234 567", "567", 5},
        {"(?i)σ", Regex::NONE, "ΑΣ", "Σ", 2},
        {"q", Regex::NONE, "abc", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
        // The Regex is a temporary that is gone after this statement, so the match read below must
        // not depend on it. The subject lives in the table.
        auto m = Regex(c.pattern, c.flags).search(c.subject);
        // Stops the test when only one side has a match, so *c.found below is known to hold a
        // value.
        ASSERT_EQ(m.has_value(), c.found.has_value());
        if (!m) continue;
        EXPECT_EQ(m->group(), *c.found);
        EXPECT_EQ(m->start(), c.byte_start);
        EXPECT_EQ(m->end(), c.byte_start + c.found->size());
    }
}

TEST(RegexSub, TemplatesAndEmptyMatches) {
    // An empty match may directly follow a non-empty one. For x* on "abxd" the matches are empty
    // at 0 and 1, x at 2, empty at 3 and empty at the end, which gives "-a-b--d-". A group that
    // took no part expands to nothing. \g<1>0 is group 1 followed by a zero, which \10 could not
    // express. \& keeps its backslash, \101 is octal for A, and the s suffix on that row keeps the
    // text after the NUL.
    const struct {
        const char* pattern;
        unsigned flags;
        const char* subject;
        const char* repl;
        std::string expected;
    } cases[] = {
        {"x*", Regex::NONE, "abxd", "-", "-a-b--d-"},
        {"", Regex::NONE, "中文", "|", "|中|文|"},
        {R"(\b)", Regex::NONE, "héllo 世界", "|", "|héllo| |世界|"},
        {R"(\s*)", Regex::NONE, "a b  c", "-", "-a--b--c-"},
        {R"((\w+)@(\w+))", Regex::NONE, "me@host, you@there", R"(\2 at \1)", "host at me, there at you"},
        {R"((?P<k>\w+)=(?P<v>\w*))", Regex::NONE, "a=1, b=, c=3", R"(\g<v>:\g<k>)", "1:a, :b, 3:c"},
        {"(a)|b", Regex::NONE, "abab", R"([\1])", "[a][][a][]"},
        {R"((\d))", Regex::NONE, "a1b2", R"(\g<1>0)", "a10b20"},
        {"x", Regex::NONE, "axb", R"(\n\t\\\&\0\101)", "a\n\t\\\\&\000Ab"s},
        {"^", Regex::MULTILINE, "a\nb\n", "> ", "> a\n> b\n> "},
        {"$", Regex::MULTILINE, "a\nb\n", "<", "a<\nb<\n<"},
        {R"((?<=，)\s*)", Regex::NONE, "你好，  世界，朋友", "\n", "你好，\n世界，\n朋友"},
        {"a", Regex::IGNORECASE, "AaBa", "x", "xxBx"},
        {R"((?x) a  b   # comment with [ and \Z)", Regex::NONE, "ab abab", "X", "X XX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
        EXPECT_EQ(Regex(c.pattern, c.flags).sub(c.subject, c.repl), c.expected);
    }
}

TEST(RegexSub, CountAndCallback) {
    Regex digits(R"(\d+)");
    EXPECT_EQ(digits.sub("1 22 333", "#", 2), "# # 333");
    auto doubled = [](const Regex::Match& m) { return std::to_string(2 * std::stoi(std::string(m.group()))); };
    EXPECT_EQ(digits.sub("价格 12，数量 3", doubled), "价格 24，数量 6");
    // The count applies to empty matches too: those at 0, 1 and 2 are replaced, and the one at the
    // end of the text is left alone.
    EXPECT_EQ(Regex("x*").sub("abc", [](const Regex::Match& m) { return "<" + std::to_string(m.start()) + ">"; }, 3),
              "<0>a<1>b<2>c");
}

TEST(RegexSplit, IncludesGroupsAndFollowsEmptyMatchRules) {
    // Text caught by groups is placed between the pieces, and a group that took no part adds an
    // empty string, where Python has None. A maxsplit of 0 means no limit; 2 makes at most two
    // cuts, so "a,b,c,d" ends with "c,d". Empty matches cut as well, so an empty pattern on "ab"
    // yields empty pieces at both ends.
    const struct {
        const char* pattern;
        const char* subject;
        std::size_t maxsplit;
        Strings expected;
    } cases[] = {
        {"x*", "axbc", 0, {"", "a", "", "b", "c", ""}},
        {R"(\s+)", " a b\u3000c ", 0, {"", "a", "b", "c", ""}},
        {"(,)", "a,b,c", 0, {"a", ",", "b", ",", "c"}},
        {"-|(,)", "a-b,c", 0, {"a", "", "b", ",", "c"}},
        {R"([，,]\s*)", "甲，乙, 丙", 0, {"甲", "乙", "丙"}},
        {",", "a,b,c,d", 2, {"a", "b", "c,d"}},
        {"", "ab", 0, {"", "a", "b", ""}},
        {R"(\b)", "héllo wörld", 0, {"", "héllo", " ", "wörld", ""}},
        {"(?m)^", "a\nb\n", 0, {"", "a\n", "b\n", ""}},
        {"q", "abc", 0, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
        EXPECT_EQ(Regex(c.pattern).split(c.subject, c.maxsplit), c.expected);
    }
}

TEST(RegexFindall, WholeMatchFirstGroupOrAllGroups) {
    // findall gives the whole match when the pattern has no group and otherwise group 1 alone,
    // even if there are more; findall_groups carries them all. Without groups its rows hold the
    // whole match. Ignoring case does not equate ß with SS, so only the second word of the last
    // row matches.
    const struct {
        const char* pattern;
        const char* subject;
        Strings findall;
        std::vector<Strings> groups;
    } cases[] = {
        {R"(\d+)", "a1b22c333", {"1", "22", "333"}, {{"1"}, {"22"}, {"333"}}},
        {R"((\w)=\d)", "a=1 b=2 c", {"a", "b"}, {{"a"}, {"b"}}},
        {R"((\w)=(\d)?)", "a=1 b= c=3", {"a", "b", "c"}, {{"a", "1"}, {"b", ""}, {"c", "3"}}},
        {R"([\u4e00-\u9fff])", "中a文b", {"中", "文"}, {{"中"}, {"文"}}},
        {R"(\w*)", "ab cd", {"ab", "", "cd", ""}, {{"ab"}, {""}, {"cd"}, {""}}},
        {"(?i)straße", "STRASSE Straße", {"Straße"}, {{"Straße"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pattern << " on " << c.subject);
        Regex re(c.pattern);
        EXPECT_EQ(re.findall(c.subject), c.findall);
        EXPECT_EQ(re.findall_groups(c.subject), c.groups);
    }
}

TEST(RegexAnchoring, MatchAndFullmatch) {
    Regex alt("a|ab");
    // Branches are tried from left to right, so match settles for "a" although "ab" would fit as
    // well.
    EXPECT_EQ(alt.match("abc")->group(), "a");
    EXPECT_EQ(alt.fullmatch("ab")->group(), "ab");  // backtracks into the longer branch
    EXPECT_FALSE(alt.fullmatch("abc"));
    EXPECT_FALSE(alt.match("cab"));
    EXPECT_EQ(alt.match("cab", 1)->start(), 1u);

    // `^` means the start of the text, not the start position; lookbehind sees before pos.
    EXPECT_FALSE(Regex("^b").match("ab", 1));
    EXPECT_TRUE(Regex("(?<=a)b").match("ab", 1));
    // 中文 takes six bytes, so position 6 is the space and the search goes on to abc.
    EXPECT_EQ(Regex(R"(\w+)").search("中文 abc", 6)->group(), "abc");
    EXPECT_EQ(Regex("").search("ab", 99)->start(), 2u);  // a start past the end is the end
}

TEST(RegexMatchObject, GroupsByNumberAndName) {
    // Groups are numbered by their opening parenthesis: key is 1, the optional part with the
    // equals sign is 2, and value is 3.
    Regex re(R"((?P<key>\w+)(=(?P<value>\S+))?)");
    std::string subject = "名字=张三";
    auto m = re.search(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group_count(), 3u);
    EXPECT_EQ(m->group("key"), "名字");
    EXPECT_EQ(m->group("value"), "张三");
    // 名字 fills bytes 0 to 5 and the equals sign is byte 6, so the value begins at 7.
    EXPECT_EQ(m->start(3), 7u);
    EXPECT_EQ(m->expand(R"(\g<value>/\1)"), "张三/名字");
    // A group the pattern does not have is an error. This differs from an existing group that took
    // no part, which reads as empty below.
    EXPECT_THROW(m->group(4), std::out_of_range);
    EXPECT_THROW(m->group("nope"), std::out_of_range);

    std::string bare = "solo";
    auto n = re.search(bare);
    ASSERT_TRUE(n);
    // group() gives "" both for a group that matched nothing and for one that took no part;
    // matched() and a start of npos tell them apart.
    EXPECT_FALSE(n->matched(2));
    EXPECT_FALSE(n->matched("value"));
    EXPECT_EQ(n->group("value"), "");
    EXPECT_EQ(n->start(3), Regex::Match::npos);
    // The list starts at group 1, so the whole match is not in it.
    EXPECT_EQ(n->groups(), (std::vector<std::string_view>{"solo", "", ""}));
}

// Looking up a group by name needs the names from the pattern, so a match must keep hold of them
// after its Regex is destroyed. The subject is declared outside the block because it must outlive
// the match.
TEST(RegexMatchObject, OutlivesTheRegexThatMadeIt) {
    std::string subject = "k=v";
    std::optional<Regex::Match> m;
    {
        Regex re("(?P<k>\\w)=(?P<v>\\w)");
        m = re.search(subject);
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("v"), "v");
}

TEST(RegexErrors, BadPatternsAndTemplatesThrow) {
    const struct {
        const char* pattern;
        const char* message_part;
    } patterns[] = {
        {"(", "position 1"},
        {"a)", "position 1"},
        {"中[a-", "position 4"},  // positions count characters, not bytes
        {"a{2,1}", "out of order"},
        {R"(\u12)", "incomplete escape"},
        {R"(\N{BULLET})", "not supported"},
        {"(?L)a", "LOCALE"},
        {"(?P<n>a)(?P<n>b)", "same name"},
    };
    for (const auto& c : patterns) {
        SCOPED_TRACE(c.pattern);
        try {
            Regex re(c.pattern);
            // Reached only when the constructor accepted the pattern, which none of these rows
            // allows.
            ADD_FAILURE() << "compiled";
        } catch (const RegexError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }

    Regex re("(?P<w>a)");
    // These cover a missing group by number and by name, an unclosed or malformed reference, an
    // unknown letter escape, a lone trailing backslash, and an octal value above \377. The subject
    // matches the pattern, so the template is really needed.
    const char* templates[] = {R"(\2)", R"(\g<2>)", R"(\g<nope>)", R"(\g<1)", R"(\g<a-b>)", R"(\q)", "\\", R"(\777)"};
    for (const char* t : templates) {
        SCOPED_TRACE(t);
        EXPECT_THROW(re.sub("a", t), RegexError);
    }
}

TEST(RegexInvalidUtf8, SubjectsNeverFailAndCharactersStayWhole) {
    const std::string bad = "ab\xFF\xE4\xB8z";  // a stray byte and a truncated character
    EXPECT_EQ(Regex(R"(\w+)").findall(bad), (Strings{"ab", "z"}));
    // The dot matches whole valid characters only: a, b and z are replaced, and the three broken
    // bytes are copied through unchanged.
    EXPECT_EQ(Regex(".").sub(bad, "."), "..\xFF\xE4\xB8.");
    EXPECT_NO_THROW(Regex("").split(bad));

    // Empty matches advance by whole characters, so no piece holds half of one.
    for (const auto& piece : Regex("").split("中文😀")) EXPECT_TRUE(piece.empty() || piece.size() >= 3) << piece;
    // The empty matches fall at bytes 0, 3, 6 and 10, the character boundaries, so there are four
    // bars.
    EXPECT_EQ(Regex("").sub("中文😀", "|"), "|中|文|😀|");
    // A start position inside a character moves on to the next whole one.
    EXPECT_EQ(Regex(R"(\w)").search("中文", 1)->group(), "文");
}

TEST(RegexEscape, EscapesSpecialCharactersOnly) {
    EXPECT_EQ(Regex::escape("a.b*c 中?"), R"(a\.b\*c\ 中\?)");
    const std::string tricky = "^$[](){}|+-?*\\.&~# \t\n\r\v\f中文_x";
    // VERBOSE drops unescaped white space and reads # as a comment, so this match succeeds only if
    // escape covers those too.
    auto m = Regex(Regex::escape(tricky), Regex::VERBOSE).fullmatch(tricky);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(), tricky);
}

TEST(RegexLimits, DeepBacktrackingStillFindsTheMatch) {
    // Long enough to overflow the JIT's default stack; the interpreter takes over.
    const std::string s = std::string(200000, 'a') + "c";
    auto m = Regex("(a|b)*c").search(s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->end(), s.size());
}

TEST(RegexThreads, OneCompiledPatternServesManyThreads) {
    // One const object is searched by all the threads without a lock, so search must keep its
    // working state out of the shared Regex.
    const Regex re(R"((\p{Han}+)(\d+))");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&re, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // i stays below 2000, so the number ranges of the threads do not overlap: thread 3
                // uses 30000 to 31999. A result mixed up between threads would therefore show as a
                // wrong number.
                std::string s = "x 第" + std::to_string(t * 10000 + i) + " y";
                auto m = re.search(s);
                if (!m || m->group(2) != std::to_string(t * 10000 + i) || m->group(1) != "第") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, so each thread's count is in.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavrel
