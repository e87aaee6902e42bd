/*
 * Carries out the actions the model can ask of one Chromium instance and turns each outcome into
 * text. A call enters through execute, which reads the action name and hands the arguments to
 * State::perform. That coroutine picks a page from the tab list, drives it over the DevTools
 * connection and formats the answer. The browser, its tabs and the id counter live in State and
 * persist between calls, so "start" or "open" has to come before an action that needs a page.
 * Exceptions raised on the way are caught in execute and become error texts, while cancellation
 * passes through.
 */
#include "tavrel/agent/tools/browser/browser_tool.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/resources/resource_manager.hpp"
#include "tavrel/net/cdp/browser.hpp"
#include "tavrel/net/cdp/page_script.hpp"

namespace tavrel::agent::tools {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using net::cdp::Millis;

namespace {

// Used twice: as the argument of the snapshot script and as the base for the "... and N more
// elements" count, so both must keep reading the same constant.
constexpr int kSnapshotLimit = 50;
// The parameter schema tells the model that the default is 30000, so a change here needs the same
// change in that text.
constexpr Millis kDefaultTimeout{30000};
// Bounds the closing of a browser both for the "stop" action and when a dead one is cleared away;
// shutdown() uses its caller's deadline instead.
constexpr auto kStopBound = 5s;
const char* const kNoTabs = "No tabs open. Use action='open' to open a tab first.";

// A number as Python prints the value json.loads gave it: integers without a fraction.
std::string py_number(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return json::float_repr(v.get<double>());
}

Json abs_number(const Json& v) {
  if (v.is_number_unsigned()) return v;
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    // Negating the smallest int64 as a signed value would overflow. Subtracting in unsigned
    // arithmetic is defined and turns -9223372036854775808 into 9223372036854775808.
    return n < 0 ? Json(static_cast<uint64_t>(0) - static_cast<uint64_t>(n)) : Json(n);
  }
  return Json(std::fabs(v.get<double>()));
}

// Null counts as zero too, and so do 0, 0.0 and -0.0.
bool is_zero(const Json& v) { return v.is_null() || (v.is_number() && v.get<double>() == 0); }

// A number member that may be absent (or null), read as Python's `args.get(name, 0)` would.
Json number_member(const Json& args, std::string_view name) {
  auto it = args.find(std::string(name));
  if (it == args.end() || it->is_null()) return Json(0);
  // Booleans pass this check and become 1 or 0 below, as Python treats them in arithmetic; a
  // string or an array throws. Unlike the arg_* readers, this one accepts null, which was already
  // turned into 0 above.
  if (!it->is_number() && !it->is_boolean()) throw ArgumentError(fmt::format("{} should be number", name));
  if (it->is_boolean()) return Json(it->get<bool>() ? 1 : 0);
  return *it;
}

// Renders a script's result the way Python would print it, so a boolean becomes "True" and not
// "true". Undefined and null share one text, and a string is returned bare, without quotes.
std::string format_value(const net::cdp::EvalValue& v) {
  using Kind = net::cdp::EvalValue::Kind;
  switch (v.kind) {
    case Kind::undefined:
    case Kind::null:
      return "Script executed (returned null)";
    case Kind::boolean:
      return v.value.get<bool>() ? "True" : "False";
    case Kind::string:
      return v.value.get<std::string>();
    case Kind::bigint:
      // A JavaScript bigint arrives as text with a trailing "n", which is cut off here: "123n"
      // becomes "123".
      return v.special.substr(0, v.special.size() - 1);
    case Kind::number:
      // JSON has no form for these four numbers, so they come as text in `special` and must be
      // tested before `value` is read.
      if (v.special == "NaN") return "nan";
      if (v.special == "Infinity") return "inf";
      if (v.special == "-Infinity") return "-inf";
      if (v.special == "-0") return "-0.0";
      return py_number(v.value);
    case Kind::object: {
      json::DumpOptions opt;
      opt.indent = 2;
      opt.ensure_ascii = false;
      return json::dumps(v.value, opt);
    }
  }
  return "";
}

// Formats tab ids as a Python list for the error text, for example ['1', '2'].
std::string quoted_list(const std::vector<std::string>& ids) {
  std::vector<std::string> parts;
  for (const auto& id : ids) parts.push_back(python_repr(Json(id)));
  return "[" + text::join(parts, ", ") + "]";
}

void write_bytes(const std::string& path, const std::string& bytes) {
  // "~" is the home directory, as the permission checker reads it: what is judged is what is touched.
  const stdfs::path target = fs::absolute(fs::expand_user(path));
  // Missing parent directories are created first, so a screenshot or PDF can go to a new folder. A
  // failure here throws and reaches the model through execute with the action's own prefix.
  if (target.has_parent_path()) stdfs::create_directories(target.parent_path());
  fs::write_file_atomic(target, bytes);
}

// Returns the opening words of the error text for an action that threw. "status", "tabs" and
// unknown names have no entry and give null, so the caller must test the result before using it.
// The pointers refer to string literals and stay valid.
const char* error_prefix(const std::string& action) {
  static const std::pair<const char*, const char*> kPrefixes[] = {
      {"start", "Error starting browser: "}, {"stop", "Error stopping browser: "},
      {"open", "Error opening URL: "},       {"navigate", "Error navigating: "},
      {"focus", "Error focusing tab: "},     {"close", "Error closing tab: "},
      {"snapshot", "Error taking snapshot: "}, {"screenshot", "Error taking screenshot: "},
      {"click", "Error clicking element: "}, {"type", "Error typing text: "},
      {"fill", "Error filling element: "},   {"press", "Error pressing key: "},
      {"hover", "Error hovering element: "}, {"wait", "Error waiting: "},
      {"evaluate", "Error evaluating script: "}, {"pdf", "Error saving PDF: "},
      {"upload", "Error uploading file: "},  {"select", "Error selecting option: "},
      {"scroll", "Error scrolling: "},
  };
  for (const auto& [a, p] : kPrefixes)
    if (action == a) return p;
  return nullptr;
}

}  // namespace

// What outlasts a single call. Ids and pages sit side by side in `tabs` in the order they were
// opened, and the id counter goes back to 1 whenever the tabs are dropped together with their
// browser.
struct BrowserTool::State {
  BrowserToolOptions options;
  // The current mode, not just the configured one: a "headless" argument given to a start replaces
  // it, and later starts keep that value until another one is given.
  bool headless = true;
  // Declared ahead of the page lists on purpose. Members are destroyed in reverse order, so the
  // pages go before the browser that made them.
  std::unique_ptr<net::cdp::Browser> browser;
  std::vector<std::pair<std::string, std::unique_ptr<net::cdp::Page>>> tabs;
  // Pages that "open" has created but not yet recorded as tabs. They have no id the model could
  // use and are released when the browser is stopped or forgotten.
  std::vector<std::unique_ptr<net::cdp::Page>> untracked;
  int next_tab_id = 1;

  bool running() const { return browser && browser->connected(); }

  // Finds the page an action works on. Without an id, or with an empty one, it is the last in the
  // list, the most recently opened tab still there; "focus" does not reorder the list, so it does
  // not change this default. An unknown id throws with the valid ones listed: "Tab 9 not found.
  // Available tabs: ['1', '2']". The reference is good only as long as the tab stays in the list.
  net::cdp::Page& tab(const std::optional<std::string>& tab_id) {
    if (tabs.empty()) throw std::runtime_error(kNoTabs);
    if (!tab_id || tab_id->empty()) return *tabs.back().second;
    for (auto& [id, page] : tabs)
      if (id == *tab_id) return *page;
    std::vector<std::string> ids;
    for (const auto& [id, page] : tabs) ids.push_back(id);
    throw std::runtime_error(fmt::format("Tab {} not found. Available tabs: {}", *tab_id, quoted_list(ids)));
  }

  // The browser binary: the downloaded build when there is one, else the system's Chromium.
  stdfs::path executable() const {
    // An explicitly configured binary wins and is not checked for existence here; a wrong path
    // shows up only when the launch fails.
    if (options.executable) return *options.executable;
    auto& rm = options.resources ? *options.resources : resources::resource_manager();
    if (rm.is_resource_ready("chromium")) {
      const stdfs::path built = rm._get_resources_base_dir() / "chromium" / "chromium-1200" / "chrome-linux64" / "chrome";
      std::error_code ec;
      // The error_code overload keeps a file system error from throwing, so an unreadable or
      // missing build falls through to the system's Chromium.
      if (stdfs::exists(built, ec)) return built;
    }
    if (auto system = net::cdp::find_system_chromium()) return *system;
    // Nothing was found: the resource manager's message becomes the failure text, so the model
    // reads what is missing.
    throw std::runtime_error(rm.get_missing_message("chromium"));
  }

  // Forgets a browser that died by itself, so that the next start launches a fresh one.
  awaitable<void> forget_dead_browser() {
    // Does nothing when there is no browser or when it still answers, which lets callers run it
    // first and then simply test `browser` for null.
    if (!browser || browser->connected()) co_return;
    log::warning("[Browser] the browser is gone; its tabs are forgotten");
    tabs.clear();
    untracked.clear();
    next_tab_id = 1;
    // Closing is still needed after the connection is lost, to finish with the old process object;
    // the pointer is cleared only afterwards, and callers then see "no browser".
    co_await browser->close(Clock::now() + kStopBound);
    browser.reset();
  }

  awaitable<void> start(const Json& args) {
    // An explicit null means "not given" here. It has to be filtered out first because arg_bool
    // throws on null.
    if (auto h = args.find("headless"); h != args.end() && !h->is_null()) headless = arg_bool(args, "headless", headless);
    net::cdp::LaunchOptions launch;
    launch.executable = executable();
    launch.headless = headless;
    if (!headless) launch.extra_args = {"--no-sandbox", "--disable-setuid-sandbox"};
    // The member is assigned only once the launch has succeeded, so a failed launch leaves no
    // half-started browser behind.
    browser = co_await net::cdp::Browser::launch(std::move(launch));
    log::info("[Browser] started (pid {}, {})", browser->pid(), headless ? "headless" : "with a window");
  }

  awaitable<void> stop(Clock::time_point deadline) {
    // The browser is taken out of the state before the wait, so a call that runs while it is
    // closing already finds none. The pages are dropped next, ahead of the browser they belong to.
    auto old = std::move(browser);
    tabs.clear();
    untracked.clear();
    next_tab_id = 1;
    if (old) co_await old->close(deadline);
  }

  awaitable<std::string> perform(const std::string& action, const Json& args);
};

// Runs one action as a chain of name tests, each branch ending in co_return. Missing arguments are
// answered with a ready "Error: ..." text, while failures of the browser, an unknown tab or a
// wrongly typed argument throw and get their prefix in execute.
awaitable<std::string> BrowserTool::State::perform(const std::string& action, const Json& args) {
  // Read before the action is looked at, so a tab_id of the wrong type fails the call even for an
  // action that does not use it.
  const auto tab_id = opt_string(args, "tab_id");
  // Reads "timeout" only when an action asks for it. A value that is absent, zero, negative or at
  // least 1e12 gives the default; the upper limit also keeps the conversion to int64 in range. So
  // 2500 gives 2500 ms and -1 gives 30000 ms.
  auto timeout_of = [&]() {
    const double t = arg_number(args, "timeout", 0);
    return t > 0 && t < 1e12 ? Millis(static_cast<int64_t>(t)) : kDefaultTimeout;
  };

  if (action == "status") {
    co_await forget_dead_browser();
    if (!browser) co_return "Browser is not running. Use action='start' to start it.";
    if (tabs.empty()) co_return "Browser is running, but no tabs are open.";
    std::vector<std::string> lines{"Browser is running with the following tabs:"};
    for (auto& [id, page] : tabs) {
      std::optional<std::string> line;
      try {
        std::string title = co_await page->title();
        std::string url = co_await page->url();
        line = fmt::format("- Tab {}: {} ({})", id, title, url);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
      }
      lines.push_back(line ? *line : fmt::format("- Tab {}: (loading...)", id));
    }
    co_return text::join(lines, "\n");
  }
  if (action == "start") {
    // Clearing a dead browser first is what lets "start" work after a crash; otherwise the
    // leftover pointer would answer "already running".
    co_await forget_dead_browser();
    if (browser) co_return "Browser is already running.";
    co_await start(args);
    co_return "Browser started. Use action='open' to open a web page.";
  }
  if (action == "stop") {
    if (!browser) co_return "Browser is not running.";
    co_await stop(Clock::now() + kStopBound);
    co_return "Browser stopped.";
  }
  if (action == "tabs") {
    if (tabs.empty()) co_return "No tabs open.";
    std::vector<std::string> blocks;
    for (auto& [id, page] : tabs) {
      std::optional<std::string> block;
      try {
        std::string title = co_await page->title();
        std::string url = co_await page->url();
        block = fmt::format("Tab {}: {}\n  URL: {}", id, title, url);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
      }
      blocks.push_back(block ? *block : fmt::format("Tab {}: (error getting info)", id));
    }
    co_return text::join(blocks, "\n\n");
  }
  if (action == "open") {
    const std::string url = arg_string(args, "url", "");
    if (url.empty()) co_return "Error: url is required for action='open'";
    co_await forget_dead_browser();
    if (!browser) {
      bool started = false;
      try {
        // "open" starts the browser on demand with the same arguments, so a "headless" member
        // given to "open" takes effect as well.
        co_await start(args);
        started = true;
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        // The cause goes to the log only; the model gets the fixed text below.
        log::warning("[Browser] start failed: {}", e.what());
      }
      if (!started) co_return "Error: Browser is not running.";
    }
    // Held apart until it loaded: a page whose load failed stays open, unrecorded, and its dialogs
    // are still dismissed.
    untracked.push_back(co_await browser->new_page());
    net::cdp::Page* page = untracked.back().get();
    // The number is taken before the page loads, so a failed load uses it up: if tab 2 fails to
    // load, the next one opened is tab 3.
    const std::string id = std::to_string(next_tab_id++);
    co_await page->navigate(url, timeout_of());
    std::string title = co_await page->title();
    std::string at = co_await page->url();
    // Only now does the page become a tab. The pointer is moved over first, and the emptied slot
    // is then removed from the waiting list.
    tabs.emplace_back(id, std::move(untracked.back()));
    untracked.pop_back();
    co_return fmt::format("Opened tab {}: {}\nURL: {}", id, title, at);
  }
  if (action == "navigate") {
    const std::string url = arg_string(args, "url", "");
    if (url.empty()) co_return "Error: url is required for action='navigate'";
    auto& page = tab(tab_id);
    co_await page.navigate(url, timeout_of());
    std::string title = co_await page.title();
    std::string at = co_await page.url();
    co_return fmt::format("Navigated to: {}\nURL: {}", title, at);
  }
  if (action == "focus" || action == "close") {
    // These two actions insist on an id instead of falling back to the last tab, so a tab is not
    // closed by default.
    if (!tab_id || tab_id->empty()) co_return fmt::format("Error: tab_id is required for action='{}'", action);
    auto it = tabs.begin();
    while (it != tabs.end() && it->first != *tab_id) ++it;
    if (it == tabs.end()) co_return fmt::format("Error: Tab {} not found", *tab_id);
    if (action == "focus") {
      co_await it->second->bring_to_front();
      std::string title = co_await it->second->title();
      co_return fmt::format("Focused on tab {}: {}", *tab_id, title);
    }
    // The page is taken out of the list before the wait, so the tab is gone for other calls and
    // stays gone even if closing it throws.
    auto page = std::move(it->second);
    tabs.erase(it);
    co_await page->close();
    co_return fmt::format("Closed tab {}", *tab_id);
  }
  if (action == "snapshot") {
    auto& page = tab(tab_id);
    // The script text is a function expression; wrapping it in parentheses and appending "(50)"
    // calls it with the element limit.
    const std::string expression = fmt::format("({})({})", net::cdp::kSnapshotScript, kSnapshotLimit);
    Json found = co_await page.evaluate_json(expression, kDefaultTimeout);
    std::string title = co_await page.title();
    std::string url = co_await page.url();
    std::vector<std::string> lines{"# Page Snapshot", "**Title**: " + title, "**URL**: " + url, "",
                                   "## Interactive Elements"};
    const Json rows = found.is_object() ? found.value("rows", Json::array()) : Json::array();
    for (const auto& row : rows) {
      std::string line = "- `" + row.value("tag", std::string()) + "` ";
      const std::string aria = row.value("aria", std::string());
      const std::string label = row.value("text", std::string());
      // The aria label is preferred over the visible text, and an element with neither shows just
      // its tag and selector. A row may read: - `button` aria="Close" → `#close`.
      if (!aria.empty()) {
        line += "aria=\"" + aria + "\" ";
      } else if (!label.empty()) {
        line += "text=\"" + label + "\" ";
      }
      line += "→ `" + row.value("selector", std::string()) + "`";
      lines.push_back(std::move(line));
    }
    const int64_t total = found.is_object() ? found.value("total", int64_t{0}) : 0;
    // `total` is the script's own count, compared with the limit it was given: a total of 63 adds
    // "... and 13 more elements".
    if (total > kSnapshotLimit) {
      lines.emplace_back("");
      lines.push_back(fmt::format("... and {} more elements", total - kSnapshotLimit));
    }
    co_return text::join(lines, "\n");
  }
  if (action == "screenshot") {
    auto& page = tab(tab_id);
    const std::string path = arg_string(args, "path", "");
    const bool full = arg_bool(args, "full_page", false);
    std::string png = co_await page.screenshot(full);
    if (!path.empty()) {
      write_bytes(path, png);
      co_return "Screenshot saved to: " + path;
    }
    const std::string b64 = base64::encode(png);
    // Without a path the answer holds only the first 50 characters of the encoding, enough to show
    // that an image was taken but not to rebuild it. The size given is that of the base64 text: a
    // 300-byte PNG is reported as 400.
    co_return fmt::format("Screenshot taken (base64, {} bytes): data:image/png;base64,{}...", b64.size(), b64.substr(0, 50));
  }
  if (action == "click" || action == "type" || action == "fill" || action == "hover" || action == "upload" ||
      action == "select") {
    const std::string selector = arg_string(args, "selector", "");
    // The selector, and in the branches below the other required arguments, are checked before the
    // tab is looked up. A call that lacks one is told so even when no tab is open.
    if (selector.empty()) co_return fmt::format("Error: selector is required for action='{}'", action);
    if (action == "click") {
      auto& page = tab(tab_id);
      co_await page.click(selector, timeout_of());
      co_return "Clicked: " + selector;
    }
    if (action == "hover") {
      auto& page = tab(tab_id);
      co_await page.hover(selector, timeout_of());
      co_return "Hovered over: " + selector;
    }
    if (action == "type") {
      const std::string text = arg_string(args, "text", "");
      auto& page = tab(tab_id);
      co_await page.type(selector, text, timeout_of());
      co_return fmt::format("Typed \"{}\" into: {}", text, selector);
    }
    if (action == "fill") {
      const std::string value = arg_string(args, "value", "");
      auto& page = tab(tab_id);
      co_await page.fill(selector, value, timeout_of());
      co_return fmt::format("Filled {} with: \"{}\"", selector, value);
    }
    if (action == "select") {
      const std::string value = arg_string(args, "value", "");
      // An empty value is refused here, whereas "type" and "fill" pass an empty string on to the
      // page.
      if (value.empty()) co_return "Error: value is required for action='select'";
      auto& page = tab(tab_id);
      co_await page.select_option(selector, value, timeout_of());
      co_return fmt::format("Selected '{}' in: {}", value, selector);
    }
    // upload
    const std::string path = arg_string(args, "path", "");
    if (path.empty()) co_return "Error: path is required for action='upload'";
    std::vector<std::string> files;
    // Blanks around each piece are trimmed and empty pieces dropped, so "a.txt; ;b.txt" gives two
    // files, in the order written.
    for (const auto& piece : text::split(path, ";")) {
      std::string f = text::strip(piece);
      if (!f.empty()) files.push_back(std::move(f));
    }
    std::vector<std::string> absolute;
    for (const auto& f : files) {
      std::error_code ec;
      const stdfs::path p = fs::absolute(fs::expand_user(f));
      // The first missing file ends the call before the page is touched, so nothing is uploaded in
      // part. The message repeats the name as the model wrote it, while the browser is given the
      // expanded absolute path.
      if (!stdfs::exists(p, ec)) co_return "Error: File not found: " + f;
      absolute.push_back(p.string());
    }
    auto& page = tab(tab_id);
    co_await page.set_input_files(selector, absolute, kDefaultTimeout);
    if (files.size() == 1) co_return "Uploaded: " + files[0];
    co_return fmt::format("Uploaded {} files: {}", files.size(), text::join(files, ", "));
  }
  if (action == "press") {
    const std::string key = arg_string(args, "key", "");
    if (key.empty()) co_return "Error: key is required for action='press'";
    auto& page = tab(tab_id);
    co_await page.press(key);
    co_return "Pressed key: " + key;
  }
  if (action == "wait") {
    const Json time_ms = number_member(args, "timeMs");
    const std::string selector = arg_string(args, "selector", "");
    // Zero and absent are the same for timeMs, so a call with timeMs 0 needs a selector. When both
    // are given, the time wins and the selector is not looked at.
    if (is_zero(time_ms) && selector.empty()) co_return "Error: Must specify timeMs or selector for action='wait'";
    auto& page = tab(tab_id);
    if (!is_zero(time_ms)) {
      const double ms = time_ms.get<double>();
      // The cap keeps the conversion to clock ticks from overflowing: 1e12 ms is 1e18 ns, which
      // fits a signed 64-bit count. A negative time does not sleep at all.
      if (ms > 0) co_await sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::min(ms, 1e12))));
      co_return "Waited " + py_number(time_ms) + "ms";
    }
    co_await page.wait_for_selector(selector, timeout_of());
    co_return "Waited for selector: " + selector;
  }
  if (action == "evaluate") {
    const std::string script = arg_string(args, "script", "");
    if (script.empty()) co_return "Error: script is required for action='evaluate'";
    auto& page = tab(tab_id);
    // The fixed default applies here, as it does for "snapshot" and "upload"; the "timeout"
    // argument is not read for these actions.
    net::cdp::EvalValue v = co_await page.evaluate(script, kDefaultTimeout);
    co_return format_value(v);
  }
  if (action == "pdf") {
    const std::string path = arg_string(args, "path", "");
    if (path.empty()) co_return "Error: path is required for action='pdf'";
    auto& page = tab(tab_id);
    // The whole PDF is fetched before the file is touched, so a failed print leaves nothing on
    // disk.
    std::string bytes = co_await page.pdf();
    write_bytes(path, bytes);
    co_return "PDF saved to: " + path;
  }
  if (action == "scroll") {
    const Json y = number_member(args, "scroll_y");
    const Json x = number_member(args, "scroll_x");
    auto& page = tab(tab_id);
    co_await page.scroll_by(x.get<double>(), y.get<double>());
    std::vector<std::string> parts;
    // The sign picks the word and the magnitude follows it; an axis that did not move is left out.
    // With scroll_y -300 and scroll_x 40 the answer is "Scrolled up 300px and right 40px".
    if (!is_zero(y)) parts.push_back(fmt::format("{} {}px", y.get<double>() > 0 ? "down" : "up", py_number(abs_number(y))));
    if (!is_zero(x)) parts.push_back(fmt::format("{} {}px", x.get<double>() > 0 ? "right" : "left", py_number(abs_number(x))));
    co_return "Scrolled " + text::join(parts, " and ");
  }
  co_return fmt::format("Error: Unknown action '{}'", action);
}

BrowserTool::BrowserTool(BrowserToolOptions options) : state_(std::make_unique<State>()) {
  // Copied out of the options because State keeps a working value of its own, which a later start
  // may change.
  state_->headless = options.headless;
  state_->options = std::move(options);
}

// Defined here and not in the header because unique_ptr needs the complete State type to delete
// it.
BrowserTool::~BrowserTool() = default;

std::string BrowserTool::description() const {
  return "Control browser using Chromium DevTools: start/stop, open/navigate, click/type/fill, screenshot, snapshot "
         "(AI-readable), evaluate JavaScript, upload files. Supports CSS selectors, text=..., and xpath=... If login "
         "required, use headless=false for user to log in manually.";
}

// Only "action" is required by the schema. What each action needs beyond that is checked in
// State::perform, so a new argument or action has to be added in both places.
Json BrowserTool::parameters() const {
  return json::parse(R"json({
    "type": "object",
    "properties": {
      "action": {"type": "string", "enum": ["status", "start", "stop", "tabs", "open", "navigate", "focus", "close",
                 "snapshot", "screenshot", "click", "type", "fill", "press", "hover", "wait", "evaluate", "pdf",
                 "upload", "select", "scroll"], "description": "Action to perform"},
      "url": {"type": "string", "description": "URL for open/navigate actions"},
      "tab_id": {"type": "string", "description": "Tab ID (for focus/close actions)"},
      "selector": {"type": "string", "description": "CSS selector, text=..., or xpath=..."},
      "text": {"type": "string", "description": "Text to type (for type action)"},
      "value": {"type": "string", "description": "Value to fill (for fill action), or option value(s) for select action"},
      "key": {"type": "string", "description": "Key to press (for press action)"},
      "path": {"type": "string", "description": "File path for screenshot/pdf, or file path(s) separated by ; for upload action"},
      "timeMs": {"type": "number", "description": "Wait time in milliseconds"},
      "script": {"type": "string", "description": "JavaScript code to evaluate"},
      "full_page": {"type": "boolean", "description": "Full page screenshot (default: false)"},
      "timeout": {"type": "number", "description": "Timeout in milliseconds (default: 30000)"},
      "headless": {"type": "boolean", "description": "Run browser in headless mode (no window) - only for start action"},
      "scroll_y": {"type": "number", "description": "Vertical scroll pixels (positive = down, negative = up) - for scroll action"},
      "scroll_x": {"type": "number", "description": "Horizontal scroll pixels (positive = right, negative = left) - for scroll action"}
    },
    "required": ["action"]
  })json");
}

// Works in two steps because the error prefix depends on the action. If the name itself cannot be
// read, the general "Error executing browser: " is used; after that, a failed click without tabs
// reads "Error clicking element: No tabs open. ...". Texts that perform returns itself, including
// its "Error: ..." ones, pass through unchanged.
awaitable<std::string> BrowserTool::execute(Json args, const TurnContext&) {
  std::string action;
  std::optional<std::string> failure;
  std::string result;
  try {
    action = arg_string(args, "action");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return "Error executing browser: " + *failure;
  try {
    result = co_await state_->perform(action, args);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    const char* prefix = error_prefix(action);
    // Actions without a prefix of their own are named in the text instead, as in "Error executing
    // status: ...".
    co_return prefix ? prefix + *failure : fmt::format("Error executing {}: {}", action, *failure);
  }
  co_return result;
}

awaitable<void> BrowserTool::shutdown(Clock::time_point deadline) {
  // With no browser there is nothing to stop or log, so calling this again after a stop is
  // harmless.
  if (!state_->browser) co_return;
  log::info("[Browser] stopping");
  co_await state_->stop(deadline);
}

int BrowserTool::browser_pid() const { return state_->browser ? state_->browser->pid() : -1; }

void install_browser_tool(ToolRegistry& registry, const ToolSetup& setup) {
  (void)setup;
  // Registered with default options: headless, and with the process-wide resource manager. The
  // registry gets a single instance, so calls made through it share one browser and one set of
  // tabs.
  registry.register_tool(std::make_shared<BrowserTool>());
}

}  // namespace tavrel::agent::tools
