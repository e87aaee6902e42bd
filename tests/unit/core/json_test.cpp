/*
 * Pins down the exact text the JSON writer produces, what the parser accepts, how it words and
 * places its refusals, and which parsed values convert to an integer. The table-driven tests feed
 * literal inputs through parse, dumps or to_int and name the failing row with SCOPED_TRACE. Small
 * helpers build deeply nested documents and turn a thrown ParseError into text that can be
 * searched. The two directions are not symmetric: the writer replaces invalid UTF-8 and prints
 * NaN, while the parser refuses both. The tests share no state, so their order does not matter.
 */
#include "tavrel/core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace tavrel::json {
namespace {

// Expected texts are what CPython 3.11 prints for json.dumps(json.loads(input), ...).
TEST(JsonDumps, MatchesPythonForParsedDocuments) {
    struct Case {
        const char* input;
        // Empty braces mean the defaults: one line, document order, ", " and ": " as separators,
        // and everything outside ASCII escaped.
        DumpOptions opt;
        const char* expected;
    };
    // The default item separator depends on the indent. With indent 2 a line ends in a bare comma,
    // while an explicit ", " keeps its space before the line break, as in "1, \n". Indent 0 still
    // breaks lines, and empty containers stay closed up as [] and {}. Sorting goes down into
    // nested objects and puts "Z" before "a". In the last row 1234567890123456.7 is stored as the
    // nearest double, which ends in .75, and comes back as .8.
    const Case cases[] = {
        {R"({"b": 1, "a": [1, 2.5, "x"], "c": null, "d": true, "e": false})", {},
         R"({"b": 1, "a": [1, 2.5, "x"], "c": null, "d": true, "e": false})"},
        {R"({"b": 1, "a": [1, 2.5, "x"], "c": null})", {.indent = 2},
         "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"c\": null\n}"},
        {R"({"a": [], "b": {}, "c": [[], {}], "d": [1, [2, [3]]]})", {.indent = 2},
         "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    {}\n  ],\n  \"d\": [\n    1,\n    [\n      2,\n      [\n        3\n      ]\n    ]\n  ]\n}"},
        {R"({"a": [1, {"b": 2}]})", {.indent = 0},
         "{\n\"a\": [\n1,\n{\n\"b\": 2\n}\n]\n}"},
        {R"({"a": [1, {"b": 2}]})", {.item_separator = ",", .key_separator = ":"},
         R"({"a":[1,{"b":2}]})"},
        {R"({"a": [1, {"b": 2}]})", {.indent = 1, .item_separator = ", "},
         "{\n \"a\": [\n  1, \n  {\n   \"b\": 2\n  }\n ]\n}"},
        {"[]", {.indent = 4},
         "[]"},
        {"{}", {},
         "{}"},
        {R"({"z": 1, "a": {"y": 2, "b": 3}, "é": 0, "Z": 4})", {.sort_keys = true},
         R"({"Z": 4, "a": {"b": 3, "y": 2}, "z": 1, "\u00e9": 0})"},
        {R"({"中文": "你好, 世界", "emoji": "😀", "mixed": "a\u00e9b"})", {},
         R"({"\u4e2d\u6587": "\u4f60\u597d, \u4e16\u754c", "emoji": "\ud83d\ude00", "mixed": "a\u00e9b"})"},
        {R"({"中文": "你好, 世界", "emoji": "😀", "mixed": "a\u00e9b"})", {.ensure_ascii = false},
         R"({"中文": "你好, 世界", "emoji": "😀", "mixed": "aéb"})"},
        {R"("quote\" backslash\\ nl\n cr\r tab\t bs\b ff\f nul\u0000 us\u001f del\u007f")", {},
         R"("quote\" backslash\\ nl\n cr\r tab\t bs\b ff\f nul\u0000 us\u001f del\u007f")"},
        {R"("quote\" backslash\\ nl\n cr\r tab\t bs\b ff\f nul\u0000 us\u001f del\u007f")", {.ensure_ascii = false},
         "\"quote\\\" backslash\\\\ nl\\n cr\\r tab\\t bs\\b ff\\f nul\\u0000 us\\u001f del\177\""},
        {R"("\u2028\u2029\ufeff\uffff\ud800\udc00\udbff\udfff")", {},
         R"("\u2028\u2029\ufeff\uffff\ud800\udc00\udbff\udfff")"},
        {"[-9223372036854775808, 9223372036854775807, 18446744073709551615, 0, -1]", {},
         "[-9223372036854775808, 9223372036854775807, 18446744073709551615, 0, -1]"},
        {"[0.1, 0.3, 100.0, 1e16, 1e-05, 0.0001, 123456789012345.0, 1.5e-7, -0.0, 1e308, 5e-324, 2.5e+22, 1234567890123456.7]", {},
         "[0.1, 0.3, 100.0, 1e+16, 1e-05, 0.0001, 123456789012345.0, 1.5e-07, -0.0, 1e+308, 5e-324, 2.5e+22, 1234567890123456.8]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The options reach only dumps, so a row checks the parser's number kinds too: 100.0 must
        // stay a float to be printed with its ".0".
        EXPECT_EQ(dumps(parse(c.input), c.opt), c.expected);
    }
}

// The rows sit on both sides of the switch to exponent form: 9999999999999998.0 is written out but
// 1e16 is not, and 0.0001 is written out but 1e-05 is not. Exponents have at least two digits.
// 9007199254740993.0 is 2^53 + 1, which no double can hold, so the value under test is already
// 9007199254740992.0.
TEST(JsonDumps, FloatsUsePythonRepr) {
    const struct {
        double value;
        const char* expected;
    } cases[] = {
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100.0, "100.0"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {123456789012345.0, "123456789012345.0"},
        {1.5e-7, "1.5e-07"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.0 / 3.0, "0.3333333333333333"},
        {2.0 / 3.0 * 1e-10, "6.666666666666667e-11"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {12345678901234567890.0, "1.2345678901234567e+19"},
        {-1.5e-300, "-1.5e-300"},
        {9007199254740993.0, "9007199254740992.0"},
        {1e22, "1e+22"},
        {123.456, "123.456"},
        {-250.0, "-250.0"},
        {0.001, "0.001"},
        {1000000000000000.5, "1000000000000000.5"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dumps(Json(c.value)), c.expected);
        // The same number must read the same as an array element as it does at the top level.
        EXPECT_EQ(dumps(Json::array({c.value})), std::string("[") + c.expected + "]");
    }
}

TEST(JsonDumps, InvalidUtf8IsWrittenAsReplacementInsteadOfThrowing) {
    Json v = Json::object();
    // The z directly after \xff is not a hex digit, so it ends the escape; a letter from a to f
    // there would become part of it. E4 B8 is a valid beginning of a character and so yields one
    // replacement for both bytes.
    v["k\xff"] = "a\xffz\xe4\xb8";  // stray byte, then a truncated three-byte sequence
    // After ED only 80 to 9F may follow, so A0 does not continue it. ED, A0 and 80 each fail
    // alone, hence three replacements here against one for the truncated sequence above.
    v["ok"] = "\xed\xa0\x80";        // an encoded surrogate: three invalid bytes
    EXPECT_EQ(dumps(v), R"({"k\ufffd": "a\ufffdz\ufffd", "ok": "\ufffd\ufffd\ufffd"})");
    // Without ASCII escaping the replacement character U+FFFD appears as its UTF-8 bytes EF BF BD.
    EXPECT_EQ(dumps(v, {.ensure_ascii = false}), "{\"k\xEF\xBF\xBD\": \"a\xEF\xBF\xBDz\xEF\xBF\xBD\", "
                                                 "\"ok\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(JsonDumps, QuoteEscapesLikeDumps) {
    // The emoji lies above U+FFFF, so its ASCII form needs a surrogate pair, while é fits in one
    // escape.
    EXPECT_EQ(quote("tab\t \"é\" 😀"), R"("tab\t \"\u00e9\" \ud83d\ude00")");
    EXPECT_EQ(quote("tab\t \"é\" 😀", false), "\"tab\\t \\\"é\\\" 😀\"");
}

TEST(JsonDumps, BinaryValuesAreRejected) {
    // The value type can hold raw bytes, but JSON has no notation for them, so dumps throws
    // instead of inventing one.
    EXPECT_THROW(dumps(Json::binary({1, 2})), std::invalid_argument);
}

TEST(JsonRoundTrip, UnicodeSurvivesParseAndDump) {
    const std::string text = R"({"msg": "你好 😀 é \u0001", "list": ["Ωμέγα", "\ud83d\ude00"]})";
    Json v = parse(text);
    EXPECT_EQ(v["list"][1].get<std::string>(), "😀");
    EXPECT_EQ(dumps(v, {.ensure_ascii = false}),
              R"({"msg": "你好 😀 é \u0001", "list": ["Ωμέγα", "😀"]})");
    // The default form escapes all non-ASCII text, and reading it back must still give an equal
    // value.
    EXPECT_EQ(parse(dumps(v)), v);
}

TEST(JsonRoundTrip, DeepAndWideValues) {
    // Deep enough that a recursive writer would exhaust the stack.
    // Built by hand: parse() refuses documents this deep.
    const int depth = 200000;
    std::string deep = std::string(depth, '[') + "1" + std::string(depth, ']');
    Json deep_value = 1;
    // Builds from the innermost value outwards. The moves matter: copying the inner value at each
    // level would recurse through everything built so far.
    for (int i = 0; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(deep_value));
        deep_value = std::move(outer);
    }
    EXPECT_EQ(dumps(deep_value, {.item_separator = ",", .key_separator = ":"}), deep);

    Json wide = Json::array();
    std::string expected = "[";
    for (int i = 0; i < 100000; ++i) {
        // The braces hold one key and value pair, which nlohmann turns into an object, so the
        // first element is {"i": 0} and not an array.
        wide.push_back({{"i", i}});
        expected += (i ? ", " : "") + std::string("{\"i\": ") + std::to_string(i) + "}";
    }
    expected += "]";
    EXPECT_EQ(dumps(wide), expected);
}

TEST(JsonParse, KeepsDocumentOrderAndLastDuplicate) {
    // The repeated z keeps its first place in the order but takes the later value, so the result
    // starts with z as 3.
    Json v = parse(R"({"z": 1, "a": 2, "z": 3})");
    EXPECT_EQ(dumps(v), R"({"z": 3, "a": 2})");
}

TEST(JsonParse, RejectsMalformedText) {
    // The last two rows are well-formed apart from their text: one holds a byte that is not UTF-8,
    // the other a high surrogate without its partner.
    const char* bad[] = {"", "{", R"({"a": })", "[1,]", "NaN", "{'a': 1}", "[1] x", "\"a\xff\"", R"("\ud800")"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(try_parse(text).has_value());
        // Only ParseError is caught, so any other exception type leaves the loop and fails the
        // test.
        try {
            parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const ParseError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find("parse error"), std::string::npos) << msg;
            // Callers see the message without nlohmann's own "[json.exception" prefix.
            EXPECT_EQ(msg.find("[json.exception"), std::string::npos) << msg;
        }
    }
    EXPECT_EQ(try_parse(" [1, 2.0, \"x\"] ").value(), Json::array({1, 2.0, "x"}));
}

// The message of the ParseError that parse(text) throws; "" when it parses.
std::string parse_failure(std::string_view text) {
    // Exceptions other than ParseError pass through to the calling test.
    try {
        parse(text);
    } catch (const ParseError& e) {
        return e.what();
    }
    return "";
}

// The innermost array is empty: a depth of 2 gives [[]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
    std::string text;
    // One level opens with six characters, so the 513th brace stands at column 512 * 6 + 1 = 3073.
    for (int i = 0; i < depth; ++i) text += "{\"a\": ";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonParse, NestingDeeperThan512IsRefusedWithItsPosition) {
    struct Case {
        const char* name;
        std::string text;
        std::string position;  // "" when the document parses
    };
    const Case cases[] = {
        {"512 arrays", nested_arrays(512), ""},
        {"512 objects", nested_objects(512), ""},
        {"512 mixed", "[{\"k\": " + nested_arrays(510) + "}]", ""},
        {"513 arrays", nested_arrays(513), "line 1, column 513"},
        {"513 objects", nested_objects(513), "line 1, column 3073"},  // six characters per level
        {"513 on a later line", "[\n" + nested_arrays(512).insert(0, "  "), "line 2, column 514"},
        {"100000 arrays", nested_arrays(100000), "line 1, column 513"},
        {"100000 objects", nested_objects(100000), "line 1, column 3073"},
        {"100000 arrays, never closed", std::string(100000, '['), "line 1, column 513"},
        // Each value is shallow; only nesting counts.
        {"many siblings", "[" + [] {
             // Half a million brackets open here in total, but the depth never exceeds 501.
             std::string s;
             for (int i = 0; i < 1000; ++i) s += (i ? "," : "") + nested_arrays(500);
             return s;
         }() + "]", ""},
        // Brackets inside strings are text, not nesting.
        {"brackets in a string", "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = parse_failure(c.text);
        // try_parse and parse must agree on every row.
        EXPECT_EQ(try_parse(c.text).has_value(), c.position.empty());
        if (c.position.empty()) {
            EXPECT_EQ(failure, "");
            const Json v = parse(c.text);
            const Json copy = v;  // copying is recursive in nlohmann: the bound keeps it shallow
            EXPECT_EQ(dumps(copy), dumps(v));
            continue;
        }
        EXPECT_NE(failure.find("parse error at " + c.position + ":"), std::string::npos) << failure;
        EXPECT_NE(failure.find("nesting deeper than 512"), std::string::npos) << failure;
    }
    // A syntax error before the depth is reached is the one reported.
    const std::string early = parse_failure("[[x" + nested_arrays(1000));
    // The x is the third character, at depth 2. Parsing has to stop there, although the text goes
    // on to nest past the limit.
    EXPECT_NE(early.find("column 3"), std::string::npos) << early;
    EXPECT_EQ(early.find("nesting"), std::string::npos) << early;
}

TEST(JsonParse, NulAndTrailingTextAreRefused) {
    using namespace std::string_literals;
    struct Case {
        // A std::string with the s suffix keeps its length across an embedded NUL; a plain C
        // string would end at it and the rows would test nothing.
        std::string text;
        std::string expected;  // a part of the message
    };
    // Columns count from 1 and the NUL counts as a character: in "123\0" it is the fourth. For the
    // overflowing number the column is that of its last digit, so [1e999] gives 6.
    const Case cases[] = {
        {"123\0"s, "column 4: syntax error while parsing value - unexpected NUL byte"},
        {"[1]\0garbage"s, "column 4: syntax error while parsing value - unexpected NUL byte"},
        {" {\"a\": 1} \0"s, "column 11: syntax error while parsing value - unexpected NUL byte"},
        {"[1,\0 2]"s, "column 4: syntax error while parsing value - unexpected NUL byte"},
        {"\0"s, "column 1: syntax error while parsing value - unexpected NUL byte"},
        {"\"a\0b\""s, "control character U+0000 (NUL) must be escaped"},
        {"1 2", "column 3: syntax error while parsing value"},
        {"{} {}", "expected end of input"},
        {"[1]]", "unexpected ']'; expected end of input"},
        {"nullx", "invalid literal"},
        {"\"a\"\"b\"", "expected end of input"},
        // Not a syntax error in nlohmann's terms, but invalid all the same, and placed like the others.
        {"[1e999]", "parse error at line 1, column 6: number overflow parsing '1e999'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(try_parse(c.text).has_value());
        const std::string failure = parse_failure(c.text);
        EXPECT_NE(failure.find(c.expected), std::string::npos) << failure;
    }
    // Whitespace around the value is accepted, unlike any other trailing text.
    EXPECT_EQ(parse(" 1 \n\t\r"), Json(1));
    EXPECT_EQ(parse("\"\\u0000\""), Json("\0"s));  // an escaped NUL is text
}

}  // namespace
}  // namespace tavrel::json

// Every number a peer can send, parsed from its text so that the JSON kinds are the parser's own.
TEST(JsonToInt, AcceptsIntegralValuesInRangeOnly) {
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    int64_t min, max;
    std::optional<int64_t> expected;
  };
  // The value decides, not the spelling: 3.0 and 1e3 are accepted, and out-of-range values are
  // refused, not clamped. The limits are uneven for doubles. The lower one, -2^63, is an exact
  // double and passes. The upper one, 2^63 - 1, is not: as a double it becomes 2^63, so a plain
  // comparison in doubles would let 9.223372036854775807e18 through.
  const Case cases[] = {
      {"30", 1, 1000, 30},
      {"-5", lo, hi, -5},
      {"3.0", lo, hi, 3},
      {"-0.0", lo, hi, 0},
      {"1e3", 0, 1000, 1000},
      {"1e3", 0, 999, std::nullopt},
      {"0", 1, 1000, std::nullopt},
      {"2147483648", lo, std::numeric_limits<int32_t>::max(), std::nullopt},
      {"9223372036854775807", lo, hi, hi},
      {"-9223372036854775808", lo, hi, lo},
      {"9223372036854775808", lo, hi, std::nullopt},   // unsigned, above int64
      {"18446744073709551615", lo, hi, std::nullopt},  // largest unsigned
      {"99999999999999999999", lo, hi, std::nullopt},  // parsed as a double
      {"9.223372036854775807e18", lo, hi, std::nullopt},  // rounds to 2^63
      {"-9.223372036854775808e18", lo, hi, lo},
      {"1e300", lo, hi, std::nullopt},
      {"-1e300", lo, hi, std::nullopt},
      {"1.5", lo, hi, std::nullopt},
      {"1e-300", lo, hi, std::nullopt},
      {"true", lo, hi, std::nullopt},
      {"null", lo, hi, std::nullopt},
      {"\"7\"", lo, hi, std::nullopt},
      {"[7]", lo, hi, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tavrel::json::to_int(tavrel::json::parse(c.text), c.min, c.max), c.expected);
  }
  // Values nlohmann can hold but the strict parser never produces.
  EXPECT_EQ(tavrel::json::to_int(tavrel::json::Json(std::nan(""))), std::nullopt);
  // Converting an infinite double to an integer is undefined in C++, so it has to be refused
  // before any cast. No range is passed here, so the default limits apply.
  EXPECT_EQ(tavrel::json::to_int(tavrel::json::Json(std::numeric_limits<double>::infinity())), std::nullopt);
}
