#pragma once

// The JSON writer every component uses: output is byte for byte what CPython's
// json.dumps prints for the same value and options, so files and frames keep
// the exact formatting other tools expect. nlohmann's own dump() differs
// (separators, float digits, escapes) and throws on invalid UTF-8, so do not
// use it for text that leaves the process.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
    // nullopt: one line. n >= 0: a newline before every member plus n spaces per
    // level (0 gives newlines without indentation). Negative counts as 0.
    std::optional<int> indent = std::nullopt;
    // true: every non-ASCII code point (and DEL) as \uXXXX, surrogate pairs above
    // U+FFFF. false: non-ASCII is written as UTF-8.
    bool ensure_ascii = true;
    // nullopt: ", " on one line, "," with indent.
    std::optional<std::string> item_separator = std::nullopt;
    std::string key_separator = ": ";
    // Members ordered by key (code point order) instead of insertion order.
    bool sort_keys = false;
};

// Never throws on string content: invalid UTF-8 in keys or strings is written
// as if decoded with replacement (U+FFFD). Binary values (which parse() never
// produces) throw std::invalid_argument. Nesting depth is limited only by memory.
std::string dumps(const Json& v, const DumpOptions& opt = {});

// A JSON string literal for `s`, quotes included, escaped as dumps() does.
std::string quote(std::string_view s, bool ensure_ascii = true);

// Float formatting of Python's repr(float): shortest round-trip digits, exponent
// form below 1e-4 and from 1e16 on, "NaN", "Infinity", "-Infinity".
std::string float_repr(double d);

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Strict JSON (RFC 8259), members kept in document order; a repeated key keeps
// its first position and its last value. Text that is not valid UTF-8 is
// rejected: sanitize it first (text::sanitize_utf8) where replacement is wanted.
// Integers that fit int64/uint64 stay integers; larger ones become doubles.
// Arrays and objects nest at most 512 deep: copying, comparing and nlohmann's
// own dump recurse once per level, so every JSON from outside (frames, model
// answers, files) comes through here and a deeper document is invalid JSON.
// The whole text is the document: trailing text, a NUL byte included, is an
// error. Throws ParseError whose what() names the position and the problem.
Json parse(std::string_view text);
std::optional<Json> try_parse(std::string_view text) noexcept;

// A number from outside (a frame, a file, a model's answer) as an integer within [min, max]:
// integers and floats with no fractional part in range; nothing for anything else (fractions,
// NaN, infinities, out-of-range values, booleans, non-numbers). Converting a JSON number with
// get<int>() instead is undefined behaviour once it does not fit ("limit": 1e300).
std::optional<int64_t> to_int(const Json& v, int64_t min = std::numeric_limits<int64_t>::min(),
                              int64_t max = std::numeric_limits<int64_t>::max()) noexcept;
// The same for a request that is refused otherwise: throws std::invalid_argument
// "'{name}' must be a whole number from {min} to {max}".
int64_t require_int(const Json& v, std::string_view name, int64_t min = std::numeric_limits<int64_t>::min(),
                    int64_t max = std::numeric_limits<int64_t>::max());

}  // namespace tavrel::json
