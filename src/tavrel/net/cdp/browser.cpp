#include "tavrel/net/cdp/browser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "tavrel/core/base64.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/cdp/connection.hpp"
#include "tavrel/net/cdp/keyboard.hpp"
#include "tavrel/net/cdp/page_script.hpp"

namespace tavrel::net::cdp {
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Lower bound of what is kept once trimming starts: the buffer may grow to twice this size before
// it is cut back, so that not every read has to move bytes.
constexpr std::size_t kStderrTail = 4096;
// Calls that only read a little state from a page which may be busy.
constexpr Millis kQuickCall{2000};

// Strips the ends and keeps the last 600 bytes behind "...", because the cause of a failed start
// tends to be in the final messages. Line breaks inside the text stay.
std::string one_line_tail(const std::string& text) {
  std::string t = text::strip(text);
  if (t.size() > 600) t = "..." + t.substr(t.size() - 600);
  return t;
}

// Resets the descriptor to -1, so a second call does nothing. The error paths in launch can
// therefore pass descriptors that were never opened.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Clamps at zero, so a deadline already passed yields a timeout of 0 ms and not a negative one.
Millis left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  return left > Millis(0) ? left : Millis(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Browser state, shared with its pages. Its own tasks (the reaper and the two pipe drains) belong
// to its task groups, which close() joins.

struct Browser::Impl {
  explicit Impl(const Executor& ex) : reaper(ex, "browser reaper"), drains(ex, "browser output") {}

  LaunchOptions options;
  ChildProcess child;
  std::unique_ptr<Connection> conn;
  stdfs::path profile;
  std::string context_id;
  std::string user_agent;
  std::string stderr_tail;
  bool exited = false;
  bool closing = false;
  bool closed = false;
  TaskGroup reaper;  // one task: waits for the process, then closes the connection
  TaskGroup drains;  // standard output and standard error

  // Covers launches that fail before a Browser object exists: when the pipes cannot be created,
  // for example, this is what removes the new profile directory.
  ~Impl() {
    child.kill();
    remove_profile();
  }

  // Clearing the path makes repeated calls harmless, as close and the destructors each call this.
  // Removal errors are dropped because some callers are destructors.
  void remove_profile() {
    if (profile.empty()) return;
    std::error_code ec;
    stdfs::remove_all(profile, ec);
    profile.clear();
  }

  // The process can be gone while the connection still looks open, and the other way round, so
  // both are tested.
  bool connected() const { return conn && !conn->closed() && !exited; }

  // An empty session addresses the browser itself; a page passes its own session id. The
  // connection test turns a call made after the Browser was destroyed into an ordinary error.
  awaitable<Json> call(std::string method, Json params, std::string session, Millis timeout) {
    if (!conn) throw CdpError("Target page, context or browser has been closed");
    co_return co_await conn->call(std::move(method), std::move(params), std::move(session), timeout);
  }
};

namespace {

awaitable<void> reap_browser(Browser::Impl* b) {
  try {
    const int code = co_await b->child.wait();
    b->exited = true;
    if (!b->closing) log::warning("[Browser] Chromium exited unexpectedly (status {})", code);
  } catch (const std::exception&) {
    b->exited = true;
  }
  // Whatever the browser left running in its group (renderers, the zygote) goes with it.
  b->child.kill_leftovers();
  if (b->conn && !b->conn->closed())
    co_await b->conn->close("Target page, context or browser has been closed", Clock::now() + 1s);
}

// Keeps the last few KiB of standard error (the reason a launch failed) and reads standard output
// to nothing, so that a chatty browser never blocks on a full pipe.
awaitable<void> drain_output(Browser::Impl* b, ChildProcess::Stream stream) {
  std::string piece;
  for (;;) {
    piece.clear();
    bool more = false;
    try {
      more = co_await b->child.read_some(stream, piece);
    } catch (const std::exception&) {
      break;
    }
    if (stream == ChildProcess::Stream::out) {
      if (!more) break;
      continue;
    }
    b->stderr_tail += piece;
    if (b->stderr_tail.size() > 2 * kStderrTail) b->stderr_tail.erase(0, b->stderr_tail.size() - kStderrTail);
    if (!more) break;
  }
}

}  // namespace

// Returns the first path in the list that is an executable regular file, symbolic links followed.
// A missing or unreadable path is passed over through the error code, without an exception.
std::optional<stdfs::path> find_system_chromium() {
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/lib/chromium-browser/chromium-browser",
                        "/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    std::error_code ec;
    if (stdfs::is_regular_file(p, ec) && ::access(p, X_OK) == 0) return stdfs::path(p);
  }
  return std::nullopt;
}

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() {
  if (!impl_ || impl_->closed) return;
  // close() was not awaited (a bug of the owner): the browser goes at once, and its tasks, which
  // would resume into freed memory, are reported (a debug build aborts) and left their state.
  impl_->closing = true;
  impl_->child.kill();
  impl_->remove_profile();
  impl_->reaper.cancel_all();
  impl_->drains.cancel_all();
  if ((impl_->reaper.idle() && impl_->drains.idle()) || TaskGroup::abort_on_leftovers()) return;
  log::error("[Browser] destroyed before close() ended its tasks");
  (void)new std::shared_ptr<Impl>(impl_);
}

bool Browser::connected() const { return impl_->connected(); }
int Browser::pid() const { return impl_->child.pid(); }
const stdfs::path& Browser::profile_dir() const { return impl_->profile; }

awaitable<std::unique_ptr<Browser>> Browser::launch(LaunchOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  auto b = std::make_shared<Impl>(ex);
  b->options = options;

  std::error_code ec;
  if (options.executable.empty() || !stdfs::exists(options.executable, ec))
    throw std::runtime_error("Chromium not found at " + options.executable.string());

  // Chromium puts a Unix socket in its temporary directory, and a socket's path is limited to 107
  // bytes: a long TMPDIR (a test's, a sandbox's) would stop it at start.
  stdfs::path tmp = stdfs::temp_directory_path(ec);
  if (ec || tmp.string().size() > 60) tmp = "/tmp";
  std::string templ = (tmp / "tavrel-chromium-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "cannot create a profile directory");
  b->profile = templ;

  // commands[1] is ours to write, replies[0] ours to read; the browser gets the other ends on 3 and 4.
  int commands[2] = {-1, -1};
  int replies[2] = {-1, -1};
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(commands[0]);
    close_fd(commands[1]);
    throw std::system_error(err, std::generic_category(), "cannot create the DevTools pipes");
  }

  std::vector<std::string> argv{options.executable.string()};
  if (options.headless) argv.push_back("--headless=new");
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  for (const char* flag : {"--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--disable-dev-shm-usage", "--disable-default-apps", "--disable-breakpad",
                           "--disable-features=Translate,MediaRouter,OptimizationHints", "--mute-audio",
                           "--password-store=basic", "--use-mock-keychain"})
    argv.emplace_back(flag);
  argv.push_back("--user-data-dir=" + b->profile.string());
  for (const auto& a : options.extra_args) argv.push_back(a);
  argv.emplace_back("about:blank");

  ProcessOptions popts;
  popts.capture = true;
  popts.new_process_group = true;
  popts.die_with_parent = true;
  popts.env["TMPDIR"] = tmp.string();
  popts.extra_fds = {{commands[0], 3}, {replies[1], 4}};
  popts.out_limit = CaptureLimit{0, 0};
  popts.err_limit = CaptureLimit{0, kStderrTail};
  std::optional<std::string> start_error;
  try {
    b->child = ChildProcess::start(ex, argv, popts);
  } catch (const std::exception& e) {
    start_error = e.what();
  }
  close_fd(commands[0]);
  close_fd(replies[1]);
  if (start_error) {
    close_fd(commands[1]);
    close_fd(replies[0]);
    b->remove_profile();
    throw std::runtime_error("Failed to launch Chromium: " + *start_error);
  }
  b->conn = std::make_unique<Connection>(ex, commands[1], replies[0]);
  b->drains.spawn(drain_output(b.get(), ChildProcess::Stream::err), "browser stderr");
  b->drains.spawn(drain_output(b.get(), ChildProcess::Stream::out), "browser stdout");
  b->reaper.spawn(reap_browser(b.get()), "browser reaper");
  std::unique_ptr<Browser> browser(new Browser(b));

  std::optional<std::string> failure;
  bool cancelled = false;
  try {
    Json version = co_await b->call("Browser.getVersion", Json::object(), "", options.launch_timeout);
    b->user_agent = version.value("userAgent", std::string());
    Json discover = Json::object();
    discover["discover"] = true;
    co_await b->call("Target.setDiscoverTargets", discover, "", options.command_timeout);
    Json ctx = co_await b->call("Target.createBrowserContext", Json::object(), "", options.command_timeout);
    b->context_id = ctx.value("browserContextId", std::string());
    Json downloads = Json::object();
    downloads["behavior"] = "deny";
    downloads["browserContextId"] = b->context_id;
    co_await b->call("Browser.setDownloadBehavior", downloads, "", options.command_timeout);
  } catch (const CdpError& e) {
    failure = e.what();
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    co_await browser->close(Clock::now() + 3s);
    throw Cancelled();
  }
  if (failure) {
    co_await browser->close(Clock::now() + 3s);
    std::string why = "Failed to launch Chromium: " + *failure;
    if (!text::strip(b->stderr_tail).empty()) why += "\n" + one_line_tail(b->stderr_tail);
    throw std::runtime_error(why);
  }
  co_return browser;
}

namespace {

// The polite part of closing: asks the browser to quit and waits for it, killing it a second
// before the deadline.
awaitable<void> quit_browser(std::shared_ptr<Browser::Impl> b, Clock::time_point deadline) {
  if (b->connected()) {
    try {
      co_await b->call("Browser.close", Json::object(), "", std::min(left_until(deadline), Millis(2000)));
    } catch (const CdpError&) {
    }
  }
  // Give it until a second before the deadline to quit by itself, then kill the group.
  const auto quit_by = std::max(Clock::now(), deadline - 1s);
  if (!co_await b->reaper.join(quit_by)) b->child.kill();
  co_await b->reaper.join(deadline);
  b->child.kill_leftovers();
  if (b->conn) co_await b->conn->close("Target page, context or browser has been closed", deadline);
  // The drains reach the end of the pipes of a dead browser; what they read last is the reason a
  // launch failed.
  const auto drained_by = std::min(deadline, Clock::now() + 500ms);
  co_await b->drains.join(drained_by);
}

}  // namespace

awaitable<void> Browser::close(Clock::time_point deadline) {
  auto b = impl_;
  if (b->closed) co_return;
  b->closing = true;
  auto state = co_await asio::this_coro::cancellation_state;
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!cancelled) {
    try {
      co_await quit_browser(b, deadline);
    } catch (const Cancelled&) {
      cancelled = true;
    }
  }
  // A caller that is being stopped gets no polite quit, but the browser and every task of it
  // still end before close() returns (joining a task group does not depend on the caller).
  b->child.kill();
  b->child.kill_leftovers();
  if (b->conn) co_await b->conn->close("Target page, context or browser has been closed", deadline);
  co_await b->reaper.cancel_and_join(deadline);
  co_await b->drains.cancel_and_join(deadline);
  b->remove_profile();
  b->closed = true;
  if (cancelled) throw Cancelled();
}

// ---------------------------------------------------------------------------------------------
// Pages

struct Page::Impl {
  // Keeps the shared browser state alive for as long as the page exists.
  std::shared_ptr<Browser::Impl> browser;
  // Also the id of the page's main frame, which is how on_event tells its load from that of an
  // iframe.
  std::string target_id;
  std::string session_id;
  // Zero means not subscribed, which is the case when creating the page failed before the
  // subscription.
  int listener = 0;
  bool closed = false;
  std::string closed_reason;
  std::deque<std::string> loaded;  // loader ids that reached "load", newest last
  // Signalled on a load and on closing or crashing, so wait_loaded wakes for either and checks
  // both.
  Notifier changed;

  // The subscribed callback holds a raw pointer to this object, so it has to be removed before the
  // object goes away.
  ~Impl() {
    if (browser->conn && listener) browser->conn->unsubscribe(listener);
  }

  // Called for the connection's events, those of other pages included, and filters by session or
  // target id. It cannot await, so it records state, wakes waiters and sends without waiting for a
  // reply.
  void on_event(const Json& ev) {
    const std::string& method = ev["method"].get_ref<const std::string&>();
    const Json& params = ev.contains("params") ? ev["params"] : Json::object();
    auto sid = ev.find("sessionId");
    if (sid == ev.end()) {
      // Browser-level news about our target.
      if (method == "Target.targetDestroyed" || method == "Target.targetCrashed" ||
          method == "Target.detachedFromTarget") {
        // Either id may match because the events differ: a destroyed target is named by targetId,
        // a detached one also by sessionId.
        const bool ours = params.value("targetId", std::string()) == target_id ||
                          params.value("sessionId", std::string()) == session_id;
        if (ours) {
          closed = true;
          closed_reason = method == "Target.targetCrashed" ? "Page crashed" : "Target page, context or browser has been closed";
          changed.notify_all();
        }
      }
      return;
    }
    if (*sid != session_id) return;
    if (method == "Page.lifecycleEvent") {
      // Iframes send the same event with their own frame ids; without the comparison an embedded
      // frame could pass for the loaded page.
      if (params.value("name", std::string()) == "load" && params.value("frameId", std::string()) == target_id) {
        loaded.push_back(params.value("loaderId", std::string()));
        // Bounds the list on a long-lived page: the 17th load drops the oldest id.
        if (loaded.size() > 16) loaded.pop_front();
        changed.notify_all();
      }
    } else if (method == "Page.javascriptDialogOpening") {
      // Nobody is there to answer: dismiss, except "leave page?" which must not hold a navigation.
      Json answer = Json::object();
      answer["accept"] = params.value("type", std::string()) == "beforeunload";
      // The page's scripts stand still until the dialog is answered, so leaving it open would
      // stall later commands to this page.
      browser->conn->send("Page.handleJavaScriptDialog", answer, session_id);
    } else if (method == "Inspector.targetCrashed") {
      closed = true;
      closed_reason = "Page crashed";
      changed.notify_all();
    }
  }

  // The page's own reason comes first, so a crashed tab reports the crash even if the browser has
  // gone too.
  void check_open() const {
    if (closed) throw std::runtime_error(closed_reason);
    if (!browser->connected()) throw std::runtime_error("Target page, context or browser has been closed");
  }

  awaitable<Json> call(std::string method, Json params, Millis timeout) {
    check_open();
    co_return co_await browser->call(std::move(method), std::move(params), session_id, timeout);
  }

  // Runs the page script; answers its value (returnByValue).
  awaitable<Json> script(const std::string& op, const std::string& selector, const Json& arg, Millis timeout) {
    Json params = Json::object();
    // Builds a call such as (script)("fill", "#name", {"value":"x"}). Quoting makes the selector a
    // string literal, so quotation marks in it, as in a[href="x"], do not end the argument early.
    params["expression"] = fmt::format("({})({}, {}, {})", kPageScript, json::quote(op, false),
                                       json::quote(selector, false), json::dumps(arg));
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    Json r = co_await call("Runtime.evaluate", params, timeout);
    // An exception thrown in the page arrives inside a successful reply, so it has to be looked
    // for here.
    if (r.contains("exceptionDetails")) throw std::runtime_error(exception_text(r["exceptionDetails"]));
    co_return r["result"].value("value", Json());
  }

  // Error objects carry a description with the stack, other thrown values may carry just the
  // value. "Error: boom" followed by its "at" lines becomes "Error: boom"; a thrown string keeps
  // its JSON quotes.
  static std::string exception_text(const Json& details) {
    std::string text;
    if (details.contains("exception") && details["exception"].contains("description"))
      text = details["exception"]["description"].get<std::string>();
    else if (details.contains("exception") && details["exception"].contains("value"))
      text = json::dumps(details["exception"]["value"]);
    else
      text = details.value("text", std::string("Uncaught exception"));
    // The stack after the message names only our own wrapper.
    if (auto at = text.find("\n    at "); at != std::string::npos) text.resize(at);
    return text;
  }

  // Polls the page script until `op` answers state "ok" (anything but "ok" except an error is
  // worth another try), with Playwright's back-off. Answers the final value.
  awaitable<Json> until_ready(std::string op, std::string selector, Json arg, Millis timeout, std::string what) {
    const auto deadline = Clock::now() + timeout;
    static constexpr int kBackoff[] = {0, 20, 50, 100, 100, 250};
    std::string last = "missing";
    std::string detail;
    for (int attempt = 0;; ++attempt) {
      const int pause = kBackoff[std::min<size_t>(attempt, std::size(kBackoff) - 1)];
      if (pause > 0) {
        // The last pause is cut to the deadline rather than skipped, so the wait lasts its whole limit.
        const auto before = std::chrono::ceil<Millis>(deadline - Clock::now());
        if (before <= Millis(0)) break;
        co_await sleep_for(std::min(Millis(pause), before));
      }
      check_open();
      const Millis left = left_until(deadline);
      if (left <= Millis(0)) break;
      Json v;
      bool retry = false;
      try {
        v = co_await script(op, selector, arg, left);
      } catch (const CdpError& e) {
        // A navigation replaced the document under the query; anything else is final.
        const std::string m = e.what();
        if (m.find("context") == std::string::npos && m.find("navigated") == std::string::npos) {
          if (m.find("Timeout") != std::string::npos) break;
          throw;
        }
        retry = true;
      }
      if (retry) continue;
      if (v.is_object() && v.contains("error")) throw std::runtime_error(v["error"].get<std::string>());
      last = v.is_object() ? v.value("state", std::string("missing")) : "missing";
      detail = v.is_object() ? v.value("detail", std::string()) : "";
      if (last == "ok" || last == "done" || last == "insert") co_return v;
    }
    std::string why;
    if (last == "missing") why = "no element matches the selector";
    else if (last == "hidden") why = "element is not visible";
    else if (last == "disabled") why = "element is not enabled";
    else if (last == "readonly") why = "element is not editable";
    else if (last == "unstable") why = "element is not stable";
    else if (last == "covered") why = detail + " intercepts pointer events";
    else if (last == "nooption") why = "did not find some options";
    else why = last;
    throw std::runtime_error(fmt::format("Timeout {}ms exceeded {} \"{}\": {}", timeout.count(), what, selector, why));
  }

  // Waits for a visible element and asks for a point on it, returned as x and y. Clicking also
  // requires it to be enabled, hovering does not.
  awaitable<Json> pointer_target(const std::string& selector, Millis timeout, bool enabled, std::string what) {
    Json arg = Json::object();
    arg["visible"] = true;
    arg["enabled"] = enabled;
    arg["point"] = true;
    co_return co_await until_ready("probe", selector, arg, timeout, std::move(what));
  }

  // `buttons` is the mask of buttons held after the event: 1 while the left one is down, 0 once it
  // is released. A plain move names no button and no click count.
  awaitable<void> mouse(const char* type, double x, double y, int buttons, int clicks) {
    Json p = Json::object();
    p["type"] = type;
    p["x"] = x;
    p["y"] = y;
    if (std::string_view(type) != "mouseMoved") {
      p["button"] = "left";
      p["clickCount"] = clicks;
    }
    p["buttons"] = buttons;
    co_await call("Input.dispatchMouseEvent", p, browser->options.command_timeout);
  }

  awaitable<void> key(const std::string& type, const KeyDef& k, int modifiers, bool with_text) {
    Json p = Json::object();
    p["type"] = type;
    p["modifiers"] = modifiers;
    p["key"] = k.key;
    p["code"] = k.code;
    p["windowsVirtualKeyCode"] = k.key_code;
    if (k.location) p["location"] = k.location;
    // The text is what makes the browser type a character; without it the page just sees the key
    // events.
    if (with_text && !k.text.empty()) {
      p["text"] = k.text;
      p["unmodifiedText"] = k.text;
    }
    co_await call("Input.dispatchKeyEvent", p, browser->options.command_timeout);
  }

  awaitable<void> press_one(const KeyDef& k, int modifiers) {
    // Chords with Control, Alt or Meta type nothing; the page sees the keys alone.
    const bool text = (modifiers & ~8) == 0 && !k.text.empty();
    // Shift is bit 8, the one modifier that still allows typing: "a" with 8 is sent as keyDown
    // with text, "a" with Control (2) as rawKeyDown without. The release carries no text, or the
    // character could be typed twice.
    co_await key(text ? "keyDown" : "rawKeyDown", k, modifiers, text);
    co_await key("keyUp", k, modifiers, false);
  }

  // Puts text at the focus without key events, which also suits characters that no key produces.
  awaitable<void> insert_text(std::string s) {
    Json p = Json::object();
    p["text"] = std::move(s);
    co_await call("Input.insertText", p, browser->options.command_timeout);
  }

  // Searches the recorded loads before waiting, so a load event that came before the reply to
  // Page.navigate still counts. Closing the page wakes the wait too, and check_open then throws.
  awaitable<void> wait_loaded(const std::string& loader, Clock::time_point deadline, Millis timeout, const std::string& url) {
    for (;;) {
      check_open();
      for (const auto& l : loaded)
        if (l == loader) co_return;
      if (!co_await changed.wait_until(deadline)) break;
    }
    throw std::runtime_error(fmt::format("Timeout {}ms exceeded navigating to \"{}\", waiting until \"load\"", timeout.count(), url));
  }
};

Page::Page(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Page::~Page() = default;

const std::string& Page::target_id() const { return impl_->target_id; }
bool Page::closed() const { return impl_->closed || !impl_->browser->connected(); }

awaitable<std::unique_ptr<Page>> Browser::new_page() {
  auto b = impl_;
  if (!b->connected()) throw std::runtime_error("Target page, context or browser has been closed");
  const Millis t = b->options.command_timeout;
  Json create = Json::object();
  create["url"] = "about:blank";
  create["browserContextId"] = b->context_id;
  Json created = co_await b->call("Target.createTarget", create, "", t);
  auto p = std::make_shared<Page::Impl>();
  p->browser = b;
  p->target_id = created.value("targetId", std::string());
  Json attach = Json::object();
  attach["targetId"] = p->target_id;
  // Flat mode sends the page's messages over the same connection, marked with a sessionId, which
  // on_event relies on.
  attach["flatten"] = true;
  Json attached = co_await b->call("Target.attachToTarget", attach, "", t);
  p->session_id = attached.value("sessionId", std::string());
  Page::Impl* raw = p.get();
  // Subscribed once both ids are known, since on_event compares against them. The raw pointer is
  // deliberate: a shared one would form a cycle through the connection, and the page's destructor,
  // which unsubscribes, would not run.
  p->listener = b->conn->subscribe([raw](const Json& ev) { raw->on_event(ev); });

  // Commands of one session are handled in order: only the last needs waiting for.
  const std::string& sid = p->session_id;
  b->conn->send("Page.enable", Json::object(), sid);
  Json lifecycle = Json::object();
  lifecycle["enabled"] = true;
  // Without this the browser sends no lifecycle events and navigate would wait for "load" until
  // its timeout.
  b->conn->send("Page.setLifecycleEventsEnabled", lifecycle, sid);
  Json metrics = Json::object();
  metrics["width"] = b->options.viewport_width;
  metrics["height"] = b->options.viewport_height;
  metrics["deviceScaleFactor"] = 1;
  metrics["mobile"] = false;
  b->conn->send("Emulation.setDeviceMetricsOverride", metrics, sid);
  Json locale = Json::object();
  locale["locale"] = b->options.locale;
  b->conn->send("Emulation.setLocaleOverride", locale, sid);
  Json tz = Json::object();
  tz["timezoneId"] = b->options.timezone;
  b->conn->send("Emulation.setTimezoneOverride", tz, sid);
  Json ua = Json::object();
  // The browser's own user agent is sent back unchanged because the command requires one; the
  // change lies in the accepted language.
  ua["userAgent"] = b->user_agent;
  ua["acceptLanguage"] = b->options.locale;
  co_await b->call("Emulation.setUserAgentOverride", ua, sid, t);
  co_return std::make_unique<Page>(p);
}

// The command and the wait for "load" share one deadline: if the reply takes 3 s of a 10 s
// timeout, 7 s remain for loading.
awaitable<void> Page::navigate(std::string url, Millis timeout) {
  auto p = impl_;
  const auto deadline = Clock::now() + timeout;
  Json params = Json::object();
  params["url"] = url;
  Json r;
  std::optional<std::string> timed_out;
  try {
    r = co_await p->call("Page.navigate", params, timeout);
  } catch (const CdpError& e) {
    // A timeout is reworded to name the address, so both phases of a navigation fail with the same
    // message. Other protocol errors pass through unchanged.
    if (std::string_view(e.what()).find("Timeout") == std::string_view::npos) throw;
    timed_out = e.what();
  }
  if (timed_out)
    throw std::runtime_error(fmt::format("Timeout {}ms exceeded navigating to \"{}\", waiting until \"load\"", timeout.count(), url));
  // Network failures come in a successful reply, as in "net::ERR_NAME_NOT_RESOLVED at" followed by
  // the address.
  if (r.contains("errorText") && !r["errorText"].get<std::string>().empty())
    throw std::runtime_error(fmt::format("{} at {}", r["errorText"].get<std::string>(), url));
  if (!r.contains("loaderId")) co_return;  // same document: already there
  // Waiting for this loader id keeps a late load event of the previous document from ending the
  // wait.
  co_await p->wait_loaded(r["loaderId"].get<std::string>(), deadline, timeout, url);
}

awaitable<std::string> Page::title() {
  EvalValue v = co_await evaluate("document.title", kQuickCall);
  co_return v.value.is_string() ? v.value.get<std::string>() : std::string();
}

awaitable<std::string> Page::url() {
  auto p = impl_;
  // Needed here because the request goes to the browser and not through the page's own call(),
  // which would check. Asking the browser also works while the page's script is busy.
  p->check_open();
  Json params = Json::object();
  params["targetId"] = p->target_id;
  Json r = co_await p->browser->call("Target.getTargetInfo", params, "", kQuickCall);
  co_return r["targetInfo"].value("url", std::string());
}

awaitable<void> Page::bring_to_front() {
  co_await impl_->call("Page.bringToFront", Json::object(), impl_->browser->options.command_timeout);
}

awaitable<void> Page::close() {
  auto p = impl_;
  // Closing a page that is already closed, or whose browser is gone, does nothing.
  if (p->closed || !p->browser->connected()) co_return;
  Json params = Json::object();
  params["targetId"] = p->target_id;
  co_await p->browser->call("Target.closeTarget", params, "", p->browser->options.command_timeout);
  p->closed = true;
  p->closed_reason = "Target page, context or browser has been closed";
}

// Runs a script, calls the result if it is a function, and converts the outcome to an EvalValue.
// Two further calls may follow the first, each with the full timeout, so the total can exceed it.
awaitable<EvalValue> Page::evaluate(std::string script, Millis timeout) {
  auto p = impl_;
  Json params = Json::object();
  params["expression"] = script;
  params["awaitPromise"] = true;
  // A handle is requested in place of a value, so that a function can be called afterwards and the
  // type of the result stays visible.
  params["returnByValue"] = false;
  params["userGesture"] = true;
  Json r = co_await p->call("Runtime.evaluate", params, timeout);
  if (r.contains("exceptionDetails")) throw std::runtime_error(Impl::exception_text(r["exceptionDetails"]));
  Json obj = r["result"];
  // A handle keeps its object alive in the page until it is released. The reply is of no interest,
  // so nothing waits for it.
  const auto release = [&](const Json& o) {
    if (o.contains("objectId")) {
      Json rel = Json::object();
      rel["objectId"] = o["objectId"];
      p->browser->conn->send("Runtime.releaseObject", rel, p->session_id);
    }
  };
  if (obj.value("type", std::string()) == "function" && obj.contains("objectId")) {
    Json call = Json::object();
    // `this` is the function behind the handle, so a script like "() => document.title" yields the
    // title and not a function.
    call["functionDeclaration"] = "function() { return this(); }";
    call["objectId"] = obj["objectId"];
    call["awaitPromise"] = true;
    call["returnByValue"] = false;
    call["userGesture"] = true;
    Json called = co_await p->call("Runtime.callFunctionOn", call, timeout);
    // Released before the exception test, so that a function that throws gives up its handle too.
    release(obj);
    if (called.contains("exceptionDetails")) throw std::runtime_error(Impl::exception_text(called["exceptionDetails"]));
    obj = called["result"];
  }
  EvalValue v;
  const std::string type = obj.value("type", std::string());
  // JSON has no form for NaN, Infinity, -0 or bigints, so the protocol sends them as text such as
  // "NaN" or "12n", which is kept in `special`.
  if (obj.contains("unserializableValue")) {
    v.special = obj["unserializableValue"].get<std::string>();
    v.kind = type == "bigint" ? EvalValue::Kind::bigint : EvalValue::Kind::number;
  } else if (type == "undefined") {
    v.kind = EvalValue::Kind::undefined;
  } else if (obj.value("subtype", std::string()) == "null") {
    v.kind = EvalValue::Kind::null;
  } else if (type == "boolean") {
    v.kind = EvalValue::Kind::boolean;
    v.value = obj["value"];
  } else if (type == "number") {
    v.kind = EvalValue::Kind::number;
    v.value = obj["value"];
  } else if (type == "string") {
    v.kind = EvalValue::Kind::string;
    v.value = obj["value"];
  } else if (obj.contains("objectId")) {
    // Objects come back as JSON, the way the page would serialise them.
    Json ser = Json::object();
    // An object met a second time is left out, which also breaks cycles that would make
    // JSON.stringify throw. Bigints become numbers for the same reason.
    ser["functionDeclaration"] =
        "function() { const seen = new WeakSet(); return JSON.parse(JSON.stringify(this, (k, v) => {"
        " if (typeof v === 'object' && v !== null) { if (seen.has(v)) return undefined; seen.add(v); }"
        " if (typeof v === 'bigint') return Number(v); return v; }) ?? null); }";
    ser["objectId"] = obj["objectId"];
    ser["returnByValue"] = true;
    Json got = co_await p->call("Runtime.callFunctionOn", ser, timeout);
    release(obj);
    if (got.contains("exceptionDetails")) throw std::runtime_error(Impl::exception_text(got["exceptionDetails"]));
    Json value = got["result"].value("value", Json());
    if (value.is_null()) {
      v.kind = type == "function" ? EvalValue::Kind::undefined : EvalValue::Kind::object;
      v.value = Json::object();
    } else {
      v.kind = EvalValue::Kind::object;
      v.value = std::move(value);
    }
  } else {
    v.kind = EvalValue::Kind::object;
    v.value = obj.value("value", Json::object());
  }
  co_return v;
}

// Returns the JSON value in a single request. Unlike evaluate it does not call a resulting
// function, and a result without a value, such as undefined, becomes null.
awaitable<Json> Page::evaluate_json(std::string expression, Millis timeout) {
  auto p = impl_;
  Json params = Json::object();
  params["expression"] = std::move(expression);
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  Json r = co_await p->call("Runtime.evaluate", params, timeout);
  if (r.contains("exceptionDetails")) throw std::runtime_error(Impl::exception_text(r["exceptionDetails"]));
  co_return r["result"].value("value", Json());
}

awaitable<void> Page::click(std::string selector, Millis timeout) {
  auto p = impl_;
  Json at = co_await p->pointer_target(selector, timeout, true, "waiting to click");
  const double x = at["x"].get<double>(), y = at["y"].get<double>();
  // The pointer arrives first, as with a real mouse, so hover handlers run before the press.
  co_await p->mouse("mouseMoved", x, y, 0, 0);
  co_await p->mouse("mousePressed", x, y, 1, 1);
  co_await p->mouse("mouseReleased", x, y, 0, 1);
}

awaitable<void> Page::hover(std::string selector, Millis timeout) {
  auto p = impl_;
  Json at = co_await p->pointer_target(selector, timeout, false, "waiting to hover");
  co_await p->mouse("mouseMoved", at["x"].get<double>(), at["y"].get<double>(), 0, 0);
}

awaitable<void> Page::type(std::string selector, std::string text, Millis timeout) {
  auto p = impl_;
  co_await p->until_ready("focus", selector, Json::object(), timeout, "waiting to type into");
  // Goes by code point and not by byte, so a character of several bytes is entered whole.
  for (char32_t c : text::to_u32(text)) {
    std::string ch;
    text::append_utf8(ch, c);
    if (c == U'\n' || c == U'\r') ch = "Enter";
    // Characters with a key are typed with real key events, so the page's key handlers run;
    // others, such as Chinese ones, are inserted as text. The focus is set once, so a script that
    // moves it redirects the rest.
    if (auto k = find_key(ch); k && k->text.size() <= 1) {
      co_await p->press_one(*k, 0);
    } else {
      co_await p->insert_text(ch);
    }
  }
}

awaitable<void> Page::fill(std::string selector, std::string value, Millis timeout) {
  auto p = impl_;
  Json arg = Json::object();
  arg["visible"] = true;
  arg["enabled"] = true;
  arg["value"] = value;
  Json r = co_await p->until_ready("fill", selector, arg, timeout, "waiting to fill");
  if (r.value("state", std::string()) == "done") co_return;
  // An empty value leaves no text to insert, so a press of Delete does the clearing.
  if (value.empty()) {
    co_await p->press_one(*find_key("Delete"), 0);
  } else {
    co_await p->insert_text(value);
  }
}

awaitable<void> Page::press(std::string key) {
  auto p = impl_;
  // "Control+Shift+A": modifiers held in order, the last part pressed, then released backwards.
  std::vector<std::string> parts;
  std::string rest = key;
  for (;;) {
    const auto plus = rest.find('+');
    // A plus sign at either end of the rest is the key itself: "Control++" gives "Control" and
    // "+", and a lone "+" stays whole.
    if (plus == std::string::npos || plus + 1 == rest.size() || plus == 0) break;
    parts.push_back(rest.substr(0, plus));
    rest.erase(0, plus + 1);
  }
  parts.push_back(rest);
  // The names are resolved before the first event is sent, so an unknown key throws without
  // leaving a modifier held down.
  std::vector<KeyDef> defs;
  for (const auto& part : parts) {
    std::string name = part == "ControlOrMeta" ? "Control" : part;
    auto k = find_key(name);
    if (!k) throw std::runtime_error(fmt::format("Unknown key: \"{}\"", part));
    defs.push_back(*k);
  }
  int modifiers = 0;
  for (size_t i = 0; i + 1 < defs.size(); ++i) {
    // The bit is set before the key goes down and cleared before it comes up. For
    // "Control+Shift+A" the events carry 2, 10, then 10 for A, then 2 for releasing Shift and 0
    // for Control.
    modifiers |= modifier_bit(defs[i].key);
    co_await p->key("rawKeyDown", defs[i], modifiers, false);
  }
  co_await p->press_one(defs.back(), modifiers);
  // Starts at the last modifier and runs backwards: three keys give indices 1 and 0, a single key
  // gives none.
  for (size_t i = defs.size() - 1; i-- > 0;) {
    modifiers &= ~modifier_bit(defs[i].key);
    co_await p->key("keyUp", defs[i], modifiers, false);
  }
}

awaitable<void> Page::wait_for_selector(std::string selector, Millis timeout) {
  Json arg = Json::object();
  arg["visible"] = false;
  co_await impl_->until_ready("probe", selector, arg, timeout, "waiting for selector");
}

awaitable<void> Page::set_input_files(std::string selector, std::vector<std::string> files, Millis timeout) {
  auto p = impl_;
  Json arg = Json::object();
  // Visibility is not asked for, since pages often hide the file input behind a styled button.
  arg["visible"] = false;
  co_await p->until_ready("probe", selector, arg, timeout, "waiting for selector");
  Json params = Json::object();
  // No returnByValue here: the handle of the element is needed for the check and for
  // DOM.setFileInputFiles.
  params["expression"] = fmt::format("({})('element', {}, null)", kPageScript, json::quote(selector, false));
  params["awaitPromise"] = true;
  Json r = co_await p->call("Runtime.evaluate", params, timeout);
  // The element can vanish between the probe and this second lookup, which then yields no handle.
  if (!r["result"].contains("objectId")) throw std::runtime_error("Element is not attached to the DOM");
  Json handle = r["result"];
  Json check = Json::object();
  check["functionDeclaration"] =
      "function() { return this instanceof HTMLInputElement ? (this.type === 'file' ? '' : 'Node is not an input of type file')"
      " : 'Node is not an HTMLInputElement'; }";
  check["objectId"] = handle["objectId"];
  check["returnByValue"] = true;
  Json verdict = co_await p->call("Runtime.callFunctionOn", check, timeout);
  // An empty string means that the element accepts files; otherwise it is the error text.
  const std::string problem = verdict["result"].value("value", std::string());
  if (!problem.empty()) throw std::runtime_error(problem);
  Json set = Json::object();
  set["files"] = files;
  set["objectId"] = handle["objectId"];
  co_await p->call("DOM.setFileInputFiles", set, timeout);
  Json rel = Json::object();
  rel["objectId"] = handle["objectId"];
  p->browser->conn->send("Runtime.releaseObject", rel, p->session_id);
}

awaitable<std::vector<std::string>> Page::select_option(std::string selector, std::string value, Millis timeout) {
  Json arg = Json::object();
  arg["visible"] = true;
  arg["enabled"] = true;
  arg["value"] = value;
  // A missing option counts as not ready, so options the page adds late are still found within the
  // timeout.
  Json r = co_await impl_->until_ready("select", selector, arg, timeout, "waiting to select an option in");
  std::vector<std::string> values;
  for (const auto& v : r.value("values", Json::array())) values.push_back(v.get<std::string>());
  co_return values;
}

awaitable<void> Page::scroll_by(double x, double y) {
  // Runs as page script with a limit of 10 s, five times the quick one.
  co_await evaluate(fmt::format("window.scrollBy({}, {})", json::float_repr(x), json::float_repr(y)), kQuickCall * 5);
}

awaitable<std::string> Page::screenshot(bool full_page) {
  auto p = impl_;
  const Millis t = p->browser->options.command_timeout;
  Json params = Json::object();
  params["format"] = "png";
  if (full_page) {
    Json m = co_await p->call("Page.getLayoutMetrics", Json::object(), t);
    // The css field is in CSS pixels, the unit of the clip; the other one serves browsers that do
    // not send it.
    const Json& size = m.contains("cssContentSize") ? m["cssContentSize"] : m["contentSize"];
    Json clip = Json::object();
    clip["x"] = 0;
    clip["y"] = 0;
    // At least one pixel each way, because an empty page would otherwise give a clip without area.
    clip["width"] = std::max(1.0, size.value("width", 1.0));
    clip["height"] = std::max(1.0, size.value("height", 1.0));
    clip["scale"] = 1;
    params["clip"] = clip;
    // Without this the part of the clip outside the viewport would not be drawn.
    params["captureBeyondViewport"] = true;
  }
  Json r = co_await p->call("Page.captureScreenshot", params, t);
  co_return base64::decode(r.value("data", std::string()));
}

awaitable<std::string> Page::pdf() {
  auto p = impl_;
  Json params = Json::object();
  // Paper sizes are in inches, so this is US Letter; the margins are zero and backgrounds are left
  // out.
  params["paperWidth"] = 8.5;
  params["paperHeight"] = 11;
  params["marginTop"] = 0;
  params["marginBottom"] = 0;
  params["marginLeft"] = 0;
  params["marginRight"] = 0;
  params["printBackground"] = false;
  Json r = co_await p->call("Page.printToPDF", params, p->browser->options.command_timeout);
  co_return base64::decode(r.value("data", std::string()));
}

}  // namespace tavrel::net::cdp
