#pragma once

// A small Chromium driver over the DevTools pipe: launch, one browser context, pages, navigation
// with a load wait, evaluation, the three selector kinds with an actionability wait, pointer and
// keyboard input, screenshots, PDF, file inputs, options and scrolling.
//
// The browser runs in a process group of its own with a fresh profile directory (removed when it
// is closed), and is killed when the thread that started it ends. Every wait is bounded by the
// caller's time-out. Use on the loop that launched it.
//
// Selectors: "css=..." or a plain selector is CSS; "text=..." matches by visible text (quoted:
// exact and case-sensitive; /re/flags: a regular expression; otherwise a case-insensitive
// substring, white space collapsed), the innermost such element; "xpath=..." (or a selector
// starting with "//" or "..") is XPath.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::net::cdp {

using json::Json;
using Millis = std::chrono::milliseconds;

struct LaunchOptions {
  std::filesystem::path executable;  // the Chromium binary
  bool headless = true;
  std::vector<std::string> extra_args;
  // The browser context every page belongs to.
  int viewport_width = 1280;
  int viewport_height = 720;
  std::string locale = "zh-CN";
  std::string timezone = "Asia/Shanghai";
  Millis launch_timeout{std::chrono::seconds(30)};
  // Per DevTools command that does not wait on the page (creating targets, emulation, input).
  Millis command_timeout{std::chrono::seconds(30)};
};

// The value of an evaluation, as the page returned it.
struct EvalValue {
  enum class Kind { undefined, null, boolean, number, string, bigint, object } kind = Kind::undefined;
  Json value;          // booleans, numbers, strings, objects and arrays
  std::string special; // "NaN", "Infinity", "-Infinity", "-0" and bigints ("123n")
};

class Browser;

class Page {
 public:
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const std::string& target_id() const;
  bool closed() const;

  // Loads `url` and waits for the load event. Throws on a failed navigation ("net::ERR_..."), on
  // the time-out, or when the page or browser goes away.
  awaitable<void> navigate(std::string url, Millis timeout);
  awaitable<std::string> title();
  awaitable<std::string> url();
  awaitable<void> bring_to_front();
  awaitable<void> close();

  // Runs `script` as an expression (a function value is called without arguments); promises are
  // awaited. A thrown exception becomes a std::runtime_error with its message.
  awaitable<EvalValue> evaluate(std::string script, Millis timeout);
  // The JSON value of an expression (promises awaited); for the driver's own scripts.
  awaitable<Json> evaluate_json(std::string expression, Millis timeout);

  awaitable<void> click(std::string selector, Millis timeout);
  awaitable<void> hover(std::string selector, Millis timeout);
  // Focuses the element, then one key event (or inserted character) per character.
  awaitable<void> type(std::string selector, std::string text, Millis timeout);
  // Replaces the value of an input, a textarea or a contenteditable element.
  awaitable<void> fill(std::string selector, std::string value, Millis timeout);
  // A key name ("Enter", "ArrowDown", "a") or a chord ("Control+A") on the focused element.
  awaitable<void> press(std::string key);
  // Until an element matching `selector` is attached.
  awaitable<void> wait_for_selector(std::string selector, Millis timeout);
  awaitable<void> set_input_files(std::string selector, std::vector<std::string> files, Millis timeout);
  // Chooses the first option whose value or label equals `value`; returns the chosen values.
  awaitable<std::vector<std::string>> select_option(std::string selector, std::string value, Millis timeout);
  awaitable<void> scroll_by(double x, double y);

  // PNG bytes of the viewport, or of the whole page.
  awaitable<std::string> screenshot(bool full_page);
  // PDF bytes (Letter paper, no margins, no backgrounds).
  awaitable<std::string> pdf();

  struct Impl;
  explicit Page(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class Browser {
 public:
  // Starts Chromium and creates the browser context. Throws std::runtime_error with the reason.
  static awaitable<std::unique_ptr<Browser>> launch(LaunchOptions options);

  // Kills the process group when close() was not awaited; that is a bug of the owner, though: the
  // browser's tasks are still running then (logged; a debug build aborts).
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // False once the process or its pipe has gone (crashed, killed, closed).
  bool connected() const;
  int pid() const;
  const std::filesystem::path& profile_dir() const;

  // A new blank page in the browser context.
  awaitable<std::unique_ptr<Page>> new_page();

  // Asks the browser to quit, kills what is left of its process group at the deadline, removes
  // the profile directory and ends the browser's tasks, also when the caller is being cancelled.
  // Safe to call more than once.
  awaitable<void> close(Clock::time_point deadline);

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The first Chromium binary found among the usual Debian locations, or nothing.
std::optional<std::filesystem::path> find_system_chromium();

}  // namespace tavrel::net::cdp
