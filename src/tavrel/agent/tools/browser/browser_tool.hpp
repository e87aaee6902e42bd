#pragma once

// "browser": one Chromium that the model starts, drives through numbered tabs and stops. Every
// action answers a text; the browser and its tabs belong to this instance and live until "stop",
// until shutdown() (the gateway's stop), or until the instance goes (its process group is killed).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::resources {
class ResourceManager;
}

namespace tavrel::agent::tools {

struct BrowserToolOptions {
  bool headless = true;
  // Where the downloadable browser build is looked for; the process-wide manager when null.
  resources::ResourceManager* resources = nullptr;
  // A fixed browser binary instead of the downloaded build or the system's Chromium.
  std::optional<std::filesystem::path> executable;
};

class BrowserTool : public Tool {
 public:
  BrowserTool() : BrowserTool(BrowserToolOptions{}) {}
  explicit BrowserTool(BrowserToolOptions options);
  ~BrowserTool() override;

  std::string name() const override { return "browser"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

  // Stops the browser, if any, by the deadline (killing it when it does not quit in time).
  awaitable<void> shutdown(Clock::time_point deadline);

  // The browser's process id while one runs (for tests that watch the process tree), else -1.
  int browser_pid() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::agent::tools
