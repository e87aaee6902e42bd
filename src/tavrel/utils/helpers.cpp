/*
 * Small stateless helpers: the first three forward to the core library, the others cut, clean or
 * split the text they are given.
 */
#include "tavrel/utils/helpers.hpp"

#include <stdexcept>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"

namespace tavrel::utils {

std::filesystem::path ensure_dir(const std::filesystem::path& path) { return fs::ensure_dir(path); }

std::string today_date() { return time::today_date(); }

std::string timestamp() { return time::now_iso(); }

std::string truncate_string(std::string_view s, size_t max_len, std::string_view suffix) {
  if (text::length(s) <= max_len) return std::string(s);
  const size_t suffix_len = text::length(suffix);
  // With 12 characters, a limit of 10 and "...", 7 are kept. The comparison stops the unsigned
  // subtraction from wrapping when the suffix is longer than the limit.
  const size_t keep = max_len > suffix_len ? max_len - suffix_len : 0;
  return text::prefix(s, keep) + std::string(suffix);
}

std::string safe_filename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Going byte by byte is enough: bytes of multibyte UTF-8 characters never equal these ASCII
  // ones.
  for (char c : name) {
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        out += '_';
        break;
      default:
        out += c;
    }
  }
  return text::strip(out);
}

std::pair<std::string, std::string> parse_session_key(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) throw std::invalid_argument("Invalid session key: " + std::string(key));
  // "a:b:c" gives "a" and "b:c"; either half may be empty.
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

}  // namespace tavrel::utils
