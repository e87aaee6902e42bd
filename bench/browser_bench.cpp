// The browser tool as the model pays for it, against real headless Chromium and local pages.
// Goals: "start" + "open" of a local page under 1.5 s; a click under 50 ms; a snapshot of a page
// with 1,000 interactive elements under 100 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_home.hpp"
#include "tavrel/agent/tools/browser/browser_tool.hpp"
#include "tavrel/net/cdp/browser.hpp"

namespace {

using tavrel::agent::tools::BrowserTool;
using tavrel::agent::tools::Json;

// Runs one action; the loop keeps the browser's own tasks, so it is run only until the answer.
std::string act(boost::asio::io_context& ctx, BrowserTool& tool, const Json& args) {
  // An optional, so that an empty answer still counts as a finished action.
  std::optional<std::string> result;
  std::exception_ptr error;
  ctx.restart();  // a loop that ran out of work stays stopped
  const tavrel::agent::tools::TurnContext turn;  // outside any turn
  // The handler fills one of the two locals: the exception if the action threw, else the answer.
  // Either one ends the loop below.
  boost::asio::co_spawn(ctx, tool.execute(args, turn), [&](std::exception_ptr e, std::string r) {
    error = e;
    if (!e) result = std::move(r);
  });
  // One handler at a time, since run() would go on for as long as the browser's tasks keep work
  // pending. run_one() returns 0 once nothing is left to wait for, which ends the loop without an
  // answer.
  while (!result && !error && ctx.run_one() > 0) {
  }
  if (!result && !error) throw std::runtime_error("the loop ran out of work");
  if (error) std::rethrow_exception(error);
  return *result;
}

// Shuts the tool down within five seconds, outside the measured time. The handler ignores the
// exception, so a shutdown that throws also ends the wait.
void stop(boost::asio::io_context& ctx, BrowserTool& tool) {
  bool done = false;
  ctx.restart();
  boost::asio::co_spawn(ctx, tool.shutdown(tavrel::Clock::now() + std::chrono::seconds(5)), [&](std::exception_ptr) { done = true; });
  while (!done && ctx.run_one() > 0) {
  }
}

// The smallest argument object the tool takes here; callers add "url" or "selector" to it where
// the action needs one.
Json action(const char* name) {
  Json j = Json::object();
  j["action"] = name;
  return j;
}

// Local pages below HOME. Construct it after BenchHome, which points HOME at its temporary
// directory; before it, the files would land in the user's real home. Nothing is deleted here
// because BenchHome removes the whole tree.
struct Pages {
  std::filesystem::path dir;
  Pages() {
    dir = std::filesystem::path(getenv("HOME")) / "pages";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "hello.html") << "<!doctype html><title>Hello</title><p>hello</p>";
    std::ofstream(dir / "button.html")
        << "<!doctype html><title>Button</title><button id=b onclick='++window.n'>press</button><script>window.n=0</script>";
    std::ofstream page(dir / "elements.html");
    page << "<!doctype html><title>Elements</title>";
    // Each round adds a link and a button, so 500 rounds make the 1,000 interactive elements.
    for (int i = 0; i < 500; ++i) page << "<a href='#" << i << "'>Link " << i << "</a> <button>Press " << i << "</button>";
  }
  std::string url(const char* name) const { return "file://" + (dir / name).string(); }
};

BrowserTool make_tool() {
  tavrel::agent::tools::BrowserToolOptions options;
  options.executable = tavrel::net::cdp::find_system_chromium();
  return BrowserTool(options);
}

// Call it before the state loop and return when it is false: the benchmark is then already marked
// as skipped with the reason.
bool has_chromium(benchmark::State& state) {
  if (tavrel::net::cdp::find_system_chromium()) return true;
  state.SkipWithError("no Chromium installed");
  return false;
}

void BM_BrowserStartAndOpen(benchmark::State& state) {
  if (!has_chromium(state)) return;
  tavrel::bench::BenchHome home;
  Pages pages;
  boost::asio::io_context ctx;
  Json open = action("open");
  open["url"] = pages.url("hello.html");
  for (auto _ : state) {
    // A new tool for every iteration, so that each one pays for a full start; only the io_context
    // is shared.
    auto tool = make_tool();
    const auto started = std::chrono::steady_clock::now();
    // rfind(text, 0) finds a match at position 0 only, so this is a prefix test. When "start"
    // fails, "open" is not sent at all.
    if (act(ctx, tool, action("start")).rfind("Browser started", 0) != 0 || act(ctx, tool, open).rfind("Opened tab 1", 0) != 0) {
      state.SkipWithError("start or open failed");
      stop(ctx, tool);
      return;
    }
    // The time is taken before stop(), so shutting the browser down is not counted.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    stop(ctx, tool);
  }
}
// UseManualTime makes the library report what SetIterationTime was given. The count is fixed at
// five because each iteration launches a browser, too slow to let the library look for a count
// itself.
BENCHMARK(BM_BrowserStartAndOpen)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_BrowserStop(benchmark::State& state) {
  if (!has_chromium(state)) return;
  tavrel::bench::BenchHome home;
  Pages pages;
  boost::asio::io_context ctx;
  Json open = action("open");
  open["url"] = pages.url("hello.html");
  for (auto _ : state) {
    auto tool = make_tool();
    act(ctx, tool, open);
    // The clock starts once the page is open, leaving only the "stop" action in the result.
    const auto started = std::chrono::steady_clock::now();
    act(ctx, tool, action("stop"));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_BrowserStop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BrowserClick(benchmark::State& state) {
  if (!has_chromium(state)) return;
  tavrel::bench::BenchHome home;
  Pages pages;
  boost::asio::io_context ctx;
  auto tool = make_tool();
  Json open = action("open");
  open["url"] = pages.url("button.html");
  act(ctx, tool, open);
  Json click = action("click");
  click["selector"] = "#b";
  for (auto _ : state) {
    // The whole answer must match, so a click that reports anything else ends the run. It breaks
    // instead of returning, so that stop() below still runs.
    if (act(ctx, tool, click) != "Clicked: #b") {
      state.SkipWithError("click failed");
      break;
    }
  }
  stop(ctx, tool);
}
BENCHMARK(BM_BrowserClick)->Unit(benchmark::kMillisecond);

void BM_BrowserSnapshot1000(benchmark::State& state) {
  if (!has_chromium(state)) return;
  tavrel::bench::BenchHome home;
  Pages pages;
  boost::asio::io_context ctx;
  auto tool = make_tool();
  Json open = action("open");
  open["url"] = pages.url("elements.html");
  act(ctx, tool, open);
  for (auto _ : state) {
    // The page has 1,000 elements, so "950 more" means 50 were listed and all were counted. A page
    // only partly seen would give another number and fail here.
    if (act(ctx, tool, action("snapshot")).find("... and 950 more elements") == std::string::npos) {
      state.SkipWithError("snapshot failed");
      break;
    }
  }
  stop(ctx, tool);
}
BENCHMARK(BM_BrowserSnapshot1000)->Unit(benchmark::kMillisecond);

}  // namespace
