/*
 * Lays out styled UTF-8 text by terminal columns instead of bytes. Measuring, wrapping and cutting
 * all walk the text with next_unit, so they agree on what a character is and how wide it is;
 * wrapping and cutting also track open SGR styles to close them at line ends. Tables and panels
 * build on this: they measure, style, wrap, then pad to exact widths. One atomic colour switch
 * governs the styles emitted here and whether a Spinner starts its drawing thread.
 */
#include "tavrel/cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrel::cli {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// -1: not decided yet.
std::atomic<int> g_color{-1};

bool detect_color() {
    if (std::getenv("NO_COLOR") != nullptr) return false;
    if (const char* term = std::getenv("TERM"); term != nullptr && std::string_view(term) == "dumb") {
        return false;
    }
    return ::isatty(STDOUT_FILENO) == 1;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    if (times <= 0) return out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// One step through mixed text: a whole escape sequence or one character.
struct Unit {
    std::size_t len = 0;
    bool escape = false;
    bool valid = true;  // false: a byte that starts no valid UTF-8 sequence
    utf8proc_int32_t cp = 0;
    int width = 0;
};

// Needs i < s.size(). The returned length is at least 1, which is what lets the callers' loops
// finish. Escape units keep width 0, so code that sums widths need not treat them specially.
Unit next_unit(std::string_view s, std::size_t i) {
    Unit u;
    const std::size_t n = s.size();
    if (s[i] == '\x1b') {
        u.escape = true;
        std::size_t j = i + 1;
        if (j < n && s[j] == '[') {  // CSI: parameters, intermediates, one final byte
            ++j;
            while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) ++j;
            // A CSI sequence cut short by a byte outside these ranges ends before that byte, which
            // is then read as ordinary text.
            if (j < n && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
        } else if (j < n && s[j] == ']') {  // OSC (hyperlinks, titles): ends at BEL or ST
            ++j;
            while (j < n && s[j] != '\x07' && !(s[j] == '\x1b' && j + 1 < n && s[j + 1] == '\\')) ++j;
            // BEL is one byte, ST is two (ESC and a backslash). An unterminated OSC takes the rest
            // of the text.
            if (j < n) j += s[j] == '\x07' ? 1 : 2;
        } else if (j < n) {
            ++j;
        }
        u.len = j - i;
        return u;
    }
    auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(n - i), &u.cp);
    // Only one byte is consumed on a decoding error, so a valid character right after a broken one
    // is still found.
    if (got <= 0) {
        u.len = 1;
        u.valid = false;
        u.cp = 0xFFFD;
        u.width = 1;
        return u;
    }
    u.len = static_cast<std::size_t>(got);
    u.width = utf8proc_charwidth(u.cp);
    return u;
}

// The shortest SGR sequence is ESC [ m, three bytes; the size test also protects the index and the
// substr in track_sgr.
bool is_sgr(std::string_view esc) { return esc.size() >= 3 && esc[1] == '[' && esc.back() == 'm'; }

// Keeps the SGR sequences in force since the last reset, to reopen them later.
void track_sgr(std::string& state, std::string_view esc) {
    if (!is_sgr(esc)) return;
    // Drops the leading ESC [ and the final m: "\x1b[1;31m" has 7 bytes, so the 4 bytes "1;31"
    // remain.
    std::string_view params = esc.substr(2, esc.size() - 3);
    if (params.empty() || params == "0") {
        state.clear();
    } else if (params.starts_with("0;")) {
        // A leading 0 resets before the other codes apply, so whatever was collected earlier no
        // longer matters.
        state.assign(esc);
    } else {
        // Codes that switch a single attribute off are appended too; replaying the whole sequence
        // in order ends in the same style.
        state.append(esc);
    }
}

// No line should begin with these: they stay with the character before them.
bool is_closing(utf8proc_int32_t cp) {
    switch (cp) {
        case ',': case '.': case ';': case ':': case '!': case '?': case ')': case ']': case '}': case '%':
        case 0x3001: case 0x3002: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF01:
        case 0xFF1F: case 0xFF09: case 0xFF3D: case 0x3009: case 0x300B: case 0x300D: case 0x300F:
        case 0x3011: case 0x3015: case 0x201D: case 0x2019: case 0x2026: case 0x30FB:
            return true;
        default:
            return false;
    }
}

// Greedy line breaking. Units collect in word_ until a break is allowed, then flush_word places
// them on line_ or wraps first. An instance serves for one run, since run moves the finished lines
// out.
class Wrapper {
public:
    // With width 1 a two-column character still gets a line of its own, which is then wider than
    // asked.
    explicit Wrapper(int width) : width_(std::max(width, 1)) {}

    std::vector<std::string> run(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            Unit u = next_unit(text, i);
            std::string_view bytes = text.substr(i, u.len);
            i += u.len;
            if (u.escape) {
                // Queued with the word instead of written at once, so that a style lands on the
                // same line as the text it precedes.
                word_.push_back({std::string(bytes), 0, true});
                continue;
            }
            if (u.cp == '\n') {
                flush_word();
                // Spaces still pending before a line break are dropped. Clearing after_wrap_ below
                // lets spaces at the start of the new line survive.
                spaces_ = 0;
                break_line();
                after_wrap_ = false;
                continue;
            }
            if (u.cp == ' ' || u.cp == '\t') {
                flush_word();
                ++spaces_;
                continue;
            }
            if (u.cp < 0x20 || u.cp == 0x7F) continue;  // would move the cursor behind our back
            const bool wide = u.width >= 2;
            const bool closing = is_closing(u.cp);
            // A wide character is a word by itself, so a break is possible before and after it. A
            // closing mark skips the flush and joins the word before it, which keeps it off the
            // start of a line unless that word has to be cut.
            if (!closing && (wide || word_last_wide_)) flush_word();
            word_.push_back({u.valid ? std::string(bytes) : std::string("\xEF\xBF\xBD"), u.width, false});
            word_w_ += u.width;
            // Zero-width marks leave the flag alone, so a combining mark does not hide that its
            // base was wide.
            if (u.width > 0) word_last_wide_ = wide;
        }
        flush_word();
        if (!state_.empty()) line_ += kReset;
        // Pushed even when empty, so the result has at least one line.
        lines_.push_back(std::move(line_));
        return std::move(lines_);
    }

private:
    struct Piece {
        std::string bytes;
        int width;
        bool escape;
    };

    // state_ changes only here, when an escape really reaches line_; styles still waiting in word_
    // are not reopened too early by a wrap.
    void append(const Piece& p) {
        line_ += p.bytes;
        line_w_ += p.width;
        if (p.escape) track_sgr(state_, p.bytes);
    }

    // Closes the open styles on the finished line and starts the next with the same sequences.
    // They count no width, so a line holding just styles still has line_w_ 0.
    void break_line() {
        if (!state_.empty()) line_ += kReset;
        lines_.push_back(std::move(line_));
        line_ = state_;
        line_w_ = 0;
    }

    void wrap_line() {
        break_line();
        after_wrap_ = true;
    }

    void flush_word() {
        if (word_.empty()) return;
        // spaces_ is kept here, so spaces on both sides of a style change add up and are written
        // before the next visible word.
        if (word_w_ == 0) {  // styles only: they take no room and must not cause a break
            for (const auto& p : word_) append(p);
        } else {
            // Pending spaces vanish at the start of a wrapped line but stay as indentation after a
            // real line break.
            const int sp = (line_w_ == 0 && after_wrap_) ? 0 : spaces_;
            // At width 10 with "hello" on the line, one space and "world" need 5 + 1 + 5 = 11
            // columns, so the word wraps and the space is dropped.
            if (line_w_ + sp + word_w_ <= width_) {
                line_.append(static_cast<std::size_t>(sp), ' ');
                line_w_ += sp;
                for (const auto& p : word_) append(p);
            } else {
                if (line_w_ > 0) wrap_line();
                for (const auto& p : word_) {
                    // Cuts a word that is too long even for a fresh line: at width 4, "abcdefghij"
                    // becomes abcd, efgh, ij. Zero-width pieces never start a line here, so marks
                    // stay with their base.
                    if (p.width > 0 && line_w_ > 0 && line_w_ + p.width > width_) wrap_line();
                    append(p);
                }
            }
            spaces_ = 0;
        }
        word_.clear();
        word_w_ = 0;
        word_last_wide_ = false;
    }

    int width_;
    std::vector<std::string> lines_;
    std::string line_;
    int line_w_ = 0;
    std::string state_;
    bool after_wrap_ = false;
    std::vector<Piece> word_;
    int word_w_ = 0;
    bool word_last_wide_ = false;
    int spaces_ = 0;
};

// The views point into `text`, which must outlive them. Empty text gives one empty line, and a
// final line break gives an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

int widest_line(std::string_view text) {
    int w = 0;
    for (auto line : split_lines(text)) w = std::max(w, display_width(line));
    return w;
}

// Odd gaps in centred text put the extra space on the right: 4 columns in 7 leave a gap of 3, one
// left and two right. Text wider than `width` comes back uncut.
std::string pad(std::string_view text, int width, Align align) {
    const int gap = std::max(0, width - display_width(text));
    int left = 0;
    if (align == Align::right) left = gap;
    if (align == Align::center) left = gap / 2;
    std::string out(static_cast<std::size_t>(left), ' ');
    out += text;
    out.append(static_cast<std::size_t>(gap - left), ' ');
    return out;
}

// Largest widths not above `natural` whose sum fits `avail`, taking columns
// from the widest down so narrow columns keep their text on one line.
std::vector<int> fit_widths(const std::vector<int>& natural, int avail) {
    int sum = 0;
    int widest = 0;
    for (int w : natural) {
        sum += w;
        widest = std::max(widest, w);
    }
    if (sum <= avail) return natural;
    const int n = static_cast<int>(natural.size());
    // No column goes below 1, so when space is this short the sum may exceed `avail`, which can
    // even be negative.
    if (avail <= n) return std::vector<int>(natural.size(), 1);
    int lo = 1, hi = widest;  // largest cap whose capped sum fits
    while (lo < hi) {
        // Rounds up because lo = mid must make progress; rounding down would loop forever at lo 1,
        // hi 2. For widths 10, 3, 20 and 20 available, the cap ends at 8 (8 + 3 + 8 = 19), since 9
        // would need 21.
        int mid = (lo + hi + 1) / 2;
        int s = 0;
        for (int w : natural) s += std::min(w, mid);
        if (s <= avail) lo = mid; else hi = mid - 1;
    }
    std::vector<int> widths(natural.size());
    int used = 0;
    for (std::size_t c = 0; c < natural.size(); ++c) {
        widths[c] = std::min(natural[c], lo);
        used += widths[c];
    }
    // Columns the cap cut short share what it left over, one column each.
    for (std::size_t c = 0; c < natural.size() && used < avail; ++c) {
        // In that example the one spare column goes to the first, giving 9, 3, 8. A single pass is
        // enough: had the rest covered all cut columns, a higher cap would have fitted.
        if (natural[c] > lo) {
            ++widths[c];
            ++used;
        }
    }
    return widths;
}

}  // namespace

bool color_enabled() {
    int v = g_color.load(std::memory_order_acquire);
    if (v < 0) {
        int expected = -1;
        // Stores the detected value only if the switch is still undecided, so a set_color_enabled
        // call made meanwhile wins; the reload picks up whichever value stands.
        g_color.compare_exchange_strong(expected, detect_color() ? 1 : 0, std::memory_order_acq_rel);
        v = g_color.load(std::memory_order_acquire);
    }
    return v == 1;
}

void set_color_enabled(bool on) { g_color.store(on ? 1 : 0, std::memory_order_release); }

std::string style_on(Style s) {
    if (s == Style::none || !color_enabled()) return {};
    static constexpr std::pair<Style, const char*> codes[] = {
        {Style::bold, "1"},    {Style::dim, "2"},      {Style::italic, "3"}, {Style::underline, "4"},
        {Style::reverse, "7"}, {Style::strike, "9"},   {Style::red, "31"},   {Style::green, "32"},
        {Style::yellow, "33"}, {Style::cyan, "36"},
    };
    // Codes follow the table's order and share one sequence: bold and red give "\x1b[1;31m".
    std::string out = "\x1b[";
    bool first = true;
    for (const auto& [flag, code] : codes) {
        if (!has_style(s, flag)) continue;
        if (!first) out += ';';
        out += code;
        first = false;
    }
    out += 'm';
    return out;
}

std::string style_off() { return color_enabled() ? std::string(kReset) : std::string(); }

std::string styled(std::string_view text, Style s) {
    const std::string on = style_on(s);
    if (on.empty() || text.empty()) return std::string(text);
    std::string out = on;
    out.reserve(text.size() + 2 * on.size() + kReset.size());
    for (std::size_t i = 0; i < text.size();) {
        Unit u = next_unit(text, i);
        std::string_view bytes = text.substr(i, u.len);
        out += bytes;
        i += u.len;
        // Only the two bare reset forms reopen the outer style, and not at the very end, where the
        // style is about to close anyway.
        if (u.escape && (bytes == "\x1b[0m" || bytes == "\x1b[m") && i < text.size()) out += on;
    }
    if (!out.ends_with(kReset)) out += kReset;
    return out;
}

std::string green(std::string_view text) { return styled(text, Style::green); }
std::string red(std::string_view text) { return styled(text, Style::red); }
std::string yellow(std::string_view text) { return styled(text, Style::yellow); }
std::string cyan(std::string_view text) { return styled(text, Style::cyan); }
std::string dim(std::string_view text) { return styled(text, Style::dim); }
std::string bold(std::string_view text) { return styled(text, Style::bold); }
std::string check_mark() { return green("✓"); }
std::string cross_mark() { return red("✗"); }

int display_width(std::string_view text) {
    int w = 0;
    for (std::size_t i = 0; i < text.size();) {
        Unit u = next_unit(text, i);
        w += u.width;
        i += u.len;
    }
    return w;
}

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Unit u = next_unit(text, i);
        if (!u.escape) out += text.substr(i, u.len);
        i += u.len;
    }
    return out;
}

int terminal_width() {
    struct winsize ws {};
    // Fails when stdout is not a terminal, and some terminals report 0 columns; both cases fall
    // through to COLUMNS.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    if (const char* cols = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long v = std::strtol(cols, &end, 10);
        // The whole value must be a number from 1 to 9999: "80x", "0" and an empty string are
        // refused.
        if (end != cols && *end == '\0' && v > 0 && v < 10000) return static_cast<int>(v);
    }
    return 80;
}

std::vector<std::string> wrap_text(std::string_view text, int width) { return Wrapper(width).run(text); }

// Text that fits is returned untouched. Otherwise one column is kept for the ellipsis: "abcdefg"
// at width 5 becomes "abcd…".
std::string truncate_text(std::string_view text, int width) {
    if (width <= 0) return {};
    if (display_width(text) <= width) return std::string(text);
    const int room = width - 1;  // for the ellipsis
    std::string out;
    std::string state;
    int used = 0;
    for (std::size_t i = 0; i < text.size();) {
        Unit u = next_unit(text, i);
        std::string_view bytes = text.substr(i, u.len);
        i += u.len;
        if (u.escape) {
            out += bytes;
            track_sgr(state, bytes);
            continue;
        }
        // A wide character that would overrun is left out whole, so the result may be one column
        // short of `width`.
        if (used + u.width > room) break;
        out += u.valid ? bytes : std::string_view("\xEF\xBF\xBD");
        used += u.width;
    }
    out += "…";
    // Resets beyond the cut were never copied, so a style still open here has to be closed.
    if (!state.empty()) out += kReset;
    return out;
}

Table::Table(std::string title) : title_(std::move(title)) {}

Table& Table::add_column(std::string header, Style style, Align align) {
    columns_.push_back({std::move(header), style, align});
    return *this;
}

Table& Table::add_row(std::vector<std::string> cells) {
    rows_.push_back(std::move(cells));
    return *this;
}

std::string Table::render(int max_width) const {
    if (columns_.empty()) return {};
    if (max_width <= 0) max_width = terminal_width();
    const std::size_t n = columns_.size();
    const std::string empty;
    auto cell = [&](const std::vector<std::string>& row, std::size_t c) -> const std::string& {
        return c < row.size() ? row[c] : empty;
    };

    std::vector<int> natural(n, 1);
    for (std::size_t c = 0; c < n; ++c) {
        natural[c] = std::max(natural[c], widest_line(columns_[c].header));
        for (const auto& row : rows_) natural[c] = std::max(natural[c], widest_line(cell(row, c)));
    }
    // Each column brings two padding spaces and a bar, plus one bar at the left edge: three
    // columns need 10.
    const int frame = 3 * static_cast<int>(n) + 1;
    const std::vector<int> widths = fit_widths(natural, max_width - frame);
    int total = frame;
    for (int w : widths) total += w;

    auto rule = [&](std::string_view left, std::string_view fill, std::string_view mid, std::string_view right) {
        std::string line(left);
        for (std::size_t c = 0; c < n; ++c) {
            if (c > 0) line += mid;
            line += repeat(fill, widths[c] + 2);
        }
        line += right;
        line += '\n';
        return line;
    };
    auto row_lines = [&](const std::vector<std::string>& texts, std::string_view bar, bool header) {
        std::vector<std::vector<std::string>> wrapped(n);
        std::size_t height = 1;
        for (std::size_t c = 0; c < n; ++c) {
            const Style s = header ? Style::bold : columns_[c].style;
            // Styling before wrapping lets the wrapper close and reopen the cell style on every
            // line it makes, so the bars and padding stay unstyled.
            wrapped[c] = wrap_text(styled(texts[c], s), widths[c]);
            height = std::max(height, wrapped[c].size());
        }
        std::string out;
        for (std::size_t l = 0; l < height; ++l) {
            out += bar;
            for (std::size_t c = 0; c < n; ++c) {
                // Cells with fewer lines than the tallest are filled with blanks, keeping the bars
                // aligned.
                std::string_view text = l < wrapped[c].size() ? std::string_view(wrapped[c][l]) : std::string_view();
                out += ' ';
                out += pad(text, widths[c], columns_[c].align);
                out += ' ';
                out += bar;
            }
            out += '\n';
        }
        return out;
    };

    std::string out;
    if (!title_.empty()) {
        for (const auto& line : wrap_text(title_, total)) {
            out.append(static_cast<std::size_t>(std::max(0, (total - display_width(line)) / 2)), ' ');
            out += line;
            out += '\n';
        }
    }
    out += rule("┏", "━", "┳", "┓");
    std::vector<std::string> headers;
    headers.reserve(n);
    for (const auto& col : columns_) headers.push_back(col.header);
    out += row_lines(headers, "┃", true);
    out += rule("┡", "━", "╇", "┩");
    std::vector<std::string> texts(n);
    for (const auto& row : rows_) {
        for (std::size_t c = 0; c < n; ++c) texts[c] = cell(row, c);
        out += row_lines(texts, "│", false);
    }
    out += rule("└", "─", "┴", "┘");
    return out;
}

std::string render_panel(std::string_view content, std::string_view title, Style border_style, int max_width) {
    if (max_width <= 0) max_width = terminal_width();
    // Two bars and two spaces take 4 columns, so 5 leaves one for content.
    const int width = std::max(max_width, 5);
    const int inner = width - 4;
    auto border = [&](std::string_view s) { return styled(s, border_style); };

    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);

    std::string out;
    std::string head(title);
    std::replace(head.begin(), head.end(), '\n', ' ');
    // Leaves room for the corners, the spaces around the title and a dash on both sides. At width
    // 6 or less nothing remains and the plain border is used.
    head = truncate_text(head, width - 6);
    if (head.empty()) {
        out += border("╭" + repeat("─", width - 2) + "╮");
    } else {
        out += border("╭─");
        out += ' ';
        out += head;
        out += ' ';
        // At width 20 a 5-column title gets 10 dashes: 2 + 1 + 5 + 1 + 10 + 1 = 20.
        out += border(repeat("─", width - 5 - display_width(head)) + "╮");
    }
    out += '\n';
    const std::string bar = border("│");
    for (const auto& line : wrap_text(content, inner)) {
        out += bar;
        out += ' ';
        out += pad(line, inner, Align::left);
        out += ' ';
        out += bar;
        out += '\n';
    }
    out += border("╰" + repeat("─", width - 2) + "╯");
    out += '\n';
    return out;
}

// Lives on the heap because the thread keeps a raw pointer to it. text_mutex guards the label
// shared with the thread; life_mutex is never taken by the thread, so stop can hold it while
// joining.
struct Spinner::State {
    std::FILE* out;
    std::mutex text_mutex;
    std::string text;
    std::mutex life_mutex;  // serialises start/stop
    std::atomic<bool> running{false};
    std::jthread thread;

    void write(std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), out);
        std::fflush(out);
    }

    void animate(std::stop_token stop) {
        static constexpr std::string_view frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
        std::mutex wait_mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(wait_mutex);
        for (std::size_t i = 0; !stop.stop_requested(); ++i) {
            std::string label;
            {
                // Copies the label so that set_text does not wait behind terminal output.
                std::lock_guard guard(text_mutex);
                label = text;
            }
            // A line longer than the terminal would wrap and "\r" could no longer clear it.
            write("\r\x1b[2K" + cyan(frames[i % std::size(frames)]) + " " +
                  truncate_text(label, terminal_width() - 3));
            // The predicate is always false, so this ends after 80 ms or as soon as a stop is
            // requested, which keeps stop quick.
            wake.wait_for(lock, stop, std::chrono::milliseconds(80), [] { return false; });
        }
    }
};

Spinner::Spinner(std::string text, std::FILE* out) : state_(std::make_unique<State>()) {
    state_->out = out;
    state_->text = std::move(text);
}

// Joins the thread before state_ is destroyed, since the thread still uses it.
Spinner::~Spinner() { stop(); }

void Spinner::start() {
    std::lock_guard guard(state_->life_mutex);
    if (state_->running || !color_enabled()) return;
    State* st = state_.get();
    st->thread = std::jthread([st](std::stop_token stop) { st->animate(stop); });
    // Set last, so that a failed thread creation leaves the spinner marked as stopped.
    state_->running = true;
}

void Spinner::stop() {
    std::lock_guard guard(state_->life_mutex);
    if (!state_->running) return;
    state_->thread.request_stop();
    // Joining before the clear matters: a frame drawn afterwards would stay on the screen.
    state_->thread.join();
    state_->write("\r\x1b[2K");
    state_->running = false;
}

// May be called at any time; a running animation shows the new text with its next frame.
void Spinner::set_text(std::string text) {
    std::lock_guard guard(state_->text_mutex);
    state_->text = std::move(text);
}

bool Spinner::running() const { return state_->running; }

}  // namespace tavrel::cli
