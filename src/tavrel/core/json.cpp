#include "tavrel/core/json.hpp"

#include "tavrel/core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavrel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                   kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(buf, sizeof buf);
}

void append_quoted(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Plain printable ASCII needs no decoding or escaping: copy such runs whole.
        std::size_t run = i;
        while (run < s.size()) {
            const unsigned char b = static_cast<unsigned char>(s[run]);
            // The run ends at DEL and at bytes from 0x80 up too, since their treatment depends on
            // ensure_ascii.
            if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        text::Decoded d = text::decode(s, i);
        char32_t c = d.cp;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            default:
                if (c < 0x20) {
                    append_u_escape(out, c);
                } else if (c < 0x7F) {
                    out.push_back(static_cast<char>(c));
                } else if (!ensure_ascii) {
                    // Valid sequences are copied byte for byte; an invalid one is written as the
                    // code point the decoder gave for it, so the raw bytes do not reach the
                    // output.
                    if (d.valid) out.append(s.substr(i, d.size));
                    else text::append_utf8(out, c);
                } else if (c < 0x10000) {
                    append_u_escape(out, c);  // DEL included, as Python does
                } else {
                    char32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
        i += d.size;
    }
    out.push_back('"');
}

template <class Int>
void append_int(std::string& out, Int v) {
    // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Containers reaching this are taken to be empty: dumps opens the others itself, and a filled one
// passed here would lose its contents.
void append_scalar(std::string& out, const Json& v, bool ensure_ascii) {
    switch (v.type()) {
        case Json::value_t::null: out.append("null"); break;
        case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); break;
        case Json::value_t::number_integer: append_int(out, v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: append_int(out, v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out.append(float_repr(v.get<double>())); break;
        case Json::value_t::string: append_quoted(out, v.get_ref<const std::string&>(), ensure_ascii); break;
        case Json::value_t::array: out.append("[]"); break;
        case Json::value_t::object: out.append("{}"); break;
        case Json::value_t::binary: throw std::invalid_argument("JSON cannot hold binary values");
        case Json::value_t::discarded: throw std::invalid_argument("cannot write a discarded JSON value");
    }
}

// Keys compare as Python strs do: by code point, i.e. by bytes of valid UTF-8.
bool key_less(const std::string& a, const std::string& b) {
    // Byte order equals code point order just for valid UTF-8, so other keys are compared in
    // sanitized form. Two different keys can then compare equal; the stable sort keeps those in
    // their original order.
    if (text::is_valid_utf8(a) && text::is_valid_utf8(b)) return a < b;
    return text::sanitize_utf8(a) < text::sanitize_utf8(b);
}

// One open array or object. The writer keeps these on an explicit stack so that
// nesting depth is not bounded by the machine stack.
struct Frame {
    // Points into the value given to dumps, which must stay unchanged while it is being written.
    const Json* container;
    std::size_t next = 0;
    // Empty when keys are not sorted, and then `next` indexes the members directly.
    std::vector<std::size_t> order;  // member order when keys are sorted

    std::size_t size() const { return container->size(); }
};

}  // namespace

// Turns the number into bare digits and a decimal exponent, then lays these out by Python's repr
// rules: a plain form for exponents from -4 to 15, scientific otherwise. The plain form keeps a
// fraction even for whole numbers, so 100 is written "100.0" and reads back as a float.
std::string float_repr(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";

    // The shortest digits that read back as `d`, and the decimal exponent of the first. fmt's
    // shortest form is used rather than std::to_chars: that one would make every program that reads
    // a configuration load libm at start for fesetround.
    char buf[40];
    const auto written = fmt::format_to_n(buf, sizeof buf, "{}", d);  // "-1.25e-07", "0.0001", "100"
    // format_to_n reports the full length even if the output was cut, so the view is limited to
    // the buffer.
    std::string_view shortest(buf, std::min(written.size, sizeof buf));
    std::string out;
    if (shortest.front() == '-') {
        out.push_back('-');
        shortest.remove_prefix(1);
    }
    // From here the value is the digits with a point after the first, times ten to `exp`.
    // "1.25e-07" gives "125" and -7.
    std::string digits;
    int exp = 0;
    if (const std::size_t e_pos = shortest.find('e'); e_pos != std::string_view::npos) {
        for (char c : shortest.substr(0, e_pos))
            if (c != '.') digits.push_back(c);
        std::string_view exp_text = shortest.substr(e_pos + 1);
        // from_chars accepts a leading minus but not a plus.
        if (exp_text.front() == '+') exp_text.remove_prefix(1);
        std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    } else {
        const std::size_t dot = shortest.find('.');
        const std::string_view whole = shortest.substr(0, dot);
        digits.assign(whole);
        if (dot != std::string_view::npos) digits.append(shortest.substr(dot + 1));
        // "100" starts with exponent 2. "0.0001" starts as "00001" with exponent 0; dropping the
        // four leading zeros leaves "1" and -4.
        exp = static_cast<int>(whole.size()) - 1;
        const std::size_t lead = digits.find_first_not_of('0');  // "0.0001" has four
        // Zero has no significant digit to find. The sign is already written, so negative zero
        // comes out as "-0.0".
        if (lead == std::string::npos) {
            digits = "0";
            exp = 0;
        } else {
            digits.erase(0, lead);
            exp -= static_cast<int>(lead);
        }
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();  // "100" is 1e2

    if (exp < -4 || exp >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int mag = exp < 0 ? -exp : exp;
        // The exponent has at least two digits, as in "1e-07" and "1e+16".
        if (mag < 10) out.push_back('0');
        append_int(out, mag);
    } else if (exp < 0) {
        out.append("0.");
        // Exponent -4 puts three zeros after the point, so "1" becomes "0.0001".
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits);
    } else {
        // Exponent 5 means six digits before the point: "1234565" becomes "123456.5". With fewer
        // digits the gap is filled with zeros, as "1" with exponent 2 becomes "100.0".
        auto int_len = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= int_len) {
            out.append(digits);
            out.append(int_len - digits.size(), '0');
            out.append(".0");
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    }
    return out;
}

std::string quote(std::string_view s, bool ensure_ascii) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s, ensure_ascii);
    return out;
}

std::string dumps(const Json& v, const DumpOptions& opt) {
    std::string out;
    auto is_open = [](const Json& j) { return j.is_structured() && !j.empty(); };
    if (!is_open(v)) {
        append_scalar(out, v, opt.ensure_ascii);
        return out;
    }

    const bool pretty = opt.indent.has_value();
    // An indent of 0, or a negative one taken as 0, still puts items on separate lines, just
    // without leading spaces.
    const std::size_t step = pretty ? static_cast<std::size_t>(std::max(0, *opt.indent)) : 0;
    // In the indented form a newline follows the separator, so the default leaves out the space
    // that would end each line.
    const std::string item_sep = opt.item_separator.value_or(pretty ? "," : ", ");
    auto newline = [&](std::size_t depth) {
        out.push_back('\n');
        out.append(depth * step, ' ');
    };

    std::vector<Frame> stack;
    auto open = [&](const Json& j) {
        Frame f{&j, 0, {}};
        if (j.is_object() && opt.sort_keys) {
            const auto& members = j.get_ref<const Json::object_t&>();
            // Sorts positions instead of members, so the caller's value is neither copied nor
            // changed.
            f.order.resize(members.size());
            for (std::size_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
            std::stable_sort(f.order.begin(), f.order.end(), [&](std::size_t a, std::size_t b) {
                return key_less(members.begin()[a].first, members.begin()[b].first);
            });
        }
        out.push_back(j.is_object() ? '{' : '[');
        stack.push_back(std::move(f));
    };

    open(v);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Json& c = *f.container;
        if (f.next == f.size()) {
            // The closing bracket lines up with the line that opened the container, one level less
            // than its items: with indent 2, items of the outermost container get 2 spaces and its
            // bracket none.
            if (pretty) newline(stack.size() - 1);
            out.push_back(c.is_object() ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (f.next > 0) out.append(item_sep);
        if (pretty) newline(stack.size());
        const Json* child;
        if (c.is_object()) {
            const auto& members = c.get_ref<const Json::object_t&>();
            const auto& member = members.begin()[f.order.empty() ? f.next : f.order[f.next]];
            append_quoted(out, member.first, opt.ensure_ascii);
            out.append(opt.key_separator);
            child = &member.second;
        } else {
            child = &c.get_ref<const Json::array_t&>()[f.next];
        }
        // Advanced before the child is opened, because pushing a frame may move the stack's
        // storage. Once the child's frame is popped, the parent carries on with its next item.
        ++f.next;
        if (is_open(*child)) open(*child);  // invalidates f
        else append_scalar(out, *child, opt.ensure_ascii);
    }
    return out;
}

namespace {

// "line L, column C" of the byte at `offset`, counted as nlohmann counts in its messages: lines
// end at '\n', columns are 1-based bytes.
std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return fmt::format("line {}, column {}", line, column);
}

// The offset of the n-th (1-based) '[' or '{' that opens a value, i.e. outside strings. Called only
// on a prefix the parser has read without error, so every bracket outside a string is structural.
std::size_t nth_open_offset(std::string_view text, std::size_t n) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if ((c == '[' || c == '{') && --n == 0) {
            return i;
        }
    }
    return text.size();
}

// Builds the value from nlohmann's parse events. The parser itself keeps its state on the heap, but
// copying (and comparing, and dumping with nlohmann) a value recurses once per level, so a document
// from outside may nest at most kMaxDepth deep: anything deeper is refused here, before it exists.
class BoundedBuilder {
public:
    static constexpr std::size_t kMaxDepth = 512;

    explicit BoundedBuilder(Json& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(v); }
    // Copied, not moved: the lexer keeps its buffer, grown already, for the next string.
    bool string(Json::string_t& v) { return put(std::as_const(v)); }
    bool binary(Json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
    bool key(Json::string_t& k) {
        // operator[] keeps a repeated key at its first position; the value put next replaces the old one.
        member_ = &(*stack_.back())[std::as_const(k)];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& /*last_token*/, const Exception& e) {
        error_position_ = position;
        error_ = e.what();
        return false;
    }

    // Set when parsing stopped at an opening bracket that would nest deeper than kMaxDepth: its
    // 1-based count among all opening brackets of the document.
    std::size_t too_deep_open() const { return too_deep_open_; }
    // After parse_error: nlohmann's message and the count of bytes read when it was found.
    const std::string& error() const { return error_; }
    std::size_t error_position() const { return error_position_; }

private:
    template <class V>
    bool put(V&& v) {
        place(std::forward<V>(v));
        return true;
    }

    // Constructs the value where it belongs: the root, the end of the open array, or the member
    // named last.
    template <class V>
    Json* place(V&& v) {
        if (stack_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.emplace_back(std::forward<V>(v));
            return &items.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }

    bool open(Json::value_t t) {
        ++opens_;
        if (stack_.size() == kMaxDepth) {
            too_deep_open_ = opens_;
            return false;
        }
        stack_.push_back(place(t));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;  // the open arrays and objects, outermost first
    Json* member_ = nullptr;     // the member of the innermost object that the next value fills
    std::size_t opens_ = 0;
    std::size_t too_deep_open_ = 0;
    std::string error_;
    std::size_t error_position_ = 0;
};

std::string nul_message(std::string_view text, std::size_t offset) {
    return "parse error at " + position_text(text, offset) + ": syntax error while parsing value - unexpected NUL byte";
}

// Parses all of `text` into `out`. On failure returns false and, when `error` is given, sets it to
// a message that names the position and the problem.
bool parse_into(std::string_view text, Json& out, std::string* error) {
    BoundedBuilder builder(out);
    const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (ok) {
        // nlohmann's lexer takes a NUL byte between tokens for the end of the input (it reads C
        // strings), so "123\0..." parses as 123. No NUL belongs in JSON text: refuse it. A NUL inside
        // a string was already refused by the lexer, so the first NUL is where the parser stopped.
        const std::size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return true;
        if (error) *error = nul_message(text, nul);
        return false;
    }
    if (!error) return false;
    if (builder.too_deep_open() != 0) {
        const std::size_t at = nth_open_offset(text, builder.too_deep_open());
        *error = fmt::format("parse error at {}: syntax error while parsing value - nesting deeper than {} levels",
                             position_text(text, at), BoundedBuilder::kMaxDepth);
        return false;
    }
    // The position counts bytes read, the failing one included.
    const std::size_t last = builder.error_position() == 0 ? 0 : builder.error_position() - 1;
    std::string_view msg = builder.error();
    if (last < text.size() && text[last] == '\0' && msg.find("unexpected end of input") != std::string_view::npos) {
        *error = nul_message(text, last);
        return false;
    }
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the position and reason.
    if (!msg.empty() && msg.front() == '[') {
        const std::size_t close = msg.find("] ");
        if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    if (msg.rfind("parse error", 0) == 0) {
        *error = std::string(msg);
    } else {
        // Errors other than syntax errors (a number too large for a double) carry no position.
        *error = "parse error at " + position_text(text, last) + ": " + std::string(msg);
    }
    return false;
}

}  // namespace

Json parse(std::string_view text) {
    Json out;
    std::string error;
    if (!parse_into(text, out, &error)) throw ParseError(error);
    return out;
}

std::optional<Json> try_parse(std::string_view text) noexcept {
    try {
        Json out;
        if (!parse_into(text, out, nullptr)) return std::nullopt;
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<int64_t> to_int(const Json& v, int64_t min, int64_t max) noexcept {
    // Must come before the integer test: nlohmann counts unsigned values as integers too, and
    // reading 18446744073709551615 as int64 would give -1.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        const auto n = static_cast<int64_t>(u);
        if (n < min || n > max) return std::nullopt;
        return n;
    }
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < min || n > max) return std::nullopt;
        return n;
    }
    // Strings, booleans and null are not converted, so "5" and true give nullopt.
    if (!v.is_number_float()) return std::nullopt;
    const double d = v.get<double>();
    // [-2^63, 2^63) is exactly the doubles that convert to int64 without overflow; the bounds are
    // compared in double only after that, where the conversion is defined.
    constexpr double kTwo63 = 9223372036854775808.0;
    // A float counts when it has no fraction: 3.0 gives 3, while 3.5, NaN and the infinities give
    // nullopt.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwo63 || d >= kTwo63) return std::nullopt;
    const auto n = static_cast<int64_t>(d);
    if (n < min || n > max) return std::nullopt;
    return n;
}

// The exception names the value and its range but not what was wrong: a wrong type, a fraction and
// a number out of range give the same message.
int64_t require_int(const Json& v, std::string_view name, int64_t min, int64_t max) {
    if (auto n = to_int(v, min, max)) return *n;
    throw std::invalid_argument("'" + std::string(name) + "' must be a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max));
}

}  // namespace tavrel::json
