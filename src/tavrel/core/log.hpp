#pragma once

// The process-wide logger. Lines carry their concern's tag in the text ("[LLM] ...", "Cron: ...").
// Secrets never go into a log line.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tavrel::log {

enum class Level { debug = 0, info = 1, warning = 2, error = 3, off = 4 };

void set_level(Level level);
Level level();
inline bool enabled(Level l) { return l >= level(); }

void write(Level level, std::string_view text);

// Sends the log to `path` instead of standard error: created owner-only, appended to, and when it
// reaches `max_bytes` renamed to "<path>.1" (replacing the older copy) and started again, so the
// log never holds more than twice that. Throws std::runtime_error naming the path when the file
// cannot be opened.
void set_file(const std::string& path, uint64_t max_bytes);

template <class... A>
void debug(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::debug)) write(Level::debug, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::info)) write(Level::info, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warning(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::warning)) write(Level::warning, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::error)) write(Level::error, fmt::format(f, std::forward<A>(a)...));
}

// Collects every line written while it lives (for tests), in addition to the normal output.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // "LEVEL|text" entries in order, e.g. "error|Error dispatching to main: boom".
  std::vector<std::string> lines() const;
  bool contains(std::string_view fragment) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrel::log
