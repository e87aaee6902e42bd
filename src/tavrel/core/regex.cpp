/*
 * Runs Python-style regular expressions on PCRE2. A pattern is first rewritten into PCRE2 syntax
 * with a map back to its own positions, then compiled into a shared, reference-counted object that
 * the matches also hold. Searching, iterating, substituting and splitting all go through one
 * low-level exec call, which returns byte offsets; the repeating operations carry a position and
 * an option from one call to the next to get past empty matches. Replacement templates are parsed
 * into pieces before any match is expanded. Matches and the groups taken from them are views into
 * the caller's subject, which must outlive them.
 */
#include "tavrel/core/regex.hpp"

// Must come before pcre2.h: it maps the generic pcre2_ names to the 8-bit library, so code units,
// lengths and offsets are all bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "tavrel/core/text.hpp"

#include <algorithm>
#include <mutex>

namespace tavrel {

namespace {

// Falls back to the bare number when the library has no text for the code or the text does not fit
// the buffer.
std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// These plain comparisons do not depend on the locale and, unlike the <cctype> functions, accept
// the negative char values that UTF-8 bytes can have.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Positions are counted in code points, as Python reports them.
std::string position_note(std::size_t byte_pos, std::string_view pattern) {
    // The clamp lets callers pass an offset at or past the end. In "é(", byte offset 2 is reported
    // as position 1.
    std::size_t pos = text::length(pattern.substr(0, std::min(byte_pos, pattern.size())));
    return " at position " + std::to_string(pos) + " in '" + std::string(pattern) + "'";
}

// Python pattern -> PCRE2 pattern. `origin[k]` is the index in the Python pattern
// that produced output byte k, so compile errors can point into what the caller wrote.
struct Translation {
    std::string out;
    // Same length as `out` at all times, which is why text is added through emit() only.
    std::vector<std::size_t> origin;
    // The caller's flags plus those written at the start of the pattern.
    unsigned flags;

    void emit(std::string_view s, std::size_t from) {
        out.append(s);
        origin.insert(origin.end(), s.size(), from);
    }
};

// Python only honours global inline flags at the very start; PCRE2 does not know
// (?a) or (?u) and needs VERBOSE known before we look for comments.
std::size_t take_leading_flags(std::string_view p, unsigned& flags) {
    std::size_t i = 0;
    // Several groups may follow each other: "(?i)(?m)x" sets both flags and returns 8, the index
    // of "x". The flags of a group are collected in `add` and merged only once its ")" is found,
    // so "(?i:x)" leaves `flags` untouched.
    while (p.substr(i, 2) == "(?") {
        std::size_t j = i + 2;
        unsigned add = 0;
        for (; j < p.size() && p[j] != ')'; ++j) {
            switch (p[j]) {
                case 'i': add |= Regex::IGNORECASE; break;
                case 'm': add |= Regex::MULTILINE; break;
                case 's': add |= Regex::DOTALL; break;
                case 'x': add |= Regex::VERBOSE; break;
                case 'a': add |= Regex::ASCII; break;
                case 'u': break;
                case 'L':
                    throw RegexError("cannot use LOCALE flag with a str pattern" + position_note(j, p));
                default:
                    return i;  // a group or scoped flags: leave it to PCRE2
            }
        }
        // "(?)" and an unterminated "(?i" are not consumed either; PCRE2 then sees them as
        // written.
        if (j == i + 2 || j == p.size()) return i;
        flags |= add;
        i = j + 1;
    }
    return i;
}

// One pass over the bytes after the leading flags, copying whatever both dialects read alike and
// rewriting the rest. Escapes are handled first, because they count inside and outside a set;
// comments and "{,n}" are looked for only outside one. Each branch advances `i` itself and
// continues.
Translation translate(std::string_view p, unsigned flags) {
    Translation t{{}, {}, flags};
    std::size_t i = take_leading_flags(p, t.flags);
    const bool verbose = t.flags & Regex::VERBOSE;
    // Python's \s also covers the information separators U+001C..U+001F.
    const bool wide_space = !(t.flags & Regex::ASCII);
    bool in_class = false;

    while (i < p.size()) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 == p.size()) {
                t.emit("\\", i);  // PCRE2 reports the dangling backslash
                ++i;
                continue;
            }
            const char d = p[i + 1];
            std::size_t at = i;
            i += 2;
            switch (d) {
                // PCRE2's own \Z also matches before a final newline, while Python's means the
                // very end, which is \z.
                case 'Z': t.emit("\\z", at); break;
                // In PCRE2 \v is a class of vertical whitespace; in Python it is the single
                // character U+000B.
                case 'v': t.emit("\\x0b", at); break;
                case 'u':
                case 'U': {
                    std::size_t digits = d == 'u' ? 4 : 8;
                    std::string_view hex = p.substr(i, digits);
                    if (hex.size() != digits || !std::all_of(hex.begin(), hex.end(), is_hex))
                        throw RegexError(std::string("incomplete escape \\") + d + position_note(at, p));
                    // Only \U can reach this, since four digits stop at FFFF: "\U00110000" is
                    // refused, "\U0010FFFF" passes.
                    if (std::stoul(std::string(hex), nullptr, 16) > 0x10FFFF)
                        throw RegexError("bad escape \\U" + std::string(hex) + position_note(at, p));
                    t.emit("\\x{" + std::string(hex) + "}", at);
                    i += digits;
                    break;
                }
                case 'N':  // PCRE2 would read it as "not a newline"
                    throw RegexError("named character escapes \\N{...} are not supported" + position_note(at, p));
                case 's':
                    // Inside a set the extra range joins the members already there; outside it
                    // needs brackets of its own to remain one item that a quantifier can follow.
                    if (wide_space) t.emit(in_class ? "\\s\\x1c-\\x1f" : "[\\s\\x1c-\\x1f]", at);
                    else t.emit("\\s", at);
                    break;
                case 'S':
                    t.emit(wide_space && !in_class ? "[^\\s\\x1c-\\x1f]" : "\\S", at);
                    break;
                default:
                    // Two bytes are enough even when the escaped character is longer: the
                    // backslash goes out with its first byte and the remaining bytes follow
                    // through the ordinary copy.
                    t.emit(p.substr(at, 2), at);
            }
            continue;
        }
        if (in_class) {
            // An escaped "]" never gets here, as the branch above takes it together with its
            // backslash.
            if (c == ']') in_class = false;
            t.emit(p.substr(i, 1), i);
            ++i;
            continue;
        }
        if (c == '[') {
            // "]" right after "[" or "[^" is a literal, not the end of the set.
            std::size_t j = i + 1;
            if (j < p.size() && p[j] == '^') ++j;
            if (j < p.size() && p[j] == ']') ++j;
            t.emit(p.substr(i, j - i), i);
            i = j;
            in_class = true;
            continue;
        }
        if (c == '#' && verbose) {
            std::size_t j = p.find('\n', i);
            j = j == std::string_view::npos ? p.size() : j;
            t.emit(p.substr(i, j - i), i);
            i = j;
            continue;
        }
        // Copied whole for the same reason: a "[" in the comment must not switch on `in_class`.
        // Without a ")" the rest of the pattern is copied and PCRE2 reports it.
        if (p.substr(i, 3) == "(?#") {
            std::size_t j = p.find(')', i);
            j = j == std::string_view::npos ? p.size() : j + 1;
            t.emit(p.substr(i, j - i), i);
            i = j;
            continue;
        }
        if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
            // Python reads {,n} as {0,n}; PCRE2 would take it literally.
            std::size_t j = i + 2;
            while (j < p.size() && is_digit(p[j])) ++j;
            if (j > i + 2 && j < p.size() && p[j] == '}') {
                // Only the brace is replaced; the comma, digits and closing brace are copied by
                // later rounds, so "{,3}" comes out as "{0,3}".
                t.emit("{0", i);
                ++i;
                continue;
            }
        }
        t.emit(p.substr(i, 1), i);
        ++i;
    }
    return t;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

constexpr std::size_t kNpos = Regex::Match::npos;

}  // namespace

// The compiled pattern, held by shared_ptr from the Regex and from each Match, so a match can
// still resolve group names after its Regex is gone. It is not copyable because the destructor
// frees `code`.
struct Regex::Impl {
    std::string pattern;
    unsigned flags = 0;
    pcre2_code* code = nullptr;
    std::size_t groups = 0;
    // Machine code is made for the pattern when it is first matched, not when it is compiled: a
    // pattern set up at start and never used (or used once) costs no JIT compiler pages.
    mutable std::once_flag jitted;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // `code` is still null when compilation failed and the constructor threw; pcre2_code_free
    // ignores null.
    ~Impl() { pcre2_code_free(code); }

    // Sized from the pattern, so all its groups fit. Each operation makes its own block, because
    // exec() overwrites it and the Impl is shared.
    MatchData new_match_data() const {
        MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
        if (!md) throw std::bad_alloc();
        return md;
    }

    // Copies the name because the C function needs a terminating NUL, which a string_view does not
    // promise. The result is negative when no group has that name.
    int group_number(std::string_view name) const {
        std::string z(name);
        return pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(z.c_str()));
    }

    // Offsets of the match (2 per group, npos when unset), or empty when none.
    std::vector<std::size_t> exec(pcre2_match_data* md, std::string_view s, std::size_t pos,
                                  std::uint32_t options) const {
        static const char empty[] = "";
        // A default-constructed string_view has a null data pointer; PCRE2 is given a valid
        // pointer for the empty subject.
        auto subject = reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : empty);
        // A start beyond the subject would be an error to PCRE2; here it counts as the end, where
        // an empty match is still possible.
        pos = std::min(pos, s.size());
        std::call_once(jitted, [this] { pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); });
        int rc = pcre2_match(code, subject, s.size(), pos, options, md, nullptr);
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)  // the interpreter keeps its frames on the heap
            rc = pcre2_match(code, subject, s.size(), pos, options | PCRE2_NO_JIT, md, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return {};
        // Failures other than "no match", such as reaching a match limit, are thrown so that they
        // cannot pass for an absent match.
        if (rc < 0) throw RegexError("regex match failed: " + pcre2_message(rc) + " (pattern '" + pattern + "')");
        std::vector<std::size_t> offsets(2 * (groups + 1), kNpos);
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        // A positive `rc` is one more than the highest group that was set. For "(a)|(b)|(c)" on
        // "b" it is 3, so six offsets are read: group 1 is PCRE2_UNSET and becomes npos, and group
        // 3 keeps the npos it was filled with.
        std::size_t set = std::min<std::size_t>(static_cast<std::size_t>(rc) * 2, offsets.size());
        for (std::size_t k = 0; k < set; ++k) offsets[k] = ov[k] == PCRE2_UNSET ? kNpos : ov[k];
        return offsets;
    }
};

// ---- Match -------------------------------------------------------------------

Regex::Match::Match(std::shared_ptr<const Impl> re, std::string_view subject, std::vector<std::size_t> offsets)
    : re_(std::move(re)), subject_(subject), offsets_(std::move(offsets)) {}

// Group 0, the whole match, is valid for every pattern, so the highest accepted index equals the
// group count.
void Regex::Match::check(std::size_t i) const {
    if (i > group_count()) throw std::out_of_range("no such group: " + std::to_string(i));
}

std::size_t Regex::Match::index_of(std::string_view name) const {
    int n = re_->group_number(name);
    if (n < 0) throw std::out_of_range("no such group: " + std::string(name));
    return static_cast<std::size_t>(n);
}

std::size_t Regex::Match::group_count() const { return re_->groups; }

bool Regex::Match::matched(std::size_t i) const {
    check(i);
    return offsets_[2 * i] != kNpos;
}

bool Regex::Match::matched(std::string_view name) const { return matched(index_of(name)); }

// For a group that took no part this gives npos, as does end(); only an index that does not exist
// throws.
std::size_t Regex::Match::start(std::size_t i) const {
    check(i);
    return offsets_[2 * i];
}

std::size_t Regex::Match::end(std::size_t i) const {
    check(i);
    return offsets_[2 * i + 1];
}

// An unset group and one that matched nothing both come back empty; matched() tells them apart.
// The early return also keeps npos out of substr(), which would throw.
std::string_view Regex::Match::group(std::size_t i) const {
    if (!matched(i)) return {};
    return subject_.substr(offsets_[2 * i], offsets_[2 * i + 1] - offsets_[2 * i]);
}

std::string_view Regex::Match::group(std::string_view name) const { return group(index_of(name)); }

std::vector<std::string_view> Regex::Match::groups() const {
    std::vector<std::string_view> out;
    for (std::size_t i = 1; i <= group_count(); ++i) out.push_back(group(i));
    return out;
}

// ---- replacement templates -------------------------------------------------------

namespace {

// Literal text followed by at most one group; kNpos means that no group follows.
struct TemplatePiece {
    std::string literal;
    std::size_t group = kNpos;
};

bool is_identifier(std::string_view name) {
    if (name.empty() || is_digit(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return is_ascii_letter(c) || is_digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    });
}

// Turns a replacement template into pieces to be joined in order: "a\1b" becomes {"a", group 1}
// and {"b", no group}. `number_of` maps a name to its number, negative if unknown. A malformed
// template or a reference above `groups` throws RegexError with the position in the template.
template <class GroupNumber>
std::vector<TemplatePiece> parse_template(std::string_view t, std::size_t groups, GroupNumber&& number_of) {
    std::vector<TemplatePiece> pieces(1);
    auto literal = [&]() -> std::string& {
        if (pieces.back().group != kNpos) pieces.emplace_back();
        return pieces.back().literal;
    };
    auto add_group = [&](std::size_t g, std::size_t at) {
        if (g > groups) throw RegexError("invalid group reference " + std::to_string(g) + position_note(at, t));
        // The last piece is always without a group at this point: the list starts with an empty
        // one, and a new one is opened after each reference.
        pieces.back().group = g;
        pieces.emplace_back();
    };
    auto error = [&](const std::string& what, std::size_t at) {
        return RegexError(what + position_note(at, t));
    };

    for (std::size_t i = 0; i < t.size();) {
        if (t[i] != '\\') {
            std::size_t j = t.find('\\', i);
            j = j == std::string_view::npos ? t.size() : j;
            literal().append(t.substr(i, j - i));
            i = j;
            continue;
        }
        const std::size_t at = i;
        if (i + 1 == t.size()) throw error("bad escape (end of pattern)", at);
        const char d = t[i + 1];
        i += 2;
        if (d == 'g') {
            if (i >= t.size() || t[i] != '<') throw error("missing <", i);
            std::size_t close = t.find('>', i + 1);
            if (close == std::string_view::npos) throw error("missing >, unterminated name", i + 1);
            std::string_view name = t.substr(i + 1, close - i - 1);
            if (name.empty()) throw error("missing group name", i + 1);
            std::size_t g;
            if (std::all_of(name.begin(), name.end(), is_digit)) {
                g = name.size() > 9 ? kNpos - 1 : std::stoul(std::string(name));
            } else if (is_identifier(name)) {
                int n = number_of(name);
                if (n < 0) throw error("unknown group name '" + std::string(name) + "'", i + 1);
                g = static_cast<std::size_t>(n);
            } else {
                throw error("bad character in group name '" + std::string(name) + "'", i + 1);
            }
            add_group(g, at);
            i = close + 1;
        } else if (d == '0') {
            unsigned v = 0;
            // At most two more octal digits belong to the escape: "\012" is a newline, while "\08"
            // is a NUL followed by the character 8.
            for (int k = 0; k < 2 && i < t.size() && is_octal(t[i]); ++k, ++i) v = v * 8 + unsigned(t[i] - '0');
            text::append_utf8(literal(), v);
        } else if (is_digit(d)) {
            if (i < t.size() && is_digit(t[i])) {
                // Three octal digits make a character, anything else with two digits a group:
                // "\123" is 64 + 16 + 3 = 83, the letter S, but "\12x" is group 12 and then "x".
                // "\400" would be 256, above 0377, and throws.
                if (is_octal(d) && is_octal(t[i]) && i + 1 < t.size() && is_octal(t[i + 1])) {
                    unsigned v = unsigned(d - '0') * 64 + unsigned(t[i] - '0') * 8 + unsigned(t[i + 1] - '0');
                    if (v > 0377) throw error("octal escape value outside of range 0-0o377", at);
                    text::append_utf8(literal(), v);
                    i += 2;
                } else {
                    add_group(std::size_t(d - '0') * 10 + std::size_t(t[i] - '0'), at);
                    ++i;
                }
            } else {
                add_group(std::size_t(d - '0'), at);
            }
        } else {
            char c;
            switch (d) {
                case 'a': c = '\a'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'v': c = '\v'; break;
                case '\\': c = '\\'; break;
                default:
                    // Unknown letters are errors, whereas punctuation such as "\." keeps its
                    // backslash in the output.
                    if (is_ascii_letter(d)) throw error(std::string("bad escape \\") + d, at);
                    literal().append(t.substr(at, 2));  // unknown escapes stay as written
                    continue;
            }
            literal().push_back(c);
        }
    }
    return pieces;
}

void expand_into(std::string& out, const std::vector<TemplatePiece>& pieces, const Regex::Match& m) {
    for (const auto& p : pieces) {
        out.append(p.literal);
        // A group that took no part adds nothing.
        if (p.group != kNpos) out.append(m.group(p.group));
    }
}

}  // namespace

std::string Regex::Match::expand(std::string_view templ) const {
    // The template is parsed anew on each call; sub() parses it once for all its matches.
    auto pieces = parse_template(templ, group_count(), [&](std::string_view n) { return re_->group_number(n); });
    std::string out;
    expand_into(out, pieces, *this);
    return out;
}

// ---- Regex -------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) {
    // Built in a local and stored in impl_ as the last step, so a throw on the way frees
    // everything.
    auto impl = std::make_shared<Impl>();
    impl->pattern = std::string(pattern);
    Translation t = translate(pattern, flags);
    impl->flags = t.flags;

    // With MATCH_INVALID_UTF, malformed bytes in the subject are not an error but simply cannot
    // match. ALT_CIRCUMFLEX lets a multiline ^ match after a newline that ends the subject, as
    // Python does. NEVER_BACKSLASH_C refuses \C, which could split a character.
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C;
    // Makes \w, \d, \s and \b follow Unicode properties instead of ASCII.
    if (!(t.flags & ASCII)) options |= PCRE2_UCP;
    if (t.flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (t.flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (t.flags & DOTALL) options |= PCRE2_DOTALL;
    if (t.flags & VERBOSE) options |= PCRE2_EXTENDED;

    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    if (!ctx) throw std::bad_alloc();
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);  // only \n ends a line, whatever the library's default
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    static const char empty[] = "";
    impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.out.empty() ? empty : t.out.data()), t.out.size(),
                               options, &err, &err_offset, ctx);
    pcre2_compile_context_free(ctx);
    if (!impl->code) {
        // The offset refers to the translated text. With "\s(" the first 13 output bytes map to
        // index 0 and the "(" to index 2; an offset at the very end has no entry and becomes the
        // pattern's length.
        std::size_t at = err_offset < t.origin.size() ? t.origin[err_offset] : pattern.size();
        throw RegexError(pcre2_message(err) + position_note(at, pattern));
    }
    // (JIT compiled at the first match; without JIT support the interpreter runs instead.)

    std::uint32_t captures = 0;
    // The count leaves out group 0, hence the groups + 1 pairs in exec().
    pcre2_pattern_info(impl->code, PCRE2_INFO_CAPTURECOUNT, &captures);
    impl->groups = captures;
    impl_ = std::move(impl);
}

const std::string& Regex::pattern() const { return impl_->pattern; }
unsigned Regex::flags() const { return impl_->flags; }
std::size_t Regex::group_count() const { return impl_->groups; }

// `options` are PCRE2 match options, not the flags of this class. The Match shares impl_ but only
// views `s`.
std::optional<Regex::Match> Regex::run(std::string_view s, std::size_t pos, unsigned options) const {
    MatchData md = impl_->new_match_data();
    auto offsets = impl_->exec(md.get(), s, pos, options);
    if (offsets.empty()) return std::nullopt;
    return Match(impl_, s, std::move(offsets));
}

// `pos` is a byte offset into the whole subject, not a cut: a lookbehind still sees the text
// before it, and ^ does not match there merely because the search starts there.
std::optional<Regex::Match> Regex::search(std::string_view s, std::size_t pos) const { return run(s, pos, 0); }

std::optional<Regex::Match> Regex::match(std::string_view s, std::size_t pos) const {
    return run(s, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s, std::size_t pos) const {
    // The end anchor takes part in backtracking: "a|ab" on "ab" gives up its first alternative and
    // matches both letters, which checking the end afterwards would miss.
    return run(s, pos, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// Collects all matches before returning. "x*" on "axb" gives "" at 0, "x" at 1, "" at 2 and "" at
// 3; the last try, at 3 with empty matches barred there, finds nothing and ends the loop.
std::vector<Regex::Match> Regex::finditer(std::string_view s) const {
    std::vector<Match> out;
    MatchData md = impl_->new_match_data();
    std::size_t pos = 0;
    std::uint32_t options = 0;
    for (;;) {
        auto offsets = impl_->exec(md.get(), s, pos, options);
        if (offsets.empty()) break;
        // Both `pos` and `options` must be taken from the offsets before these are moved into the
        // Match.
        pos = offsets[1];
        // After an empty match the next one may start here only if it is not empty.
        options = offsets[0] == offsets[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
        out.push_back(Match(impl_, s, std::move(offsets)));
    }
    return out;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
    std::vector<std::string> out;
    // Without groups the whole match is returned, otherwise group 1 alone, however many there are;
    // findall_groups() gives them all.
    const std::size_t g = group_count() == 0 ? 0 : 1;
    for (const Match& m : finditer(s)) out.emplace_back(m.group(g));
    return out;
}

std::vector<std::vector<std::string>> Regex::findall_groups(std::string_view s) const {
    std::vector<std::vector<std::string>> out;
    for (const Match& m : finditer(s)) {
        std::vector<std::string> row;
        // A pattern without groups still yields one column, the whole match, so no row is empty.
        if (group_count() == 0) row.emplace_back(m.group());
        for (std::size_t g = 1; g <= group_count(); ++g) row.emplace_back(m.group(g));
        out.push_back(std::move(row));
    }
    return out;
}

// The loop behind both sub() forms: copies the text between matches and lets `emit` append each
// replacement. A `count` of 0 means no limit. Empty matches are stepped past as in finditer(), so
// replacing "x*" by "-" in "axb" gives "-a--b-".
template <class Emit>
std::string Regex::substitute(std::string_view s, std::size_t count, Emit&& emit) const {
    std::string out;
    MatchData md = impl_->new_match_data();
    std::size_t pos = 0, copied = 0, n = 0;
    std::uint32_t options = 0;
    while (count == 0 || n < count) {
        auto offsets = impl_->exec(md.get(), s, pos, options);
        if (offsets.empty()) break;
        Match m(impl_, s, std::move(offsets));
        out.append(s.substr(copied, m.start() - copied));
        emit(out, m);
        copied = pos = m.end();
        options = m.start() == m.end() ? PCRE2_NOTEMPTY_ATSTART : 0;
        ++n;
    }
    // Adds what follows the last match, or the whole subject when nothing matched.
    out.append(s.substr(copied));
    return out;
}

std::string Regex::sub(std::string_view s, std::string_view repl, std::size_t count) const {
    // Parsed ahead of matching, so a bad template throws even if the pattern occurs nowhere.
    auto pieces = parse_template(repl, group_count(), [&](std::string_view n) { return impl_->group_number(n); });
    return substitute(s, count, [&](std::string& out, const Match& m) { expand_into(out, pieces, m); });
}

std::string Regex::sub(std::string_view s, const Replacer& fn, std::size_t count) const {
    // The returned text is inserted as it is; backslashes in it have no meaning.
    return substitute(s, count, [&](std::string& out, const Match& m) { out.append(fn(m)); });
}

// Captured groups are placed between the parts: "(,)" on "a,b" gives "a", ",", "b", and an unset
// group gives an empty string. `maxsplit` counts matches used, not elements returned, with 0 for
// no limit; the remainder is always added, so the result has at least one element.
std::vector<std::string> Regex::split(std::string_view s, std::size_t maxsplit) const {
    std::vector<std::string> out;
    MatchData md = impl_->new_match_data();
    std::size_t pos = 0, last = 0, n = 0;
    std::uint32_t options = 0;
    while (maxsplit == 0 || n < maxsplit) {
        auto offsets = impl_->exec(md.get(), s, pos, options);
        if (offsets.empty()) break;
        Match m(impl_, s, std::move(offsets));
        out.emplace_back(s.substr(last, m.start() - last));
        for (std::size_t g = 1; g <= group_count(); ++g) out.emplace_back(m.group(g));
        last = pos = m.end();
        options = m.start() == m.end() ? PCRE2_NOTEMPTY_ATSTART : 0;
        ++n;
    }
    out.emplace_back(s.substr(last));
    return out;
}

std::string Regex::escape(std::string_view s) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (special.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace tavrel
