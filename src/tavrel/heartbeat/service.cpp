/*
 * Runs a periodic loop that sleeps, reads HEARTBEAT.md and, if it holds something to act on,
 * passes the prompt to the callback. start() spawns the loop as a task; stop() clears the running
 * flag and cancels that task. Cancellation is rethrown by both _tick() and _run_loop(), while
 * other standard exceptions are logged and the loop goes on.
 */
#include "tavrel/heartbeat/service.hpp"

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::heartbeat {

bool is_heartbeat_empty(const std::optional<std::string>& content) {
  if (!content || content->empty()) return true;
  for (const auto& raw : text::split(*content, "\n")) {
    const std::string line = text::strip(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("<!--")) continue;
    // Only a bare checkbox is skipped: "- [ ] water plants" differs from "- [ ]" and counts as a
    // task.
    if (line == "- [ ]" || line == "* [ ]" || line == "- [x]" || line == "* [x]") continue;
    return false;
  }
  return true;
}

HeartbeatService::HeartbeatService(std::filesystem::path workspace, HeartbeatCallback on_heartbeat,
                                   int64_t interval_s, bool enabled)
    : workspace_(std::move(workspace)),
      on_heartbeat_(std::move(on_heartbeat)),
      interval_s_(interval_s),
      enabled_(enabled) {}

void HeartbeatService::start(const Executor& ex) {
  if (!enabled_) {
    log::info("Heartbeat disabled");
    return;
  }
  // Set before the spawn, since the loop ends as soon as it finds the flag false.
  running_ = true;
  task_ = Task<void>::spawn(ex, _run_loop());
  log::info("Heartbeat started (every {}s)", interval_s_);
}

void HeartbeatService::stop() {
  running_ = false;
  task_.cancel();
}

awaitable<bool> HeartbeatService::stop_and_join(Clock::time_point deadline) {
  stop();
  // Nothing was spawned, as when the service is disabled, so there is nothing to wait for.
  if (!task_.valid()) co_return true;
  co_return co_await task_.wait_until(deadline);
}

std::optional<std::string> HeartbeatService::read_file() const {
  try {
    return fs::read_file(heartbeat_file());
  } catch (const std::exception& e) {
    log::warning("Failed to read HEARTBEAT.md: {}", e.what());
    // Counts as empty content, so a failed read skips the tick.
    return std::nullopt;
  }
}

awaitable<std::optional<std::string>> HeartbeatService::trigger_now() {
  if (!on_heartbeat_) co_return std::nullopt;
  co_return co_await on_heartbeat_(HEARTBEAT_PROMPT);
}

awaitable<void> HeartbeatService::_tick() {
  const auto content = read_file();
  if (is_heartbeat_empty(content)) {
    log::debug("Heartbeat: no tasks (HEARTBEAT.md empty)");
    co_return;
  }
  log::info("Heartbeat: checking for tasks...");
  if (!on_heartbeat_) co_return;
  std::string failure;
  try {
    auto answer = co_await on_heartbeat_(HEARTBEAT_PROMPT);
    if (!answer) throw std::runtime_error("no answer");
    // "Heartbeat_ok." becomes "HEARTBEATOK." and matches; the result only decides which line is
    // logged.
    const std::string squeezed = text::replace_all(text::upper(*answer), "_", "");
    if (squeezed.find("HEARTBEATOK") != std::string::npos) {
      log::info("Heartbeat: OK (no action needed)");
    } else {
      log::info("Heartbeat: completed task");
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Heartbeat execution failed: {}", failure);
}

awaitable<void> HeartbeatService::_run_loop() {
  while (running_) {
    // The pause starts when the previous tick has ended, so the loop's ticks never overlap: at
    // 1800 s, a tick lasting 60 s puts the next one about 1860 s after its start.
    co_await sleep_for(std::chrono::seconds(interval_s_));
    // The flag may have been cleared during the sleep.
    if (!running_) break;
    try {
      co_await _tick();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      log::error("Heartbeat error: {}", e.what());
    }
  }
}

}  // namespace tavrel::heartbeat
