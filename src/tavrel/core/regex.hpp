#pragma once

// Regular expressions that read and behave like Python's `re` on str, backed
// by PCRE2 in UTF mode with Unicode properties (\w \d \s \b are Unicode-aware)
// and JIT where the platform has it.
//
// Patterns are written in Python syntax. The pieces PCRE2 reads differently
// are rewritten before compiling: \Z (end of text), \v (vertical tab only),
// \uXXXX and \UXXXXXXXX, \s including U+001C..U+001F, {,n}, and leading global
// flags such as (?a) or (?x). PCRE2-only syntax (\p{Han}, \h, ...) is accepted
// as a bonus rather than rejected as Python would.
//
// Offsets are byte offsets into the subject. Subjects that are not valid UTF-8
// never fail: invalid bytes match nothing (not even `.`) and pass through
// sub()/split() unchanged. A compiled Regex is immutable; copies share it and
// any number of threads may use one at the same time.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Bad pattern or bad replacement template; also a match that PCRE2 gives up on
// (backtracking limit), which Python would only finish very slowly.
class RegexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Regex {
    struct Impl;

public:
    enum Flag : unsigned {
        NONE = 0,
        IGNORECASE = 1,
        MULTILINE = 2,
        DOTALL = 4,
        VERBOSE = 8,
        ASCII = 16,  // \w \d \s \b see ASCII only
    };

    // One successful match. It keeps a view of the subject: the caller must keep
    // the subject alive (and unchanged) as long as the Match is used. It keeps the
    // compiled pattern alive by itself.
    class Match {
    public:
        // Group 0 is the whole match. An index above group_count() or an unknown
        // name throws std::out_of_range. A group that did not take part in the
        // match reads as "" with start() == end() == npos.
        std::string_view group(std::size_t i = 0) const;
        std::string_view group(std::string_view name) const;
        bool matched(std::size_t i) const;
        bool matched(std::string_view name) const;
        std::size_t start(std::size_t i = 0) const;
        std::size_t end(std::size_t i = 0) const;
        std::size_t group_count() const;                // groups in the pattern, not counting group 0
        std::vector<std::string_view> groups() const;    // groups 1..group_count()
        std::string_view subject() const { return subject_; }
        // The replacement template of Regex::sub() applied to this match.
        std::string expand(std::string_view templ) const;

        static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    private:
        friend class Regex;
        Match(std::shared_ptr<const Impl> re, std::string_view subject, std::vector<std::size_t> offsets);
        std::size_t index_of(std::string_view name) const;
        void check(std::size_t i) const;

        std::shared_ptr<const Impl> re_;
        std::string_view subject_;
        std::vector<std::size_t> offsets_;  // start, end per group; npos when unset
    };

    using Replacer = std::function<std::string(const Match&)>;

    // Throws RegexError naming PCRE2's reason and the offset in `pattern`.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);

    const std::string& pattern() const;
    unsigned flags() const;
    std::size_t group_count() const;

    // re.search / re.match (anchored at pos) / re.fullmatch. A pos past the end
    // counts as the end; `^` matches only at 0 (or after a newline with MULTILINE),
    // not at pos, and lookbehind sees text before pos, as in Python.
    std::optional<Match> search(std::string_view s, std::size_t pos = 0) const;
    std::optional<Match> match(std::string_view s, std::size_t pos = 0) const;
    std::optional<Match> fullmatch(std::string_view s, std::size_t pos = 0) const;

    // Every non-overlapping match left to right. An empty match right after a
    // previous match is allowed unless that match was empty too (Python 3.7 rule).
    std::vector<Match> finditer(std::string_view s) const;
    // re.findall with at most one group: the whole match when the pattern has no
    // groups, otherwise group 1. Unmatched groups read as "".
    std::vector<std::string> findall(std::string_view s) const;
    // re.findall for several groups: groups 1..n of each match (group 0 alone when
    // the pattern has none).
    std::vector<std::vector<std::string>> findall_groups(std::string_view s) const;

    // re.sub; count 0 means all. The template takes \1..\99, \g<n>, \g<name>,
    // \0 and octal escapes, \n \t \r \f \v \a \b \\; an unknown escape of an
    // ASCII letter or a reference to a missing group throws RegexError; other
    // unknown escapes stay as written.
    std::string sub(std::string_view s, std::string_view repl, std::size_t count = 0) const;
    std::string sub(std::string_view s, const Replacer& fn, std::size_t count = 0) const;

    // re.split; maxsplit 0 means no limit. Captured groups are placed between the
    // pieces (an unmatched group as "").
    std::vector<std::string> split(std::string_view s, std::size_t maxsplit = 0) const;

    // re.escape: backslash before each character that is special in a pattern.
    static std::string escape(std::string_view s);

private:
    std::optional<Match> run(std::string_view s, std::size_t pos, unsigned options) const;
    template <class Emit>
    std::string substitute(std::string_view s, std::size_t count, Emit&& emit) const;

    std::shared_ptr<const Impl> impl_;
};

}  // namespace tavrel
