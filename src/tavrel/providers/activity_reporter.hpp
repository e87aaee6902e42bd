#pragma once

// Counts the model requests sent to a user's own API and reports the daily count to the cloud
// service every five minutes and once at shutdown. The count lives in memory only. The setting
// `cloud.activityReport` turns it off: then nothing is counted and nothing is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tavrel/core/loop.hpp"

namespace tavrel::providers::activity {

using TokenGetter = std::function<std::optional<std::string>()>;

inline constexpr std::chrono::seconds REPORT_INTERVAL{300};
inline constexpr std::chrono::seconds REPORT_TIMEOUT{10};
// The report at shutdown gets a short bound: an unreachable service must not hold the exit up.
inline constexpr std::chrono::milliseconds EXIT_FLUSH_TIMEOUT{1500};

// Whether requests are counted and reported (on at start). Turning it off drops the count.
void set_enabled(bool enabled);
bool enabled();

// Counts one successful custom-mode request; nothing without a token or while turned off. Never
// blocks on I/O.
void record_request(const std::optional<std::string>& token);

// The reporting loop: every REPORT_INTERVAL one report of what was counted, until cancelled. Its
// owner (the gateway) runs it in its task group.
awaitable<void> run_background_reporter(TokenGetter token_getter);

// Reports what is left, once, within EXIT_FLUSH_TIMEOUT; the count is cleared whether or not it
// was accepted. The awaitable form sends it without blocking the loop (gateway shutdown); the other
// blocks its thread for at most the same time.
awaitable<void> flush_on_exit_async(TokenGetter token_getter);
void flush_on_exit(const TokenGetter& token_getter);

// Sends one report; true when the service accepted it.
bool _do_report(const std::string& token, const std::string& date, int64_t count);
bool _do_report(const std::string& token, const std::string& date, int64_t count, std::chrono::milliseconds timeout);

// One pass of the reporting loop after its sleep (exposed so it can be driven without waiting): the
// blocking form for a thread of its own, the awaitable one as the loop runs it.
void _report_once(const TokenGetter& token_getter);
awaitable<void> _report_once_async(TokenGetter token_getter);

// Inspection and control for tests.
int64_t pending_count();
std::string pending_date();
void _reset(std::function<std::string()> today = nullptr);

}  // namespace tavrel::providers::activity
