/*
 * Checks the Markdown renderer against exact output, first as plain text and then with its escape
 * sequences. Tables of cases pair each input with the full string expected, so spacing, blank
 * lines and the final newline count too. The last two tests give up exact text for rules that must
 * hold at several widths, such as lines that fit, styles that are closed and output that is valid
 * UTF-8. The colour switch is shared state, so each test sets it through a scope object that puts
 * the old value back.
 */
#include "tavrel/cli/markdown.hpp"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <vector>

#include "tavrel/cli/terminal.hpp"

namespace tavrel::cli {
namespace {

class ColorScope {
public:
    // The initializer reads the old value before the body changes the switch; the destructor then
    // restores it even if a test returns early.
    explicit ColorScope(bool on) : was_(color_enabled()) { set_color_enabled(on); }
    ~ColorScope() { set_color_enabled(was_); }

private:
    bool was_;
};

// Walks the text one code point at a time. The decoder gets only the bytes that remain, so a
// sequence cut off at the end fails as well. Empty text counts as valid.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // A negative result is a decoding error; rejecting zero too means the loop moves forward
        // on every pass.
        if (n <= 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(Markdown, RendersPlainTextWhenColourIsOff) {
    ColorScope color(false);
    struct Case {
        const char* name;
        std::string md;
        int width;
        std::string want;
    };
    // Widths are columns, not bytes or characters. At width 8 a line holds four Chinese characters
    // of two columns each. At width 14 the quote bar and its space take 2, leaving 12 for "quoted
    // words". In the table 长名字 is 6 columns wide, and a space on each side makes the 8 dashes
    // above it. The control character case splits its literals because a hex escape would
    // otherwise swallow the following letter "c" or "d".
    const std::vector<Case> cases = {
        {"empty", "", 40, ""},
        {"blank lines only", "\n\n  \n", 40, ""},
        {"inline styles vanish", "Some **bold**, *em*, ~~gone~~ and `code`.", 80,
         "Some bold, em, gone and code.\n"},
        {"paragraphs reflow and wrap", "the quick brown\nfox jumps over the lazy dog\n\nsecond", 16,
         "the quick brown\nfox jumps over\nthe lazy dog\n\nsecond\n"},
        {"hard break kept", "line one  \nline two", 40, "line one\nline two\n"},
        {"cjk wraps at two columns a character", "中文文本需要正确换行。", 8, "中文文本\n需要正确\n换行。\n"},
        {"headings are their own blocks", "# Title\nText\n## Sub", 40, "Title\n\nText\n\nSub\n"},
        {"links show their url", "[docs](https://x.dev/a) and <https://x.dev/b> and www.x.dev", 80,
         "docs (https://x.dev/a) and https://x.dev/b and www.x.dev\n"},
        {"image shows alt and source", "![logo](logo.png) ![](bare.png)", 80, "logo (logo.png) bare.png\n"},
        {"entities decoded", "a &amp; b &lt;c&gt; &#x4E2D; &#35; &nosuch;", 80, "a & b <c> 中 # &nosuch;\n"},
        {"tight nested bullets", "- one\n- two\n  - deep\n    - deeper\n- three", 40,
         "• one\n• two\n  • deep\n    • deeper\n• three\n"},
        {"loose list separates items", "- one\n\n- two", 40, "• one\n\n• two\n"},
        {"numbers as written", "3. c\n4. d\n\n1) x\n2) y", 40, "3. c\n4. d\n\n1) x\n2) y\n"},
        {"numbers align", "9. nine\n10. ten", 40, " 9. nine\n10. ten\n"},
        {"list item text wraps under its marker", "- alpha beta gamma delta", 14, "• alpha beta\n  gamma delta\n"},
        {"task list", "- [x] done\n- [ ] todo\n1. [x] first", 40, "☑ done\n☐ todo\n\n1. ☑ first\n"},
        {"block quote", "> quoted words here\n>\n> more", 14, "▌ quoted words\n▌ here\n▌\n▌ more\n"},
        {"quote in list", "- item\n  > note", 40, "• item\n  ▌ note\n"},
        {"fenced code keeps layout", "```py\ndef f():\n\treturn 1  # a long line that never wraps\n```", 20,
         "    py\n    def f():\n        return 1  # a long line that never wraps\n"},
        {"indented code has no label", "    x = 1\n\n    y = 2", 40, "    x = 1\n\n    y = 2\n"},
        {"empty code block", "```\n```\nafter", 40, "after\n"},
        {"rule spans the width", "a\n\n---\n\nb", 10, "a\n\n──────────\n\nb\n"},
        {"raw html stays", "<div>\nhi\n</div>", 40, "<div>\nhi\n</div>\n"},
        {"gfm table", "| Name | n |\n|:--|--:|\n| 长名字 | 1 |\n| b | **22** |", 40,
         "┏━━━━━━━━┳━━━━┓\n"
         "┃ Name   ┃  n ┃\n"
         "┡━━━━━━━━╇━━━━┩\n"
         "│ 长名字 │  1 │\n"
         "│ b      │ 22 │\n"
         "└────────┴────┘\n"},
        {"table with short row", "| a | b |\n|---|---|\n| 1 |", 40,
         "┏━━━┳━━━┓\n┃ a ┃ b ┃\n┡━━━╇━━━┩\n│ 1 │   │\n└───┴───┘\n"},
        {"control characters dropped", "a\x1b[2Jb\x07" "c \xC2\x9B" "d \xff", 40, "a[2Jbc d \xEF\xBF\xBD\n"},
        {"unclosed markup is text", "**open `tick [link](", 40, "**open `tick [link](\n"},
    };
    // A failed row prints its name and the loop goes on, so one run reports every broken case.
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.md, c.width), c.want) << c.name;
}

TEST(Markdown, EmitsExactEscapesWhenColourIsOn) {
    ColorScope color(true);
    struct Case {
        std::string md;
        std::string want;
    };
    // A reset clears all styles at once, so the outer one has to be opened again after an inner
    // piece: in "a *b* c" inside bold, "b" gets 1;3, then comes the reset, then 1 again for " c".
    const std::vector<Case> cases = {
        {"**b**", "\x1b[1mb\x1b[0m\n"},
        {"*i*", "\x1b[3mi\x1b[0m\n"},
        {"~~s~~", "\x1b[9ms\x1b[0m\n"},
        {"`c`", "\x1b[36mc\x1b[0m\n"},
        {"**a *b* c**", "\x1b[1ma \x1b[1;3mb\x1b[0m\x1b[1m c\x1b[0m\n"},
        {"# H1", "\x1b[1;36mH1\x1b[0m\n"},
        {"## H2", "\x1b[1;4mH2\x1b[0m\n"},
        {"### H3", "\x1b[1mH3\x1b[0m\n"},
        {"# A `c`", "\x1b[1;36mA \x1b[36mc\x1b[0m\n"},
        {"[t](u)", "\x1b[4mt\x1b[0m (\x1b[2mu\x1b[0m)\n"},
        {"> q", "\x1b[2m▌ q\x1b[0m\n"},
        {"- [x] d", "\x1b[32m☑\x1b[0m d\n"},
        {"```sh\nls\n```", "    \x1b[2msh\x1b[0m\n    ls\n"},
        {"| h |\n|---|\n| `v` |", "┏━━━┓\n┃ \x1b[1mh\x1b[0m ┃\n┡━━━┩\n│ \x1b[36mv\x1b[0m │\n└───┘\n"},
        // Text cannot smuggle its own escape sequences through.
        {"x\x1b[31my", "x[31my\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.md, 40), c.want) << c.md;
}

TEST(Markdown, StyledParagraphsWrapWithinWidth) {
    ColorScope color(true);
    const std::string md =
        "A paragraph with **bold words that run across the line break** and `inline code`, "
        "然后是一些中文内容，检查宽字符的换行。\n\n"
        "> quoted *emphasis* that also wraps over more than one line\n\n"
        "- item with [a link](https://example.com/path) in it\n  - nested item with more words";
    // The widths are narrow enough to make styled spans and Chinese text break across lines.
    for (int width : {12, 20, 33}) {
        const std::string out = render_markdown(md, width);
        std::size_t start = 0;
        while (start < out.size()) {
            // The walk relies on the output ending in a newline, so that each line it enters has
            // an end to find.
            const std::size_t nl = out.find('\n', start);
            const std::string line = out.substr(start, nl - start);
            // Escapes take no columns here, so this measures what a reader sees.
            EXPECT_LE(display_width(line), width) << line;
            // Every line closes what it opens so a surrounding panel stays clean.
            const std::size_t esc = line.rfind("\x1b[");
            if (esc != std::string::npos) {
                EXPECT_EQ(line.substr(esc, 4), "\x1b[0m") << line;
            }
            start = nl + 1;
        }
    }
}

TEST(Markdown, HostileInputNeverBreaksOutput) {
    // Covers deep nesting, long runs of markers, an unclosed code fence and broken bytes. The
    // string with NUL bytes passes its length of 4, because without it the text would end at the
    // first NUL.
    std::vector<std::string> inputs = {
        std::string(5000, '>') + " deep",
        std::string(3000, '*') + "x" + std::string(3000, '_'),
        "- " + std::string(200, ' ') + "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - x",
        "|a|b|\n|-|-|\n" + std::string(100, '|') + "\n",
        "[a](<" + std::string(100, '(') + ">)",
        std::string("\0\0x\0", 4),
        "```\n\xff\xfe\x80 code\n",
    };
    std::string nested;
    // The indent climbs from 0 to 78 spaces in steps of two and then falls back to 0, so lists
    // open deeply and close all at once.
    for (int i = 0; i < 300; ++i) nested += std::string(static_cast<std::size_t>(i % 40) * 2, ' ') + "- item\n";
    inputs.push_back(nested);
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    const std::string alphabet = "*_`[]()<>!#-+>|~\\ \n\t&;:x中\xff\x1b";
    for (int n = 0; n < 200; ++n) {
        std::string s;
        const int len = static_cast<int>(rng() % 300);
        // Picks single bytes, so the three bytes of 中 are often torn apart and give invalid UTF-8.
        for (int i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        inputs.push_back(s);
    }
    for (bool on : {false, true}) {
        ColorScope color(on);
        for (const auto& in : inputs) {
            // Width 1 is narrower than a Chinese character, which tests that the renderer still
            // finishes.
            for (int width : {1, 7, 80}) {
                const std::string out = render_markdown(in, width);
                EXPECT_TRUE(valid_utf8(out));
                if (!on) {
                    // The inputs contain raw escape bytes, so this also shows that none of them
                    // gets through.
                    EXPECT_EQ(out.find('\x1b'), std::string::npos);
                }
                // Empty output is allowed, and testing for it first keeps back() from being called
                // on an empty string.
                EXPECT_TRUE(out.empty() || out.back() == '\n');
            }
        }
    }
}

}  // namespace
}  // namespace tavrel::cli
