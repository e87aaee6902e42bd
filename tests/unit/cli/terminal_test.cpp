/*
 * Checks the terminal helpers from the bottom up: styles and text width first, then wrapping and
 * truncation, then tables, panels and the spinner. Layouts are mostly compared as whole strings
 * with colour off, while the coloured cases check that escapes take no columns and are closed
 * before a border. Many later tests measure lines with display_width, so its own test with fixed
 * values is the one to look at first when several fail. Tests that depend on the shared colour
 * switch set it through ColorScope. The spinner draws into a temporary file so that its frames can
 * be read back.
 */
#include "tavrel/cli/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::cli {
namespace {

using namespace std::chrono_literals;

// Forces the colour switch for one test and puts the previous value back.
class ColorScope {
public:
    explicit ColorScope(bool on) : was_(color_enabled()) { set_color_enabled(on); }
    ~ColorScope() { set_color_enabled(was_); }

private:
    bool was_;
};

// A newline ends a line and does not start another: "a\nb\n" gives two lines, "a\n\nb" gives three
// with an empty one in the middle. Text after the last newline still counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Wrapping drops spaces at breaks and tables add padding, so texts are compared with spaces
// removed. Only the ASCII space and newline go, which leaves the bytes of wider characters whole.
std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c != ' ' && c != '\n') out += c;
    }
    return out;
}

std::string read_file(std::FILE* f) {
    // The stream was last written to, so it has to be flushed before it can be read, and rewound
    // to read from the beginning.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(TerminalStyle, EmitsExactEscapesWhenColourIsOn) {
    ColorScope color(true);
    struct Case {
        std::string got;
        std::string want;
    };
    // The codes come out in ascending order however the flags are combined: cyan, dim and italic
    // give 2;3;36. Empty text gets no escapes at all, and neither does Style::none.
    const Case cases[] = {
        {bold("x"), "\x1b[1mx\x1b[0m"},
        {dim("x"), "\x1b[2mx\x1b[0m"},
        {red("x"), "\x1b[31mx\x1b[0m"},
        {green("x"), "\x1b[32mx\x1b[0m"},
        {yellow("x"), "\x1b[33mx\x1b[0m"},
        {cyan("x"), "\x1b[36mx\x1b[0m"},
        {styled("x", Style::bold | Style::green), "\x1b[1;32mx\x1b[0m"},
        {styled("x", Style::cyan | Style::dim | Style::italic), "\x1b[2;3;36mx\x1b[0m"},
        {check_mark(), "\x1b[32m✓\x1b[0m"},
        {cross_mark(), "\x1b[31m✗\x1b[0m"},
        // The outer style comes back after a styled piece inside it ends.
        {bold("a" + red("b") + "c"), "\x1b[1ma\x1b[31mb\x1b[0m\x1b[1mc\x1b[0m"},
        {styled("", Style::bold), ""},
        {styled("x", Style::none), "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TerminalStyle, ColourOffGivesPlainText) {
    ColorScope color(false);
    EXPECT_FALSE(color_enabled());
    EXPECT_EQ(bold("a" + red("b")), "ab");
    EXPECT_EQ(styled("x", Style::bold | Style::underline | Style::cyan), "x");
    EXPECT_EQ(check_mark(), "✓");
    EXPECT_EQ(cross_mark(), "✗");
    // The raw on and off codes are empty too, so callers can write them without checking the
    // switch.
    EXPECT_EQ(style_on(Style::bold), "");
    EXPECT_EQ(style_off(), "");
}

TEST(TerminalText, DisplayWidthOfMixedText) {
    struct Case {
        std::string text;
        int width;
    };
    // Wide characters and emoji count 2, combining marks 0. The bold 中 with 文, a space and ✓ makes
    // 2 + 2 + 1 + 1 = 6. In the hyperlink only the word "link" is visible, hence 4.
    const Case cases[] = {
        {"", 0},
        {"hello", 5},
        {"中文", 4},
        {"a中b", 4},
        {"😀!", 3},
        {"e\xCC\x81", 1},                              // e + combining acute
        {"\x1b[1;32mok\x1b[0m", 2},                    // SGR takes no columns
        {"\x1b]8;;https://x\x07link\x1b]8;;\x07", 4},  // OSC 8 hyperlink
        {"\x1b[1m中\x1b[0m文 ✓", 6},
        {"a\xff", 2},  // an invalid byte still takes a cell (shown as U+FFFD)
        {"┏━┓", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(TerminalText, StripAnsiKeepsOnlyText) {
    // The two link sequences end differently, one with BEL and one with ESC and a backslash, and
    // both forms must be recognised.
    EXPECT_EQ(strip_ansi("\x1b[1;32mok\x1b[0m \x1b]8;;u\x07中\x1b]8;;\x1b\\"), "ok 中");
    EXPECT_EQ(strip_ansi("plain"), "plain");
}

TEST(TerminalText, TerminalWidthFallsBackToColumnsThenEighty) {
    if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "stdout is a terminal: its size wins";
    const char* old = std::getenv("COLUMNS");
    // Keeps a copy, because the pointer from getenv may not survive the setenv calls below.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("COLUMNS", "123", 1);
    EXPECT_EQ(terminal_width(), 123);
    ::setenv("COLUMNS", "wide", 1);
    // A value that is not a number is treated as if the variable were not set.
    EXPECT_EQ(terminal_width(), 80);
    ::unsetenv("COLUMNS");
    EXPECT_EQ(terminal_width(), 80);
    // If the variable was not set at the start, the unsetenv above has already put that state
    // back.
    if (saved) ::setenv("COLUMNS", saved->c_str(), 1);
}

TEST(TerminalWrap, BreaksLinesAsExpected) {
    ColorScope color(false);
    struct Case {
        std::string text;
        int width;
        std::vector<std::string> lines;
    };
    // Empty text yields one empty line, not zero lines. "the quick" is exactly 9 columns, so it
    // fits at both 9 and 10. In 这是，测试。 at width 4, 这是 would fill the line, but then the comma
    // would open the next one, so 是 moves down with it. At width 5 two Chinese characters use 4
    // columns and the last stays unused, since half a character cannot be drawn.
    const std::vector<Case> cases = {
        {"", 10, {""}},
        {"the quick brown fox", 10, {"the quick", "brown fox"}},
        {"the quick brown fox", 9, {"the quick", "brown fox"}},
        {"a  b", 10, {"a  b"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"one\n\n  two", 10, {"one", "", "  two"}},
        {"word   next", 4, {"word", "next"}},  // spaces at the break vanish
        {"中文字符测试", 5, {"中文", "字符", "测试"}},
        {"这是，测试。", 4, {"这", "是，", "测", "试。"}},  // no line starts with closing punctuation
        {"ab中文cd", 4, {"ab中", "文cd"}},
        {"中", 1, {"中"}},  // too narrow for a wide character: it overflows, not loops
        {"x\xffy", 10, {"x\xEF\xBF\xBDy"}},
        {"tab\there", 20, {"tab here"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(TerminalWrap, LinesFitAndKeepEveryCharacter) {
    ColorScope color(true);
    const std::string texts[] = {
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit",
        "混合 English 和中文的句子，包含标点符号。还有😀表情",
        bold("styled") + " words " + red("that wrap over several lines") + " ok",
        "supercalifragilisticexpialidocious",
        "e\xCC\x81t\xCC\x81\xC3\xA9 combining marks stay with their base letters",
    };
    for (const auto& text : texts) {
        // Starts at 2, because at width 1 a wide character overflows and the width check could not
        // hold.
        for (int width = 2; width <= 30; ++width) {
            const auto lines = wrap_text(text, width);
            std::string joined;
            for (const auto& line : lines) {
                EXPECT_LE(display_width(line), width) << text << " @" << width;
                // Styles are removed before joining, since wrapping adds its own closing and
                // reopening escapes that the source text lacks.
                joined += strip_ansi(line);
            }
            EXPECT_EQ(without_spaces(joined), without_spaces(strip_ansi(text))) << " @" << width;
        }
    }
}

TEST(TerminalWrap, StylesCloseAtLineEndAndReopenOnTheNext) {
    ColorScope color(true);
    // Each word takes 3 columns and a second one would need 7, so every word gets its own line.
    // The bold part spans the first break and is therefore closed and opened again, while "ccc"
    // lies outside it and stays plain.
    const auto lines = wrap_text(bold("aaa bbb") + " ccc", 4);
    const std::vector<std::string> want = {"\x1b[1maaa\x1b[0m", "\x1b[1mbbb\x1b[0m", "ccc"};
    EXPECT_EQ(lines, want);
}

TEST(TerminalWrap, TruncateAddsEllipsis) {
    ColorScope color(false);
    EXPECT_EQ(truncate_text("hello world", 20), "hello world");
    EXPECT_EQ(truncate_text("hello world", 6), "hello…");
    // The ellipsis takes 1 of the 4 columns, which leaves 3. A second wide character would need 4,
    // so only one fits and the result is 3 columns wide.
    EXPECT_EQ(truncate_text("中文中文", 4), "中…");
    EXPECT_EQ(truncate_text("abc", 0), "");
    // Changes the switch inside the scope; the destructor of color still restores the value from
    // before the test.
    set_color_enabled(true);
    EXPECT_EQ(truncate_text(bold("hello world"), 4), "\x1b[1mhel…\x1b[0m");
}

TEST(TerminalTable, RendersChannelStatusShape) {
    ColorScope color(false);
    Table t("Channel Status");
    t.add_column("Channel", Style::cyan).add_column("Enabled").add_column("Configuration", Style::dim);
    t.add_row({"Feishu", cross_mark(), "not configured"});
    // The table keeps its natural width and does not stretch to 100. Cells of 7, 7 and 14 columns
    // with 6 of padding and 4 bars make 38, and the 14-column title is centred by (38 - 14) / 2 =
    // 12 spaces.
    EXPECT_EQ(t.render(100),
              "            Channel Status\n"
              "┏━━━━━━━━━┳━━━━━━━━━┳━━━━━━━━━━━━━━━━┓\n"
              "┃ Channel ┃ Enabled ┃ Configuration  ┃\n"
              "┡━━━━━━━━━╇━━━━━━━━━╇━━━━━━━━━━━━━━━━┩\n"
              "│ Feishu  │ ✗       │ not configured │\n"
              "└─────────┴─────────┴────────────────┘\n");
}

TEST(TerminalTable, HeaderOnlyMissingCellsAndAlignment) {
    ColorScope color(false);
    Table empty;
    empty.add_column("Name").add_column("Schedule");
    // A table without rows still shows its header and closes the box.
    EXPECT_EQ(empty.render(80),
              "┏━━━━━━┳━━━━━━━━━━┓\n"
              "┃ Name ┃ Schedule ┃\n"
              "┡━━━━━━╇━━━━━━━━━━┩\n"
              "└──────┴──────────┘\n");

    Table t;
    t.add_column("L").add_column("Right", Style::none, Align::right).add_column("Mid", Style::none, Align::center);
    // A row that is too short is filled with empty cells, and a cell beyond the last column is
    // dropped. "bb" sets the width of the first column.
    t.add_row({"a", "1", "x"}).add_row({"bb"}).add_row({"c", "2", "y", "ignored"});
    EXPECT_EQ(t.render(80),
              "┏━━━━┳━━━━━━━┳━━━━━┓\n"
              "┃ L  ┃ Right ┃ Mid ┃\n"
              "┡━━━━╇━━━━━━━╇━━━━━┩\n"
              "│ a  │     1 │  x  │\n"
              "│ bb │       │     │\n"
              "│ c  │     2 │  y  │\n"
              "└────┴───────┴─────┘\n");
    // Without columns there is nothing to draw, so even the title is left out.
    EXPECT_EQ(Table("title only").render(80), "");
}

TEST(TerminalTable, CjkAndStyledCellsLineUp) {
    ColorScope color(true);
    Table t("任务");
    t.add_column("名称", Style::green).add_column("状态");
    t.add_row({"每日总结", check_mark() + " 正常"}).add_row({"x", bold("加粗") + " and " + dim("dim")});
    const auto lines = lines_of(t.render(80));
    // Title, top border, header, separator, two rows and bottom border make 7. The test stops here
    // otherwise, because fixed lines are indexed below.
    ASSERT_EQ(lines.size(), 7u);
    // Uses the top border as the measure; the title line is skipped because it need not fill the
    // table's width.
    const int width = display_width(lines[1]);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(display_width(lines[i]), width) << lines[i];
    // Headers are bold, cells take the column style, and borders stay unstyled.
    EXPECT_EQ(lines[2], "┃ \x1b[1m名称\x1b[0m     ┃ \x1b[1m状态\x1b[0m         ┃");
    // Only the first cell is compared, which shows that the reset comes before the bar.
    EXPECT_EQ(lines[4].substr(0, std::string("│ \x1b[32m每日总结\x1b[0m │").size()), "│ \x1b[32m每日总结\x1b[0m │");
    // Padding follows the reset, so it carries no style: "x" fills 1 of 8 columns, then come 7
    // spaces of padding and 1 before the bar.
    EXPECT_EQ(lines[5], "│ \x1b[32mx\x1b[0m        │ \x1b[1m加粗\x1b[0m and \x1b[2mdim\x1b[0m │");
}

TEST(TerminalTable, WidestColumnsWrapToFitMaximumWidth) {
    ColorScope color(false);
    Table t;
    t.add_column("Id").add_column("Message").add_column("Note");
    const std::string message = "a fairly long message that cannot possibly fit on one narrow line";
    const std::string note = "这是一个比较长的中文备注内容";
    t.add_row({"7", message, note});
    // The unwrapped table would need 105 columns (2 + 65 + 28 for the cells, 10 for bars and
    // padding), so all three limits force wrapping.
    for (int max_width : {30, 40, 55}) {
        const auto lines = lines_of(t.render(max_width));
        std::string id_text, message_text, note_text;
        for (const auto& line : lines) {
            EXPECT_LE(display_width(line), max_width) << line;
            // Body rows start with the light bar; the header uses the heavy one and is not
            // collected.
            if (line.starts_with("│")) {
                // Columns are split at the box bars; collect each column's text.
                std::vector<std::string> cols;
                std::size_t pos = 0;
                while ((pos = line.find("│", pos)) != std::string::npos) {
                    // The bar is 3 bytes in UTF-8, so the search for the next one starts 3 bytes
                    // on. The closing bar has no successor and ends the loop.
                    std::size_t next = line.find("│", pos + 3);
                    if (next == std::string::npos) break;
                    cols.push_back(line.substr(pos + 3, next - pos - 3));
                    pos = next;
                }
                // Stops the test if a row was split wrongly, before cols is indexed.
                ASSERT_EQ(cols.size(), 3u);
                id_text += cols[0];
                message_text += cols[1];
                note_text += cols[2];
            }
        }
        EXPECT_EQ(without_spaces(id_text), "7");
        // Joining the pieces from all rows must give back the whole message, so wrapping may not
        // lose any text.
        EXPECT_EQ(without_spaces(message_text), without_spaces(message)) << max_width;
        EXPECT_EQ(without_spaces(note_text), without_spaces(note)) << max_width;
        // The short column keeps its width; the header line is as wide as the table.
        EXPECT_NE(lines[1].find("┃ Id ┃"), std::string::npos);
    }
}

TEST(TerminalPanel, DrawsRoundedBoxAcrossTheWidth) {
    ColorScope color(false);
    // The box is exactly 25 columns wide even though the text is shorter, and the newline at the
    // end of the content adds no blank row.
    EXPECT_EQ(render_panel("content line\n", "title", Style::none, 25),
              "╭─ title ───────────────╮\n"
              "│ content line          │\n"
              "╰───────────────────────╯\n");
    // Empty content still gets one blank row, and without a title the top border is unbroken.
    EXPECT_EQ(render_panel("", "", Style::none, 8),
              "╭──────╮\n"
              "│      │\n"
              "╰──────╯\n");
    // Corners, dashes and spaces around the title take 6 of the 12 columns, so the title is cut to
    // the 6 of "a ver…". The content has 8 columns, enough for "one two" but not for "three" as
    // well.
    EXPECT_EQ(render_panel("one two three", "a very long title", Style::none, 12),
              "╭─ a ver… ─╮\n"
              "│ one two  │\n"
              "│ three    │\n"
              "╰──────────╯\n");
}

TEST(TerminalPanel, WrapsStyledAndCjkContentInsideTheBorder) {
    ColorScope color(true);
    const std::string content = bold("重要") + "：这是一个很长的回答，需要在面板中换行显示。\n" + cyan("code span here");
    const std::string out = render_panel(content, "tavrel", Style::cyan, 20);
    const auto lines = lines_of(out);
    ASSERT_GE(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_EQ(display_width(line), 20) << line;
    // The title interrupts the border colour: the border is reset before it and opened again after
    // it.
    EXPECT_EQ(lines.front(), "\x1b[36m╭─\x1b[0m tavrel \x1b[36m─────────╮\x1b[0m");
    // Leaves out the first and last lines, which are the borders.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // The content's style is closed before the right border is drawn.
        EXPECT_TRUE(lines[i].starts_with("\x1b[36m│\x1b[0m ")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(" \x1b[36m│\x1b[0m")) << lines[i];
        const std::string inner = lines[i].substr(std::string("\x1b[36m│\x1b[0m ").size());
        // The search starts where the right border begins, so the border's own escapes are passed
        // over and the last escape of the content is found.
        const std::size_t last = inner.rfind("\x1b[", inner.size() - std::string(" \x1b[36m│\x1b[0m").size());
        // A line without any style has no escape to check.
        if (last != std::string::npos) {
            EXPECT_EQ(inner.substr(last, 4), "\x1b[0m") << lines[i];
        }
    }
}

TEST(TerminalSpinner, SilentWhenColourIsOff) {
    ColorScope color(false);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        Spinner spinner("thinking", out);
        spinner.start();
        EXPECT_FALSE(spinner.running());
        // Long enough for frames to appear if the spinner were drawing after all.
        std::this_thread::sleep_for(200ms);
        spinner.stop();
    }
    EXPECT_EQ(read_file(out), "");
    std::fclose(out);
}

TEST(TerminalSpinner, AnimatesAndStopsPromptly) {
    ColorScope color(true);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Spinner spinner("thinking", out);
    spinner.start();
    spinner.start();  // a second start is harmless
    EXPECT_TRUE(spinner.running());
    // Time for at least two frames, since the first and second glyphs are both looked for below.
    std::this_thread::sleep_for(250ms);
    spinner.set_text("still thinking");
    // Lets a frame be drawn with the new text before the animation stops.
    std::this_thread::sleep_for(120ms);
    const auto before = std::chrono::steady_clock::now();
    spinner.stop();
    // Stopping has to be quick, because a caller is held up until it returns.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
    EXPECT_FALSE(spinner.running());
    spinner.stop();

    const std::string written = read_file(out);
    // A frame returns to the start of the line and erases it before drawing, so a shorter text
    // leaves no remains of a longer one.
    EXPECT_NE(written.find("\r\x1b[2K\x1b[36m⠋\x1b[0m thinking"), std::string::npos);
    EXPECT_NE(written.find("\x1b[36m⠙\x1b[0m"), std::string::npos);
    EXPECT_NE(written.find("still thinking"), std::string::npos);
    EXPECT_TRUE(written.ends_with("\r\x1b[2K")) << "the last frame must be cleared";
    std::fclose(out);
}

TEST(TerminalSpinner, ConcurrentStartStopAndDestructorAreSafe) {
    ColorScope color(true);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    {
        Spinner spinner("busy", out);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&spinner, t] {
                for (int i = 0; i < 50; ++i) {
                    // Threads 0 and 2 start on even steps while 1 and 3 stop, and on odd steps
                    // they swap, so both calls keep meeting each other.
                    if ((i + t) % 2 == 0) spinner.start(); else spinner.stop();
                }
            });
        }
        // The threads hold a reference to spinner, so they must finish before it goes out of
        // scope.
        for (auto& th : threads) th.join();
        // The loops may leave the spinner stopped; this start makes sure the destructor has a
        // running animation to end.
        spinner.start();
    }  // destructor stops the running animation
    // The file ends with the erase sequence, so the destructor cleared the line and no frame was
    // written after it.
    EXPECT_TRUE(read_file(out).ends_with("\r\x1b[2K"));
    std::fclose(out);
}

}  // namespace
}  // namespace tavrel::cli
