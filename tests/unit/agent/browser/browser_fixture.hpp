#pragma once

// Real headless Chromium against local pages: a page server per test suite, a tool per test, and a
// check after every test that no browser process of ours is left.

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/run_loop.hpp"
#include "tavrel/agent/tools/browser/browser_tool.hpp"
#include "tavrel/net/cdp/browser.hpp"

namespace tavrel::testing {

// Every process started by this test program inherits this mark; a Chromium process that carries
// it is one of ours, whoever its parent is now.
inline const std::string& browser_mark() {
  static const std::string mark = "TAVREL_BROWSER_TEST=" + std::to_string(::getpid());
  return mark;
}

inline std::vector<int> our_chromium_processes() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(base + "/exe", ec).string();
    if (ec || exe.find("chrom") == std::string::npos) continue;
    std::ifstream env(base + "/environ", std::ios::binary);
    std::string entry;
    while (std::getline(env, entry, '\0')) {
      if (entry == browser_mark()) {
        found.push_back(std::atoi(e->d_name));
        break;
      }
    }
  }
  ::closedir(dir);
  return found;
}

// Waits (bounded) for our Chromium processes to be gone; answers those still there.
inline std::vector<int> chromium_left(std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = our_chromium_processes();
    if (left.empty() || std::chrono::steady_clock::now() > until) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto eq = browser_mark().find('=');
    ::setenv(browser_mark().substr(0, eq).c_str(), browser_mark().substr(eq + 1).c_str(), 1);
    pages_ = new FakeService("browser_pages.py");
  }
  static void TearDownTestSuite() {
    delete pages_;
    pages_ = nullptr;
  }

  void SetUp() override {
    chromium_ = net::cdp::find_system_chromium();
    if (!chromium_) GTEST_SKIP() << "no Chromium installed";
    agent::tools::BrowserToolOptions options;
    options.executable = *chromium_;
    tool_ = std::make_unique<agent::tools::BrowserTool>(options);
  }

  void TearDown() override {
    tool_.reset();
    EXPECT_TRUE(chromium_left().empty()) << "a Chromium process outlived the test";
  }

  static std::string url(const std::string& path) { return pages_->url() + path; }

  // Runs one action on the current loop, outside any turn.
  awaitable<std::string> act(json::Json args) { co_return co_await tool_->execute(std::move(args), no_turn_); }

  // Runs `body` on a private loop and stops the browser at its end, all within `limit`.
  template <class F>
  void with_loop(F body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    run_loop(
        [&]() -> awaitable<void> {
          co_await body();
          co_await tool_->shutdown(Clock::now() + std::chrono::seconds(5));
        },
        limit);
  }

  static inline FakeService* pages_ = nullptr;
  std::optional<std::filesystem::path> chromium_;
  std::unique_ptr<agent::tools::BrowserTool> tool_;
  const agent::tools::TurnContext no_turn_;
};

// An argument object from name, value, name, value, ... (braced lists cannot appear beside a
// co_await).
inline void add_members(json::Json&) {}
template <class V, class... Rest>
void add_members(json::Json& j, const char* name, V&& value, Rest&&... rest) {
  j[name] = json::Json(std::forward<V>(value));
  add_members(j, std::forward<Rest>(rest)...);
}
template <class... Members>
json::Json A(Members&&... members) {
  json::Json j = json::Json::object();
  add_members(j, std::forward<Members>(members)...);
  return j;
}

}  // namespace tavrel::testing
