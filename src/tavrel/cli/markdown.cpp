/*
 * Converts Markdown to styled terminal lines in two phases. md_parse first drives the Builder
 * through callbacks, which grow a tree of Nodes whose inline text already carries its escape
 * sequences. render_block then walks that tree recursively: a container hands its children a
 * narrower width and puts its marker or bar in front of the lines they return. Input text goes
 * through append_clean or the entity decoding before it is stored in a node. When parsing fails,
 * the tree is abandoned and the cleaned source is wrapped instead.
 */
#include "tavrel/cli/markdown.hpp"

#include <md4c.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "tavrel/cli/terminal.hpp"

namespace tavrel::cli {
namespace {

// Deeper nesting is flattened into the last level kept, so hostile input
// ("> > > > ...") cannot exhaust the stack while rendering.
constexpr std::size_t kMaxDepth = 48;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

enum class Kind { document, paragraph, heading, code, html, hr, quote, ulist, olist, item, table, row, cell };

// One struct serves all kinds, and the kind decides which fields mean something: `level` for
// headings, `start` and `delim` for numbered lists, `task` and `checked` for items. Children are
// held by pointer so that a node keeps its address while its parent's vector grows; the Builder's
// stack of raw pointers depends on that.
struct Node {
    explicit Node(Kind k) : kind(k) {}
    Kind kind;
    std::string text;  // inline content (already styled), or raw lines for code/html
    std::vector<std::unique_ptr<Node>> children;
    bool implicit = false;  // text of a tight list item, which md4c gives without a paragraph
    int level = 0;
    bool tight = false;
    unsigned start = 1;
    char delim = '.';
    bool task = false;
    bool checked = false;
    bool header = false;
    Align align = Align::left;
    std::string lang;
};

// Leaves collect inline text in their own `text`. For any other kind Builder::target() has to make
// up a paragraph, so a new kind that holds text directly must be listed here.
bool is_leaf(Kind k) {
    return k == Kind::paragraph || k == Kind::heading || k == Kind::code || k == Kind::html || k == Kind::hr ||
           k == Kind::cell;
}

// Text from outside is appended without C0/C1 controls and with invalid
// UTF-8 replaced: only our own escape sequences may reach the terminal.
void append_clean(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // Newline and tab are the two control characters kept, because code blocks need both.
            // Carriage return, ESC and DEL disappear without a replacement mark.
            if (c >= 0x20 ? c != 0x7F : (c == '\n' || c == '\t')) out += static_cast<char>(c);
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        // Moving on by one byte finds the next valid sequence again, at the price of one mark per
        // bad byte: FF FE 'a' gives two replacement characters and then the 'a'.
        if (n <= 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // C1 controls are valid two-byte UTF-8, so they get past the ASCII test above; C2 9B
        // decodes to U+009B, which some terminals take as the start of an escape sequence.
        if (cp > 0x9F) out.append(text.substr(i, static_cast<std::size_t>(n)));
        i += static_cast<std::size_t>(n);
    }
}

// Numeric references are checked again here because their characters never pass through
// append_clean: "&#27;" would otherwise produce a real ESC. Zero, surrogates, controls (newline
// and tab too) and values past U+10FFFF become the replacement character, as does the -1
// append_entity passes for bad digits.
void append_codepoint(std::string& out, long cp) {
    if (cp <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        out += kReplacement;
        return;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// md4c reports entities verbatim; numeric ones and the usual named ones are
// decoded, anything else is shown as written.
void append_entity(std::string& out, std::string_view ent) {
    // Four characters is the shortest numeric form, as in "&#1;".
    if (ent.size() >= 4 && ent[1] == '#') {
        const bool hex = ent[2] == 'x' || ent[2] == 'X';
        // Cuts off the prefix and the final ';'. "&#65;" has 5 characters, so 2 are taken from
        // offset 2, giving "65"; "&#x41;" has 6, so 2 are taken from offset 3, giving "41".
        std::string digits(ent.substr(hex ? 3 : 2, ent.size() - (hex ? 4 : 3)));
        long cp = 0;
        for (char d : digits) {
            int v = (d >= '0' && d <= '9') ? d - '0'
                    : (hex && d >= 'a' && d <= 'f') ? d - 'a' + 10
                    : (hex && d >= 'A' && d <= 'F') ? d - 'A' + 10
                                                    : -1;
            // The range is tested before each multiplication, so `cp` stays small enough not to
            // overflow however many digits follow. A value that gets too large on its last digit
            // is caught by append_codepoint.
            if (v < 0 || cp > 0x10FFFF) {
                cp = -1;
                break;
            }
            cp = cp * (hex ? 16 : 10) + v;
        }
        append_codepoint(out, cp);
        return;
    }
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"&amp;", "&"},     {"&lt;", "<"},      {"&gt;", ">"},      {"&quot;", "\""},   {"&apos;", "'"},
        {"&nbsp;", " "},    {"&copy;", "©"},    {"&reg;", "®"},     {"&trade;", "™"},   {"&hellip;", "…"},
        {"&mdash;", "—"},   {"&ndash;", "–"},   {"&laquo;", "«"},   {"&raquo;", "»"},   {"&lsquo;", "‘"},
        {"&rsquo;", "’"},   {"&ldquo;", "“"},   {"&rdquo;", "”"},   {"&bull;", "•"},    {"&middot;", "·"},
        {"&times;", "×"},   {"&divide;", "÷"},  {"&deg;", "°"},     {"&plusmn;", "±"},  {"&euro;", "€"},
        {"&pound;", "£"},   {"&yen;", "¥"},     {"&cent;", "¢"},    {"&sect;", "§"},    {"&para;", "¶"},
        {"&larr;", "←"},    {"&rarr;", "→"},    {"&uarr;", "↑"},    {"&darr;", "↓"},    {"&harr;", "↔"},
        {"&le;", "≤"},      {"&ge;", "≥"},      {"&ne;", "≠"},      {"&infin;", "∞"},   {"&check;", "✓"},
    };
    // Names are compared whole, with '&' and ';', and case matters.
    for (const auto& [name, value] : named) {
        if (ent == name) {
            out += value;
            return;
        }
    }
    out += ent;
}

// Flattens an md4c attribute, such as a link target or a code language, into cleaned text. md4c
// delivers it in pieces: "a&amp;b" has offsets 0, 1, 6, 7 and yields "a", "&" and "b". The last
// offset equals the size, which ends the loop and makes reading entry i + 1 valid.
std::string attribute_text(const MD_ATTRIBUTE& attr) {
    std::string out;
    if (attr.text == nullptr || attr.size == 0) return out;
    for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
        const MD_OFFSET begin = attr.substr_offsets[i];
        const MD_OFFSET end = attr.substr_offsets[i + 1];
        std::string_view piece(attr.text + begin, end - begin);
        switch (attr.substr_types[i]) {
            case MD_TEXT_ENTITY: append_entity(out, piece); break;
            case MD_TEXT_NULLCHAR: out += kReplacement; break;
            default: append_clean(out, piece); break;
        }
    }
    return out;
}

bool link_shows_url(std::string_view text, std::string_view url) {
    if (text == url) return true;
    for (std::string_view scheme : {"mailto:", "http://", "https://"}) {
        if (url.size() == scheme.size() + text.size() && url.starts_with(scheme) && url.ends_with(text)) return true;
    }
    return false;
}

// Builds a small document tree from md4c's callbacks; inline styles are
// resolved into escape sequences right away, block layout waits for render.
class Builder {
public:
    // The stack points at root_ inside this same object, so a Builder must stay where it was
    // constructed; a copied or moved one would point into the old object.
    Builder() : root_(Kind::document) { stack_.push_back(&root_); }

    const Node& root() const { return root_; }

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        if (type == MD_BLOCK_DOC) return;
        // The root counts as one entry, so 48 nested blocks get nodes and the next one is skipped.
        // Blocks inside a skipped one are counted too, which lets leave_block match them up again,
        // while their text lands in the deepest node still open.
        if (skipped_ > 0 || stack_.size() > kMaxDepth) {
            ++skipped_;
            return;
        }
        // Table sections only group rows; the first row is the header anyway.
        if (type == MD_BLOCK_THEAD || type == MD_BLOCK_TBODY) {
            // No node is made, so rows become direct children of the table, where render_table
            // looks for them. The entry tells leave_block that there is nothing to pop from
            // stack_.
            transparent_stack_.push_back(true);
            return;
        }
        transparent_stack_.push_back(false);
        auto node = std::make_unique<Node>(kind_of(type));
        switch (type) {
            case MD_BLOCK_H: node->level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level; break;
            case MD_BLOCK_CODE: {
                auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
                node->lang = attribute_text(d->lang);
                break;
            }
            case MD_BLOCK_UL: node->tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0; break;
            case MD_BLOCK_OL: {
                auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
                node->tight = d->is_tight != 0;
                node->start = d->start;
                node->delim = d->mark_delimiter;
                break;
            }
            case MD_BLOCK_LI: {
                auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
                node->task = d->is_task != 0;
                node->checked = d->task_mark == 'x' || d->task_mark == 'X';
                break;
            }
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                node->header = type == MD_BLOCK_TH;
                switch (static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align) {
                    case MD_ALIGN_CENTER: node->align = Align::center; break;
                    case MD_ALIGN_RIGHT: node->align = Align::right; break;
                    default: break;
                }
                break;
            }
            default: break;
        }
        Node* raw = node.get();
        // Moving the unique_ptr leaves the node at the same address, so `raw` stays valid as the
        // new top of the stack.
        stack_.back()->children.push_back(std::move(node));
        stack_.push_back(raw);
        spans_.clear();
    }

    // Undoes exactly one enter_block, testing in the same order: the document has no entry, a
    // skipped block lowers the counter, and the rest pop their transparency mark and, unless it is
    // set, their node.
    void leave_block(MD_BLOCKTYPE type) {
        if (type == MD_BLOCK_DOC) return;
        if (skipped_ > 0) {
            --skipped_;
            return;
        }
        const bool transparent = transparent_stack_.back();
        transparent_stack_.pop_back();
        if (!transparent) stack_.pop_back();
    }

    // Each span pushes one style, Style::none included, so that leave_span can pop one without
    // knowing what was opened.
    void enter_span(MD_SPANTYPE type, void* detail) {
        std::string& out = target();
        switch (type) {
            case MD_SPAN_EM: push(out, Style::italic); break;
            case MD_SPAN_STRONG: push(out, Style::bold); break;
            case MD_SPAN_DEL: push(out, Style::strike); break;
            case MD_SPAN_CODE: push(out, Style::cyan); break;
            case MD_SPAN_U: push(out, Style::underline); break;
            case MD_SPAN_A:
                // The position is taken before the underline sequence is written, and as an offset
                // because the string may reallocate while the link text is added.
                links_.push_back({out.size(), attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)});
                push(out, Style::underline);
                break;
            case MD_SPAN_IMG:
                links_.push_back({out.size(), attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src)});
                // An image appears as its alternative text without a style of its own; leave_span
                // then adds the source as it does for a link.
                push(out, Style::none);
                break;
            default: push(out, Style::none); break;
        }
    }

    void leave_span(MD_SPANTYPE type) {
        std::string& out = target();
        if (!spans_.empty()) {
            const Style was = spans_.back();
            spans_.pop_back();
            if (was != Style::none) {
                // Switching off is followed by switching the remaining styles on again. In "**a
                // *b* c**", the end of the emphasis pops italic and restores bold for " c".
                out += style_off();
                out += style_on(current_style());
            }
        }
        if ((type == MD_SPAN_A || type == MD_SPAN_IMG) && !links_.empty()) {
            Link link = std::move(links_.back());
            links_.pop_back();
            // Escape sequences are removed before the comparison, since even a plain link starts
            // with its underline code. The std::min keeps substr from throwing if the recorded
            // position lies past the end.
            const std::string shown = strip_ansi(std::string_view(out).substr(std::min(link.pos, out.size())));
            if (!link.url.empty() && !link_shows_url(shown, link.url)) {
                if (!shown.empty()) out += " (";
                out += styled(link.url, Style::dim);
                // The url was given a style of its own, so the styles of the spans around the link
                // are put back. The link's own underline has been popped by now and does not
                // return.
                out += style_on(current_style());
                if (!shown.empty()) out += ')';
            }
        }
    }

    void text(MD_TEXTTYPE type, std::string_view text) {
        std::string& out = target();
        switch (type) {
            case MD_TEXT_NULLCHAR: out += kReplacement; break;
            case MD_TEXT_BR: out += '\n'; break;
            // A line break in the source is just a space, so a paragraph is wrapped to the
            // terminal's width and not to the author's.
            case MD_TEXT_SOFTBR: out += ' '; break;
            case MD_TEXT_ENTITY: append_entity(out, text); break;
            case MD_TEXT_CODE:
                // Newlines in a code block must survive, because render_code splits the text on
                // them.
                if (stack_.back()->kind == Kind::code) {
                    append_clean(out, text);
                } else {  // a code span broken over lines reads as one line
                    std::string flat(text);
                    std::replace(flat.begin(), flat.end(), '\n', ' ');
                    append_clean(out, flat);
                }
                break;
            default: append_clean(out, text); break;
        }
    }

private:
    // `pos` is a byte offset into the text the link was opened in. Links form a stack because an
    // image can sit inside a link.
    struct Link {
        std::size_t pos;
        std::string url;
    };

    static Kind kind_of(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_QUOTE: return Kind::quote;
            case MD_BLOCK_UL: return Kind::ulist;
            case MD_BLOCK_OL: return Kind::olist;
            case MD_BLOCK_LI: return Kind::item;
            case MD_BLOCK_HR: return Kind::hr;
            case MD_BLOCK_H: return Kind::heading;
            case MD_BLOCK_CODE: return Kind::code;
            case MD_BLOCK_HTML: return Kind::html;
            case MD_BLOCK_TABLE: return Kind::table;
            case MD_BLOCK_TR: return Kind::row;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: return Kind::cell;
            default: return Kind::paragraph;
        }
    }

    // Where inline text goes: the open leaf block, or a paragraph made up for
    // text that sits directly in a container (tight list items).
    std::string& target() {
        Node* top = stack_.back();
        if (is_leaf(top->kind)) return top->text;
        // Consecutive pieces of text extend the same made-up paragraph. Once a real block such as
        // a nested list has followed it, further text starts a new one, which keeps the source
        // order.
        if (top->children.empty() || !top->children.back()->implicit) {
            auto para = std::make_unique<Node>(Kind::paragraph);
            para->implicit = true;
            top->children.push_back(std::move(para));
        }
        return top->children.back()->text;
    }

    Style current_style() const {
        Style s = Style::none;
        for (Style x : spans_) s |= x;
        return s;
    }

    // Writes the union of all open styles, not just the new one, so bold inside italic turns both
    // on.
    void push(std::string& out, Style s) {
        spans_.push_back(s);
        if (s != Style::none) out += style_on(current_style());
    }

    Node root_;
    // Non-owning path from the root to the innermost open block; the nodes belong to their
    // parents' `children`.
    std::vector<Node*> stack_;
    // One entry for each open block that was not skipped, the document excepted; true marks a
    // table section, which has no node on stack_.
    std::vector<bool> transparent_stack_;
    std::size_t skipped_ = 0;
    std::vector<Style> spans_;
    std::vector<Link> links_;
};

using Lines = std::vector<std::string>;

Lines render_block(const Node& node, int width);

// A child that renders to nothing is passed over before the separator is added, so an empty block
// does not leave a double blank line. `tight` drops the blank lines between children.
Lines render_children(const Node& node, int width, bool tight) {
    Lines out;
    for (const auto& child : node.children) {
        Lines lines = render_block(*child, width);
        if (lines.empty()) continue;
        if (!out.empty() && !tight) out.emplace_back();
        for (auto& l : lines) out.push_back(std::move(l));
    }
    return out;
}

// Text ending in a newline gives a final empty line, and empty text gives one empty line: "a\n"
// becomes "a" and "". Callers that don't want that line remove the newline first.
Lines split(std::string_view text) {
    Lines out;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) return out;
        start = nl + 1;
    }
}

std::string expand_tabs(std::string_view line) {
    std::string out;
    int col = 0;
    for (char c : line) {
        if (c == '\t') {
            // Fills up to the next multiple of 4, counted from the start of the code line and not
            // from the indent: in "ab\tc" the tab is at column 2 and becomes 2 spaces.
            const int n = 4 - col % 4;
            out.append(static_cast<std::size_t>(n), ' ');
            col += n;
        } else {
            out += c;
            // Continuation bytes take no column; near enough for tab stops.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
        }
    }
    return out;
}

Lines render_code(const Node& node) {
    std::string_view text = node.text;
    // The newline that ends the last code line would show as an extra blank line. Just one is
    // removed, so blank lines written at the end of the block remain.
    if (text.ends_with('\n')) text.remove_suffix(1);
    const std::string indent = "    ";
    Lines out;
    if (!node.lang.empty()) out.push_back(indent + styled(node.lang, Style::dim));
    if (!text.empty()) {
        for (const auto& line : split(text)) {
            out.push_back(line.empty() ? std::string() : indent + expand_tabs(line));
        }
    }
    return out;
}

// Works in two passes, since the widest number must be known before the first item can be aligned.
// Each item is then rendered in the columns its marker leaves, and its later lines are indented by
// the marker's width.
Lines render_list(const Node& node, int width) {
    std::vector<std::string> markers;
    std::size_t number_width = 0;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (node.kind == Kind::olist) {
            // The sum is made in a wider type so that a large start number cannot wrap. A list of
            // three starting at 9 gives "9.", "10." and "11.", so the first is padded to " 9.".
            std::string m = std::to_string(static_cast<unsigned long long>(node.start) + i) + node.delim;
            number_width = std::max(number_width, m.size());
            markers.push_back(std::move(m));
        } else {
            markers.emplace_back("•");
        }
    }
    Lines out;
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        const Node& item = *node.children[i];
        std::string marker = markers[i];
        if (node.kind == Kind::olist) marker.insert(0, number_width - marker.size(), ' ');
        if (item.task) {
            const std::string box = item.checked ? styled("☑", Style::green) : std::string("☐");
            // A task box takes the place of the bullet but goes after a number, which would
            // otherwise be lost.
            marker = node.kind == Kind::olist ? marker + " " + box : box;
        }
        marker += ' ';
        // Measured in columns, because bytes would indent too far: "• " is four bytes long but two
        // columns wide.
        const int marker_width = display_width(marker);
        // Deep nesting can use up the whole width; one column is the least an item is given, so
        // such lines may run past the edge.
        Lines body = render_children(item, std::max(1, width - marker_width), node.tight);
        if (!out.empty() && !node.tight) out.emplace_back();
        // An item without content still needs a line to carry its marker.
        if (body.empty()) body.emplace_back();
        const std::string indent(static_cast<std::size_t>(marker_width), ' ');
        for (std::size_t l = 0; l < body.size(); ++l) {
            if (l == 0) {
                out.push_back(marker + body[l]);
            } else {
                out.push_back(body[l].empty() ? std::string() : indent + body[l]);
            }
        }
        if (body.size() == 1 && body[0].empty()) out.back().pop_back();  // no trailing space on an empty item
    }
    return out;
}

// The first row defines the columns and their alignment, and the remaining rows are added as data.
// Cell text is passed on with its inline styles already in it.
Lines render_table(const Node& node, int width) {
    std::vector<const Node*> rows;
    for (const auto& child : node.children) {
        if (child->kind == Kind::row) rows.push_back(child.get());
    }
    if (rows.empty()) return {};
    Table table;
    for (const auto& cell : rows.front()->children) table.add_column(cell->text, Style::none, cell->align);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::vector<std::string> cells;
        for (const auto& cell : rows[r]->children) cells.push_back(cell->text);
        table.add_row(std::move(cells));
    }
    std::string text = table.render(width);
    // The pop_back below needs at least one character.
    if (text.empty()) return {};
    text.pop_back();  // the final '\n'
    return split(text);
}

// Lays out one node for the given width. An empty result means there is nothing to show, and
// render_children relies on it to leave out the separator as well.
Lines render_block(const Node& node, int width) {
    switch (node.kind) {
        case Kind::document:
        case Kind::item:
        case Kind::row:
        case Kind::cell:
            return render_children(node, width, false);
        case Kind::paragraph:
            if (node.text.empty()) return {};
            return wrap_text(node.text, width);
        case Kind::heading: {
            if (node.text.empty()) return {};
            Style s = Style::bold;
            if (node.level == 1) s |= Style::cyan;
            if (node.level == 2) s |= Style::underline;
            return wrap_text(styled(node.text, s), width);
        }
        case Kind::code:
            return render_code(node);
        case Kind::html: {
            std::string_view text = node.text;
            while (text.ends_with('\n')) text.remove_suffix(1);
            if (text.empty()) return {};
            // Raw HTML is shown as its source, line by line and without wrapping.
            return split(text);
        }
        case Kind::hr: {
            std::string line;
            for (int i = 0; i < width; ++i) line += "─";
            return {styled(line, Style::dim)};
        }
        case Kind::quote: {
            // The bar and its space take 2 columns. With quotes nested in quotes, each level
            // narrows the text again and adds its own bar on the left.
            Lines inner = render_children(node, std::max(1, width - 2), false);
            if (inner.empty()) inner.emplace_back();
            // A blank line keeps the bar so that the quote looks unbroken, but gets no trailing
            // space.
            for (auto& line : inner) line = styled(line.empty() ? "▌" : "▌ " + line, Style::dim);
            return inner;
        }
        case Kind::ulist:
        case Kind::olist:
            return render_list(node, width);
        case Kind::table:
            return render_table(node, width);
    }
    return {};
}

// Runs one callback body for md4c, where 0 means go on and any other value ends the parse. The
// flag records the failure separately from md_parse's return code.
template <typename F>
int guarded(bool& failed, F&& f) {
    try {
        f();
        return 0;
    } catch (...) {  // an exception must not unwind through md4c's C frames
        failed = true;
        return -1;
    }
}

// The state of one parse, handed to the callbacks as md4c's userdata pointer; it must outlive the
// md_parse call.
struct ParseContext {
    Builder builder;
    bool failed = false;
};

ParseContext& ctx(void* userdata) { return *static_cast<ParseContext*>(userdata); }

}  // namespace

std::string render_markdown(std::string_view markdown, int width) {
    if (width <= 0) width = terminal_width();

    ParseContext context;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB;
    // md4c takes plain function pointers, so these lambdas cannot capture anything and get at the
    // builder through `ud`.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* ud) {
        return guarded(ctx(ud).failed, [&] { ctx(ud).builder.enter_block(type, detail); });
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* ud) {
        return guarded(ctx(ud).failed, [&] { ctx(ud).builder.leave_block(type); });
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* ud) {
        return guarded(ctx(ud).failed, [&] { ctx(ud).builder.enter_span(type, detail); });
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* ud) {
        return guarded(ctx(ud).failed, [&] { ctx(ud).builder.leave_span(type); });
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* ud) {
        return guarded(ctx(ud).failed, [&] { ctx(ud).builder.text(type, std::string_view(text, size)); });
    };

    Lines lines;
    const int rc = md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &context);
    // A tree built up to the failure could lack the rest of the text, so it is not used at all.
    if (rc != 0 || context.failed) {  // show the source rather than nothing
        std::string clean;
        append_clean(clean, markdown);
        while (clean.ends_with('\n')) clean.pop_back();
        if (!clean.empty()) lines = wrap_text(clean, width);
    } else {
        lines = render_block(context.builder.root(), width);
    }

    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace tavrel::cli
