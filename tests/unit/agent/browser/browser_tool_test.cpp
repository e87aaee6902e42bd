/*
 * Drives a BrowserTool through its text actions in real Chromium against local pages, and compares
 * the replies the model would read. An action's reply only says what the tool believes, so the
 * tests often read the page back with "evaluate" to see the real effect. The tool keeps its
 * process, tabs and current tab between calls, so the steps inside a test depend on their order.
 * Most of the tests run inside with_loop, which stops the browser at the end; the last ones deal
 * with a browser that crashes, is dropped or cannot start.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "agent/browser/browser_fixture.hpp"
#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"

namespace tavrel::testing {
namespace {

using json::Json;
namespace stdfs = std::filesystem;

// Follows the tab ids through one browser's life: 1 and 2 are opened, 2 is closed, the next tab is
// 3, and after a stop the count begins at 1 again.
TEST_F(BrowserTest, TabsFollowTheOpeningOrderAndStopForgetsThem) {
  with_loop([&]() -> awaitable<void> {
    // Before a start these actions answer in plain text, and click does not launch a browser by
    // itself.
    EXPECT_EQ(co_await act(A("action", "status")), "Browser is not running. Use action='start' to start it.");
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#go")),
              "Error clicking element: No tabs open. Use action='open' to open a tab first.");
    EXPECT_EQ(co_await act(A("action", "tabs")), "No tabs open.");
    EXPECT_EQ(co_await act(A("action", "stop")), "Browser is not running.");

    // "open" starts the browser itself.
    const std::string one = url("/title?t=one");
    // The page takes its title from the t parameter, so the reply shows which page was loaded.
    EXPECT_EQ(co_await act(A("action", "open", "url", one)), "Opened tab 1: one\nURL: " + one);
    EXPECT_GT(tool_->browser_pid(), 0);
    EXPECT_EQ(co_await act(A("action", "start")), "Browser is already running.");
    const std::string two = url("/title?t=two");
    EXPECT_EQ(co_await act(A("action", "open", "url", two)), "Opened tab 2: two\nURL: " + two);
    EXPECT_EQ(co_await act(A("action", "status")),
              "Browser is running with the following tabs:\n- Tab 1: one (" + one + ")\n- Tab 2: two (" + two + ")");
    EXPECT_EQ(co_await act(A("action", "tabs")),
              "Tab 1: one\n  URL: " + one + "\n\nTab 2: two\n  URL: " + two);

    // Focus does not change the current tab; closing the newest makes the one before current.
    EXPECT_EQ(co_await act(A("action", "focus", "tab_id", "1")), "Focused on tab 1: one");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.title")), "two");
    EXPECT_EQ(co_await act(A("action", "close", "tab_id", "2")), "Closed tab 2");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.title")), "one");
    // The id of a closed tab is not given out again, so an old id held by the model cannot reach a
    // different page.
    EXPECT_EQ(co_await act(A("action", "open", "url", two)), "Opened tab 3: two\nURL: " + two);
    // An unknown id is refused with the ids still open, and the script does not fall back to the
    // current tab.
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.title", "tab_id", "9")),
              "Error evaluating script: Tab 9 not found. Available tabs: ['1', '3']");
    EXPECT_EQ(co_await act(A("action", "focus")), "Error: tab_id is required for action='focus'");
    EXPECT_EQ(co_await act(A("action", "close", "tab_id", "2")), "Error: Tab 2 not found");
    EXPECT_EQ(co_await act(A("action", "navigate", "url", one, "tab_id", "3")), "Navigated to: one\nURL: " + one);

    // The context is the one the model is told about.
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "[navigator.language, Intl.DateTimeFormat().resolvedOptions().timeZone, "
                                          "innerWidth, innerHeight]")),
              "[\n  \"zh-CN\",\n  \"Asia/Shanghai\",\n  1280,\n  720\n]");

    // Taken before the stop, because the process it names is checked afterwards.
    const int pid = tool_->browser_pid();
    EXPECT_EQ(co_await act(A("action", "stop")), "Browser stopped.");
    EXPECT_TRUE(chromium_left().empty());
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still
    // count as existing, so this also shows that the process was reaped.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(co_await act(A("action", "open", "url", one)), "Opened tab 1: one\nURL: " + one);
  });
}

TEST_F(BrowserTest, FormActionsWaitForTheElementAndAct) {
  with_loop([&]() -> awaitable<void> {
    co_await act(A("action", "open", "url", url("/form")));
    EXPECT_EQ(co_await act(A("action", "fill", "selector", "#name", "value", "李雷")),
              "Filled #name with: \"李雷\"");
    // The text differs in case from the "text=" selector's usual spelling on a page, and the click
    // must still find its button.
    EXPECT_EQ(co_await act(A("action", "click", "selector", "text=submit FORM")), "Clicked: text=submit FORM");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#out').textContent")),
              "hello 李雷");
    // Fill replaces; type adds key by key.
    EXPECT_EQ(co_await act(A("action", "fill", "selector", "#name", "value", "ab")), "Filled #name with: \"ab\"");
    // Typing goes on after the filled "ab", which gives "abcD". The page's key log holds only c, D
    // and Enter, so fill sends no key events that the page records.
    EXPECT_EQ(co_await act(A("action", "type", "selector", "xpath=//input[@id='name']", "text", "cD")),
              "Typed \"cD\" into: xpath=//input[@id='name']");
    EXPECT_EQ(co_await act(A("action", "press", "key", "Enter")), "Pressed key: Enter");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "() => [document.querySelector('#name').value, "
                                          "document.querySelector('#keys').textContent]")),
              "[\n  \"abcD\",\n  \"c,D,Enter,\"\n]");
    // An empty value is a valid fill that clears the field, unlike an empty selector or script,
    // which counts as missing.
    EXPECT_EQ(co_await act(A("action", "fill", "selector", "#name", "value", "")), "Filled #name with: \"\"");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#name').value")), "");
    EXPECT_EQ(co_await act(A("action", "press", "key", "NoSuchKey")), "Error pressing key: Unknown key: \"NoSuchKey\"");
    EXPECT_EQ(co_await act(A("action", "hover", "selector", "#hover")), "Hovered over: #hover");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#hover').textContent")),
              "hovered");

    // Elements that never become actionable end in the time-out text, after the wait.
    struct Refused {
      Json args;
      std::string expected;
    };
    // Expected texts are compared as prefixes, so the row for the malformed selector "div[["
    // accepts whatever detail follows. The rows cover elements that are waited for until the
    // timeout, elements of the wrong kind, and missing arguments.
    const Refused refused[] = {
        {A("action", "click", "selector", "#missing", "timeout", 300),
         "Error clicking element: Timeout 300ms exceeded waiting to click \"#missing\": no element matches the selector"},
        {A("action", "click", "selector", "#off", "timeout", 300),
         "Error clicking element: Timeout 300ms exceeded waiting to click \"#off\": element is not enabled"},
        {A("action", "fill", "selector", "#fixed", "value", "x", "timeout", 300),
         "Error filling element: Timeout 300ms exceeded waiting to fill \"#fixed\": element is not editable"},
        {A("action", "fill", "selector", "#go", "value", "x"),
         "Error filling element: Element is not an <input>, <textarea> or [contenteditable] element"},
        {A("action", "fill", "selector", "#age", "value", "abc"),
         "Error filling element: Cannot type text into input[type=number]"},
        {A("action", "click", "selector", "div[["), "Error clicking element: "},
        {A("action", "wait", "selector", "#missing", "timeout", 200),
         "Error waiting: Timeout 200ms exceeded waiting for selector \"#missing\": no element matches the selector"},
        {A("action", "wait", "timeMs", 0), "Error: Must specify timeMs or selector for action='wait'"},
        {A("action", "click"), "Error: selector is required for action='click'"},
        {A("action", "type", "selector", ""), "Error: selector is required for action='type'"},
        {A("action", "press"), "Error: key is required for action='press'"},
    };
    for (const auto& r : refused) {
      const auto started = Clock::now();
      const std::string got = co_await act(r.args);
      // substr cuts the reply to the expected length. A shorter reply is taken whole and simply
      // compares unequal.
      EXPECT_EQ(got.substr(0, r.expected.size()), r.expected) << r.args.dump();
      // The bound also holds for rows that set no timeout: filling the button #go has to be
      // refused without a long wait.
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << r.args.dump();
    }
    // A positive time waits, while the 0 in the table above is treated as no time given.
    EXPECT_EQ(co_await act(A("action", "wait", "timeMs", 50)), "Waited 50ms");

    // An element that appears later is waited for; one under an overlay is not clicked.
    co_await act(A("action", "navigate", "url", url("/late")));
    EXPECT_EQ(co_await act(A("action", "wait", "selector", "#late")), "Waited for selector: #late");
    EXPECT_EQ(co_await act(A("action", "click", "selector", "text=\"Late button\"")), "Clicked: text=\"Late button\"");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#state').textContent")),
              "clicked");
    co_await act(A("action", "navigate", "url", url("/covered")));
    // The element itself matches, so the click fails only at the check of what lies over it, and
    // the error names the covering element.
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#under", "timeout", 300)),
              "Error clicking element: Timeout 300ms exceeded waiting to click \"#under\": div#overlay intercepts pointer events");
  });
}

TEST_F(BrowserTest, EvaluateFormatsValuesAsTheModelReadsThem) {
  with_loop([&]() -> awaitable<void> {
    co_await act(A("action", "open", "url", url("/title?t=eval")));
    // Top-level booleans read "True" and "False", but inside an array or object they keep the JSON
    // form, as in the row with [true]. Strings come without quotes, and null and undefined share
    // one text. Functions are called, promises are awaited, and a list of statements gives its
    // last value: "var x = 2; x * 3" is 6.
    const std::pair<const char*, const char*> cases[] = {
        {"[1, 'a']", "[\n  1,\n  \"a\"\n]"},
        {"({名: '值', n: {x: null}})", "{\n  \"名\": \"值\",\n  \"n\": {\n    \"x\": null\n  }\n}"},
        {"1 + 1 === 2", "True"},
        {"1 > 2", "False"},
        {"null", "Script executed (returned null)"},
        {"undefined", "Script executed (returned null)"},
        {"6 * 7", "42"},
        {"1.5", "1.5"},
        {"'text'", "text"},
        {"0/0", "nan"},
        {"Promise.resolve(7)", "7"},
        {"() => 'called'", "called"},
        {"async () => [true]", "[\n  true\n]"},
        {"var x = 2; x * 3", "6"},
        {"throw new Error('boom')", "Error evaluating script: Error: boom"},
        {"", "Error: script is required for action='evaluate'"},
    };
    for (const auto& [script, expected] : cases)
      EXPECT_EQ(co_await act(A("action", "evaluate", "script", script)), expected) << script;
  });
}

TEST_F(BrowserTest, SelectUploadScrollAndCapture) {
  // Declared outside the loop, so the files exist until the browser has been stopped.
  TempHome home;
  const stdfs::path dir = home.path();
  std::ofstream(dir / "a.txt") << "aaa";
  std::ofstream(dir / "b.txt") << "bbbbb";
  with_loop([&]() -> awaitable<void> {
    co_await act(A("action", "open", "url", url("/select")));
    // "Banana" is the option's label and the page reports its value "b"; the next selection gives
    // the value "a" directly. Both ways must work.
    EXPECT_EQ(co_await act(A("action", "select", "selector", "#fruit", "value", "Banana")),
              "Selected 'Banana' in: #fruit");
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#picked').textContent")), "b");
    EXPECT_EQ(co_await act(A("action", "select", "selector", "#fruit", "value", "a")), "Selected 'a' in: #fruit");
    // A missing option is waited for like a missing element, since a page may add it later.
    EXPECT_EQ(co_await act(A("action", "select", "selector", "#fruit", "value", "c", "timeout", 300)),
              "Error selecting option: Timeout 300ms exceeded waiting to select an option in \"#fruit\": did not find some options");
    EXPECT_EQ(co_await act(A("action", "select", "selector", "#fruit")), "Error: value is required for action='select'");

    co_await act(A("action", "navigate", "url", url("/file")));
    const std::string a = (dir / "a.txt").string(), b = (dir / "b.txt").string(), gone = (dir / "gone.txt").string();
    // One missing file refuses the whole upload: a.txt exists, yet the input still holds no files
    // afterwards.
    EXPECT_EQ(co_await act(A("action", "upload", "selector", "#f", "path", a + " ; " + gone)),
              "Error: File not found: " + gone);
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#f').files.length")), "0");
    // Paths are split at semicolons, spaces around them are trimmed and the empty piece after the
    // last one is ignored, leaving two files of 3 and 5 bytes.
    EXPECT_EQ(co_await act(A("action", "upload", "selector", "#f", "path", a + "; " + b + ";")),
              "Uploaded 2 files: " + a + ", " + b);
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#names').textContent")),
              "a.txt:3,b.txt:5");
    EXPECT_EQ(co_await act(A("action", "upload", "selector", "#f", "path", a)), "Uploaded: " + a);
    EXPECT_EQ(co_await act(A("action", "upload", "selector", "#t", "path", a)),
              "Error uploading file: Node is not an input of type file");

    co_await act(A("action", "navigate", "url", url("/long")));
    EXPECT_EQ(co_await act(A("action", "scroll", "scroll_y", 700)), "Scrolled down 700px");
    EXPECT_EQ(co_await act(A("action", "scroll", "scroll_y", -300, "scroll_x", 0)), "Scrolled up 300px");
    // With both distances zero there is no direction to name, so the reply ends after the space.
    EXPECT_EQ(co_await act(A("action", "scroll", "scroll_y", 0, "scroll_x", 0)), "Scrolled ");
    EXPECT_EQ(co_await act(A("action", "scroll", "scroll_y", 10, "scroll_x", -20)), "Scrolled down 10px and left 20px");
    // The scrolls are relative and add up: 700 - 300 + 0 + 10 = 410. The 20px to the left have no
    // effect, because the page is already at its left edge.
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "[scrollX, scrollY]")), "[\n  0,\n  410\n]");

    // PNG sizes from the header: the viewport, then the whole page.
    auto png_size = [](const stdfs::path& p) {
      // 24 bytes are enough: the PNG signature takes 8, the first chunk's length and type another
      // 8, then come width at offset 16 and height at 20.
      std::ifstream in(p, std::ios::binary);
      std::string head(24, '\0');
      in.read(head.data(), 24);
      // PNG numbers are big-endian, so the bytes 0, 0, 5, 0 give 1280. The cast to uint8_t comes
      // first because a signed char of 0x80 or above would spread its sign into the higher bits.
      auto be = [&](int at) {
        return (uint32_t(uint8_t(head[at])) << 24) | (uint32_t(uint8_t(head[at + 1])) << 16) |
               (uint32_t(uint8_t(head[at + 2])) << 8) | uint32_t(uint8_t(head[at + 3]));
      };
      return std::pair<uint32_t, uint32_t>(be(16), be(20));
    };
    // The "shots" directory does not exist yet, so the tool has to create it; the same goes for
    // "out" below.
    const std::string shot = (dir / "shots" / "view.png").string();
    EXPECT_EQ(co_await act(A("action", "screenshot", "path", shot)), "Screenshot saved to: " + shot);
    EXPECT_EQ(png_size(shot), (std::pair<uint32_t, uint32_t>(1280, 720)));
    const std::string full = (dir / "full.png").string();
    co_await act(A("action", "screenshot", "path", full, "full_page", true));
    // The full page is 5000 pixels high against 720 for the viewport, which tells the two modes
    // apart.
    EXPECT_EQ(png_size(full).second, 5000u);
    // Without a path the image comes back inside the reply, cut short and ending in dots. A PDF
    // has no such form and needs its path.
    const std::string inline_shot = co_await act(A("action", "screenshot"));
    EXPECT_EQ(inline_shot.rfind("Screenshot taken (base64, ", 0), 0u) << inline_shot;
    EXPECT_NE(inline_shot.find(" bytes): data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_EQ(inline_shot.substr(inline_shot.size() - 3), "...");

    const std::string pdf = (dir / "out" / "page.pdf").string();
    EXPECT_EQ(co_await act(A("action", "pdf", "path", pdf)), "PDF saved to: " + pdf);
    std::ifstream in(pdf, std::ios::binary);
    std::string magic(5, '\0');
    in.read(magic.data(), 5);
    EXPECT_EQ(magic, "%PDF-");
    EXPECT_EQ(co_await act(A("action", "pdf")), "Error: path is required for action='pdf'");
  });
}

TEST_F(BrowserTest, SnapshotListsFiftyVisibleElementsAndCountsTheRest) {
  with_loop([&]() -> awaitable<void> {
    const std::string page = url("/buttons?n=70");
    co_await act(A("action", "open", "url", page));
    const std::string snap = co_await act(A("action", "snapshot"));
    std::vector<std::string> lines;
    // Splits the reply into lines. The condition is <= so that text after the last newline, even
    // if empty, still counts as a line.
    for (size_t at = 0; at <= snap.size();) {
      size_t nl = snap.find('\n', at);
      if (nl == std::string::npos) nl = snap.size();
      lines.push_back(snap.substr(at, nl - at));
      at = nl + 1;
    }
    // Five heading lines, fifty elements, then an empty line and the count of the rest.
    EXPECT_EQ(lines.size(), 5u + 50u + 2u) << snap;
    // An ASSERT macro would use a plain return, which a coroutine does not allow. The explicit
    // co_return keeps the indexing below within the vector.
    if (lines.size() != 57u) co_return;
    EXPECT_EQ(lines[0], "# Page Snapshot");
    EXPECT_EQ(lines[1], "**Title**: Buttons");
    EXPECT_EQ(lines[2], "**URL**: " + page);
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "## Interactive Elements");
    // The hidden button is the first of its tag: the visible ones count from 2.
    EXPECT_EQ(lines[5], "- `button` aria=\"label0\" → `button:nth-of-type(2)`");
    EXPECT_EQ(lines[6], "- `button` text=\"Button 1\" → `button:nth-of-type(3)`");
    EXPECT_EQ(lines[54], "- `button` text=\"Button 49\" → `button:nth-of-type(51)`");
    EXPECT_EQ(lines[55], "");
    // 70 buttons less the 50 listed; the larger page below gives 30000 - 50 = 29950 in the same
    // way.
    EXPECT_EQ(lines[56], "... and 20 more elements");

    // A very large page is answered too (the loop's bound fails a stall).
    co_await act(A("action", "navigate", "url", url("/elements?n=30000")));
    const std::string big = co_await act(A("action", "snapshot"));
    EXPECT_NE(big.find("... and 29950 more elements"), std::string::npos) << big.substr(0, 300);
  });
}

TEST_F(BrowserTest, HostilePagesAreAnsweredInBoundedTime) {
  with_loop([&]() -> awaitable<void> {
    // Dialogs are dismissed: the page goes on and confirm() answered no.
    EXPECT_EQ(co_await act(A("action", "open", "url", url("/dialogs"))),
              "Opened tab 1: Dialogs\nURL: " + url("/dialogs"));
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.querySelector('#answer').textContent")),
              "confirm=false");
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#ask")), "Clicked: #ask");

    // A load that never ends uses up its tab id.
    const auto started = Clock::now();
    EXPECT_EQ(co_await act(A("action", "open", "url", url("/never"), "timeout", 1000)),
              "Error opening URL: Timeout 1000ms exceeded navigating to \"" + url("/never") +
                  "\", waiting until \"load\"");
    // The limit leaves room above the 1000ms timeout but fails if the tool goes on waiting for the
    // load.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
    // Tab 1 is the dialogs page and the failed open used up 2, so this one is 3.
    EXPECT_EQ((co_await act(A("action", "open", "url", url("/popups")))).substr(0, 20), "Opened tab 3: Popups");
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#many")), "Clicked: #many");
    // Windows opened by the page do not become the current tab; the script still runs in the page
    // that was clicked.
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "document.title")), "Popups");

    co_await act(A("action", "navigate", "url", url("/download")));
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#get")), "Clicked: #get");
    // A trivial script shows that the page still answers after the click that starts a download.
    EXPECT_EQ(co_await act(A("action", "evaluate", "script", "1")), "1");
    // Going straight to a file yields no page to show, so it must end as an error. Only the
    // beginning is compared, and the status after it shows that the browser is still running.
    const std::string direct = co_await act(A("action", "navigate", "url", url("/file.bin"), "timeout", 3000));
    EXPECT_EQ(direct.rfind("Error navigating: ", 0), 0u) << direct;
    EXPECT_EQ((co_await act(A("action", "status"))).substr(0, 43), "Browser is running with the following tabs:");
  });
}

TEST_F(BrowserTest, ACrashedBrowserIsReportedAndReplacedOnStart) {
  with_loop([&]() -> awaitable<void> {
    co_await act(A("action", "open", "url", url("/form")));
    const int pid = tool_->browser_pid();
    EXPECT_GT(pid, 0);
    // kill takes 0 and negative numbers as process groups, so going on without a real pid could
    // hit the test program itself.
    if (pid <= 0) co_return;
    ::kill(pid, SIGKILL);
    // The loop keeps running during this pause, which gives the tool time to notice that the
    // process has died.
    co_await sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(co_await act(A("action", "click", "selector", "#go")),
              "Error clicking element: Target page, context or browser has been closed");
    // Only the main process was killed, so this checks that its helper processes are gone as well.
    EXPECT_TRUE(chromium_left().empty());
    // The dead browser must not count as "already running". The new one has another pid and
    // numbers its tabs from 1.
    EXPECT_EQ(co_await act(A("action", "start")), "Browser started. Use action='open' to open a web page.");
    EXPECT_NE(tool_->browser_pid(), pid);
    EXPECT_EQ(co_await act(A("action", "open", "url", url("/title?t=again"))),
              "Opened tab 1: again\nURL: " + url("/title?t=again"));
  });
}

TEST_F(BrowserTest, DroppingTheToolKillsTheBrowser) {
  // run_loop is used directly because with_loop calls shutdown on the tool at its end, and here
  // the tool no longer exists by then.
  run_loop(
      [&]() -> awaitable<void> {
        EXPECT_EQ(co_await act(A("action", "start")), "Browser started. Use action='open' to open a web page.");
        // Shows that the search does find a running browser, without which the empty result at the
        // end would prove nothing.
        EXPECT_FALSE(our_chromium_processes().empty());
        // Destroys the tool while its browser runs and without a stop, so the destructor alone has
        // to end the process.
        tool_.reset();
        co_return;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(chromium_left().empty());
}

TEST_F(BrowserTest, StartsUnderATemporaryDirectoryTooLongForItsSockets) {
  TempHome home;
  // The two names alone take 120 characters, more than the 108 bytes Linux allows for a Unix
  // socket path.
  const stdfs::path deep = home.path() / std::string(60, 'd') / std::string(60, 'e');
  stdfs::create_directories(deep);
  // Set before the start so that the browser would inherit it, and kept until with_loop has shut
  // the browser down.
  ScopedEnv tmpdir("TMPDIR", deep.string());
  with_loop([&]() -> awaitable<void> {
    EXPECT_EQ(co_await act(A("action", "start")), "Browser started. Use action='open' to open a web page.");
  });
}

// A plain TEST without the fixture: it needs no installed Chromium, so it runs even where the
// others are skipped.
TEST(BrowserToolStart, AMissingBrowserIsTheStartError) {
  agent::tools::BrowserToolOptions options;
  options.executable = "/nonexistent/chrome";
  agent::tools::BrowserTool tool(options);
  std::string got;
  const agent::tools::TurnContext no_turn;
  run_loop([&]() -> awaitable<void> {
    got = co_await tool.execute(A("action", "start"), no_turn);
    // "open" tries to start the browser itself. When that fails the reply says only that no
    // browser is running, and the address is never visited.
    EXPECT_EQ(co_await tool.execute(A("action", "open", "url", "http://127.0.0.1:9/"), no_turn),
              "Error: Browser is not running.");
  });
  EXPECT_EQ(got, "Error starting browser: Chromium not found at /nonexistent/chrome");
}

}  // namespace
}  // namespace tavrel::testing
