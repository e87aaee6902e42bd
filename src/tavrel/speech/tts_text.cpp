// Markdown replies made readable aloud: markup, symbols and emoji go, the words stay.

#include "tavrel/speech/tts_manager.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::speech {

namespace {

struct Rule {
  Regex pattern;
  std::string replacement;
};

// The replacements run in this order over the whole text; each one sees the result of the ones
// before (a bullet's "*" may already have been taken as an emphasis marker, for instance).
const std::vector<Rule>& markup_rules() {
  static const std::vector<Rule> rules = [] {
    const unsigned M = Regex::MULTILINE;
    std::vector<Rule> r;
    r.push_back({Regex(R"(```[\s\S]*?```)"), ""});          // fenced code, fences included
    r.push_back({Regex(R"(`([^`]+)`)"), R"(\1)"});          // inline code
    r.push_back({Regex(R"(\*\*\*([^*]+)\*\*\*)"), R"(\1)"});
    r.push_back({Regex(R"(\*\*([^*]+)\*\*)"), R"(\1)"});
    r.push_back({Regex(R"(__([^_]+)__)"), R"(\1)"});
    r.push_back({Regex(R"(\*([^*]+)\*)"), R"(\1)"});
    r.push_back({Regex(R"(_([^_]+)_)"), R"(\1)"});
    r.push_back({Regex(R"(^#+\s+)", M), ""});                   // headings
    r.push_back({Regex(R"(!\[([^\]]*)\]\([^)]+\))"), "图片:\\1"});  // images
    r.push_back({Regex(R"(\[([^\]]+)\]\([^)]+\))"), R"(\1)"});  // links
    r.push_back({Regex(R"(^>\s+)", M), ""});                    // quotes
    r.push_back({Regex(R"(^[\s\-\*_]{3,}\s*$)", M), ""});        // rules and runs of blank lines
    r.push_back({Regex(R"(^\s*[-*+]\s+)", M), ""});             // bullets
    r.push_back({Regex(R"(^\s*\d+\.\s+)", M), ""});             // numbered items
    return r;
  }();
  return rules;
}

const std::vector<Rule>& spacing_rules() {
  static const std::vector<Rule> rules = [] {
    const unsigned M = Regex::MULTILINE;
    std::vector<Rule> r;
    r.push_back({Regex(R"(\s-\s)"), " "});
    r.push_back({Regex(R"(^-\s*)", M), ""});
    r.push_back({Regex(R"([|~@#$%^&*+=<>{\\`])"), " "});
    r.push_back({Regex(R"([ \t]+)"), " "});
    r.push_back({Regex(R"(\n\s*\n\s*\n+)"), "\n\n"});
    return r;
  }();
  return rules;
}

// Symbols that read badly, every underscore, and the emoji blocks. All are plain deletions, so
// one pass does what three passes in a row would.
bool is_dropped(char32_t c) {
  switch (c) {
    case U'✓': case U'✗': case U'✅': case U'❌': case U'➤': case U'→': case U'←': case U'↑':
    case U'↓': case U'↔': case U'⇒': case U'⇐': case U'★': case U'☆': case U'⭐': case U'🔥':
    case U'💡': case U'⚡': case U'❗': case U'❕': case U'‼': case U'⁉': case U'\uFE0F': case U'_':
      return true;
    default:
      break;
  }
  return (c >= 0x1F600 && c <= 0x1F64F) || (c >= 0x1F300 && c <= 0x1F5FF) || (c >= 0x1F680 && c <= 0x1F6FF) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x2600 && c <= 0x26FF) || (c >= 0x2700 && c <= 0x27BF);
}

std::string drop_symbols(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto d = text::decode(s, pos);
    if (!d.valid || !is_dropped(d.cp)) out.append(s, pos, d.size);
    pos += d.size;
  }
  return out;
}

}  // namespace

std::string format_text_for_tts(std::string_view input) {
  if (input.empty()) return {};
  std::string s = text::is_valid_utf8(input) ? std::string(input) : text::sanitize_utf8(input);
  for (const auto& rule : markup_rules()) s = rule.pattern.sub(s, rule.replacement);
  s = drop_symbols(s);
  for (const auto& rule : spacing_rules()) s = rule.pattern.sub(s, rule.replacement);
  return text::strip(s);
}

}  // namespace tavrel::speech
