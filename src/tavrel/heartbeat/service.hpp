#pragma once

// Wakes the agent at a fixed interval to act on the standing instructions in HEARTBEAT.md; when the
// file holds nothing actionable no model call is made.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tavrel/core/task.hpp"

namespace tavrel::heartbeat {

inline constexpr int64_t DEFAULT_HEARTBEAT_INTERVAL_S = 1800;
inline constexpr const char* HEARTBEAT_OK_TOKEN = "HEARTBEAT_OK";
inline constexpr const char* HEARTBEAT_PROMPT =
    "Read HEARTBEAT.md in your workspace (if it exists).\n"
    "Follow any instructions or tasks listed there.\n"
    "If nothing needs attention, reply with just: HEARTBEAT_OK";

// Runs one heartbeat turn with the prompt and returns the agent's answer.
using HeartbeatCallback = std::function<awaitable<std::optional<std::string>>(std::string)>;

// True when the content holds nothing to act on: only blank lines, headings, the opening lines of
// HTML comments and empty or ticked checklist items.
bool is_heartbeat_empty(const std::optional<std::string>& content);

class HeartbeatService {
 public:
  HeartbeatService(std::filesystem::path workspace, HeartbeatCallback on_heartbeat,
                   int64_t interval_s = DEFAULT_HEARTBEAT_INTERVAL_S, bool enabled = true);

  // Starts the loop on `ex` (the first tick comes one interval later); logs and does nothing when disabled.
  void start(const Executor& ex);
  void stop();
  // stop(), then waits until a tick in progress has ended or `deadline` passed; true when it ended.
  awaitable<bool> stop_and_join(Clock::time_point deadline);
  bool running() const { return running_; }

  // Calls the callback with the prompt at once, whatever the file holds.
  awaitable<std::optional<std::string>> trigger_now();

  // One tick of the loop (exposed so tests need not wait an interval).
  awaitable<void> _tick();

  std::filesystem::path heartbeat_file() const { return workspace_ / "HEARTBEAT.md"; }

 private:
  awaitable<void> _run_loop();
  std::optional<std::string> read_file() const;

  std::filesystem::path workspace_;
  HeartbeatCallback on_heartbeat_;
  int64_t interval_s_;
  bool enabled_;
  bool running_ = false;
  Task<void> task_;
};

}  // namespace tavrel::heartbeat
