#pragma once

// Small terminal toolkit for the command line: ANSI styles behind one
// process-wide colour switch, display widths, and the few layouts the
// commands print (tables, panels, a spinner).
//
// Every function that lays out text returns lines that each end with '\n'
// and never leaves a style open across a line break, so results can be
// nested (a table inside a panel) or printed piecemeal.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::cli {

// A set of text attributes; combine with `|`. Only one colour is meaningful
// at a time (the terminal keeps the last one).
enum class Style : std::uint16_t {
    none = 0,
    bold = 1u << 0,
    dim = 1u << 1,
    italic = 1u << 2,
    underline = 1u << 3,
    reverse = 1u << 4,
    strike = 1u << 5,
    red = 1u << 6,
    green = 1u << 7,
    yellow = 1u << 8,
    cyan = 1u << 9,
};

constexpr Style operator|(Style a, Style b) noexcept {
    return static_cast<Style>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr Style& operator|=(Style& a, Style b) noexcept { return a = a | b; }
constexpr bool has_style(Style set, Style flag) noexcept {
    return (static_cast<std::uint16_t>(set) & static_cast<std::uint16_t>(flag)) != 0;
}

// Whether styles and animation are emitted. Decided on first use: on only when
// stdout is a terminal, NO_COLOR is not set at all (even empty counts as set)
// and TERM is not "dumb". set_color_enabled() overrides that decision for the
// rest of the process (used by tests and by a --no-color style option).
bool color_enabled();
void set_color_enabled(bool on);

// `text` wrapped in the escape sequences for `s`; plain `text` when colour is
// off, `s` is none or `text` is empty. Resets inside `text` (from styled
// pieces) are followed by `s` again so the outer style survives nesting.
std::string styled(std::string_view text, Style s);
std::string green(std::string_view text);
std::string red(std::string_view text);
std::string yellow(std::string_view text);
std::string cyan(std::string_view text);
std::string dim(std::string_view text);
std::string bold(std::string_view text);
std::string check_mark();  // "✓" in green
std::string cross_mark();  // "✗" in red

// The bare escape sequence that switches `s` on, and the reset; both empty
// when colour is off (or `s` is none). For renderers that open and close
// styles while streaming text.
std::string style_on(Style s);
std::string style_off();

// Terminal columns the UTF-8 text occupies: ANSI escape sequences take none,
// East-Asian wide characters and emoji take 2, combining marks 0, each byte of
// an invalid sequence 1.
int display_width(std::string_view text);

// `text` without ANSI escape sequences.
std::string strip_ansi(std::string_view text);

// Columns of the terminal on stdout, else $COLUMNS, else 80.
int terminal_width();

// Breaks `text` into lines of at most `width` columns. Honours '\n'; breaks at
// spaces, and between East-Asian wide characters (not before closing
// punctuation); a word longer than `width` is cut between characters, never
// inside one. Spaces at a wrap point are dropped, leading spaces after '\n'
// are kept, tabs become one space, invalid UTF-8 becomes U+FFFD. Styles open
// at the end of a line are reset there and reopened on the next. Always
// returns at least one (possibly empty) line; lines carry no '\n'.
std::vector<std::string> wrap_text(std::string_view text, int width);

// `text` cut to `width` columns with a trailing "…" when it was longer.
std::string truncate_text(std::string_view text, int width);

enum class Align { left, center, right };

// A box-drawn table: bold header row, per-column cell style, optional title
// centred above. Columns take the width of their widest line; when the table
// would exceed the maximum width, the widest columns give way and their text
// wraps. Cells may hold styled text and '\n'. Missing cells are empty, extra
// cells are ignored.
class Table {
public:
    explicit Table(std::string title = "");

    Table& add_column(std::string header, Style style = Style::none, Align align = Align::left);
    Table& add_row(std::vector<std::string> cells);

    // `max_width` <= 0 means terminal_width(). Empty when there are no columns.
    std::string render(int max_width = 0) const;

private:
    struct Column {
        std::string header;
        Style style;
        Align align;
    };
    std::string title_;
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// A rounded box around `content`, with `title` in the top border. The panel
// always spans the whole `max_width` (<= 0 means terminal_width()), like a
// chat answer box; content lines wrap inside it and trailing line breaks of
// `content` are dropped. `border_style` colours the frame only.
std::string render_panel(std::string_view content, std::string_view title = "",
                         Style border_style = Style::none, int max_width = 0);

// A one-line braille animation with `text` beside it, redrawn every 80 ms by a
// background thread. Silent when color_enabled() is false. Nothing else
// should write to the same stream while it runs: stop it first.
class Spinner {
public:
    explicit Spinner(std::string text, std::FILE* out = stdout);
    ~Spinner();
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

    void start();  // no-op if running or colour is off
    void stop();   // clears the line and joins; no-op if not running
    void set_text(std::string text);
    bool running() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrel::cli
