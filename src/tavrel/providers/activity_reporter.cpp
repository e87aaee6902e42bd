/*
 * Keeps one tally of requests for one date behind a mutex and posts it as JSON. Each sender copies
 * date and count under the lock, releases it for the token lookup and the network call, and locks
 * again to settle the tally. Periodic reports subtract what was accepted, while the exit flush
 * clears everything. A flush that overlaps a report still in flight would send the same requests
 * twice, so the reporting loop has to end first.
 */
#include "tavrel/providers/activity_reporter.hpp"

#include <algorithm>
#include <mutex>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::providers::activity {
namespace {

// count holds the requests not yet reported for date, and mu guards all the other fields. today is
// replaceable so that tests can move the day.
struct State {
  std::mutex mu;
  int64_t count = 0;
  std::string date;
  std::function<std::string()> today = [] { return time::today_date(); };
  bool enabled = true;
};

State& state() {
  // Never destroyed: a blocking report on another thread may still run while the process exits.
  static State* s = [] {
    // The initializer of a local static runs once even when several threads arrive together, so
    // date is set before any caller sees the state.
    auto* st = new State;
    st->date = st->today();
    return st;
  }();
  return *s;
}

}  // namespace

void set_enabled(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.enabled = on;
  // Turning reporting on again therefore starts from zero.
  if (!on) s.count = 0;
}

// Takes the mutex, which is not recursive: calling this with the lock held would deadlock.
bool enabled() {
  std::lock_guard lock(state().mu);
  return state().enabled;
}

void record_request(const std::optional<std::string>& token) {
  if (!token || token->empty()) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.enabled) return;
  // Runs under the lock, so a replacement clock must not call back into this module.
  const std::string today = s.today();
  // The count belongs to a single date. With 12 counted on Monday, the first request on Tuesday
  // moves the date and leaves the count at 1.
  if (today != s.date) {
    s.date = today;
    s.count = 0;
  }
  ++s.count;
}

namespace {

net::HttpRequest report_request(const std::string& token, const std::string& date, int64_t count,
                                std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = config::settings().cloud_api_base + "/api/activity/report";
  req.headers = {{"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token},
                 {"User-Agent", "tavrel-activity/1.0"}};
  json::Json body = {{"date", date}, {"mode", "local"}, {"count", count}};
  json::DumpOptions opts;
  opts.ensure_ascii = false;
  req.body = json::dumps(body, opts);
  req.timeout = timeout;
  // Keeps the connection attempt within the whole call's bound: for the exit flush, a longer
  // default is cut to 1500 ms.
  req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, req.connect_timeout);
  req.fail_on_http_error = true;
  req.max_body_bytes = 1 << 20;  // the answer is a small object
  return req;
}

// An answer that is not an object, or lacks the field, counts as not accepted; checking contains
// first keeps the lookup from inserting a missing key.
bool accepted(const net::HttpResponse& resp) {
  json::Json answer = json::parse(resp.body);
  return answer.is_object() && answer.contains("success") && answer["success"] == true;
}

}  // namespace

// Failures that arrive as a std::exception, from the transport or the answer, come back as false,
// so a caller handles them like a refusal.
bool _do_report(const std::string& token, const std::string& date, int64_t count, std::chrono::milliseconds timeout) {
  try {
    return accepted(net::HttpClient::instance().request_blocking(report_request(token, date, count, timeout)));
  } catch (const std::exception& e) {
    log::debug("[Activity] Report failed: {}", e.what());
    return false;
  }
}

bool _do_report(const std::string& token, const std::string& date, int64_t count) {
  return _do_report(token, date, count, REPORT_TIMEOUT);
}

namespace {

// What the last report left: its date and count, or nothing to send.
std::optional<std::pair<std::string, int64_t>> due_report() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // A zero count ends the pass before the token is asked for, so idle periods send nothing.
  if (s.count == 0 || !s.enabled) return std::nullopt;
  return std::pair{s.date, s.count};
}

// Subtracts the amount sent, not the whole count: 5 sent and 2 added meanwhile leaves 7 - 5 = 2.
// The floor of zero covers a count dropped during the report, and a changed date means the count
// is another day's and stays untouched.
void reported(const std::string& date, int64_t count) {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Requests counted while the report was under way stay for the next one.
    if (s.date == date) s.count = std::max<int64_t>(0, s.count - count);
  }
  log::debug("[Activity] Reported {} requests for {}", count, date);
}

}  // namespace

// Without a token, or when the report fails, the count stays and the next pass sends it with
// whatever was added.
void _report_once(const TokenGetter& token_getter) {
  const auto due = due_report();
  if (!due) return;
  std::optional<std::string> token = token_getter ? token_getter() : std::nullopt;
  if (!token || token->empty()) return;
  if (_do_report(*token, due->first, due->second)) reported(due->first, due->second);
}

// Takes the getter by value because a coroutine keeps its own copy of such a parameter, while a
// reference could dangle across the suspension.
awaitable<void> _report_once_async(TokenGetter token_getter) {
  const auto due = due_report();
  if (!due) co_return;
  std::optional<std::string> token = token_getter ? token_getter() : std::nullopt;
  if (!token || token->empty()) co_return;
  bool ok = false;
  std::optional<std::string> failure;
  try {
    net::HttpRequest req = report_request(*token, due->first, due->second, REPORT_TIMEOUT);
    ok = accepted(co_await net::HttpClient::instance().request(std::move(req)));
  } catch (const Cancelled&) {
    // Cancellation must leave this function; treated as a failed report, it would let the loop go
    // back to sleep.
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log::debug("[Activity] Report failed: {}", *failure);
  if (ok) reported(due->first, due->second);
}

awaitable<void> run_background_reporter(TokenGetter token_getter) {
  // Checked only at the start: a loop begun while off ends at once, but one turned off later keeps
  // sleeping and its passes find nothing to send.
  if (!enabled()) co_return;
  log::info("[Activity] Background reporter started");
  for (;;) {
    co_await sleep_for(REPORT_INTERVAL);
    co_await _report_once_async(token_getter);
  }
}

namespace {

struct Pending {
  std::string token, date;
  int64_t count = 0;
};

// What the exit flush has to send, if anything.
std::optional<Pending> pending_report(const TokenGetter& token_getter) {
  State& s = state();
  Pending p;
  {
    // Scoped so that the lock is free again before enabled() takes the same mutex and the token
    // getter runs.
    std::lock_guard lock(s.mu);
    p.count = s.count;
    p.date = s.date;
  }
  if (p.count <= 0 || !enabled()) return std::nullopt;
  std::optional<std::string> token = token_getter ? token_getter() : std::nullopt;
  if (!token || token->empty()) return std::nullopt;
  p.token = std::move(*token);
  return p;
}

void clear_count() {
  std::lock_guard lock(state().mu);
  state().count = 0;
}

}  // namespace

// The result is not looked at, since the count is cleared either way. With nothing pending or no
// token it returns earlier and leaves the count alone.
void flush_on_exit(const TokenGetter& token_getter) {
  const auto p = pending_report(token_getter);
  if (!p) return;
  _do_report(p->token, p->date, p->count, EXIT_FLUSH_TIMEOUT);
  clear_count();
}

awaitable<void> flush_on_exit_async(TokenGetter token_getter) {
  const auto p = pending_report(token_getter);
  if (!p) co_return;
  std::optional<std::string> failure;
  try {
    net::HttpRequest req = report_request(p->token, p->date, p->count, EXIT_FLUSH_TIMEOUT);
    const net::HttpResponse resp = co_await net::HttpClient::instance().request(std::move(req));
    if (accepted(resp)) log::debug("[Activity] Reported {} requests for {}", p->count, p->date);
  } catch (const Cancelled&) {
    // A wait cut short does not tell whether the service got the report, so the count is cleared
    // here as on the other paths.
    clear_count();
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) log::debug("[Activity] Report failed: {}", *failure);
  clear_count();
}

// Locks separately from pending_date, so a day change between the two calls can pair a count with
// another date.
int64_t pending_count() {
  std::lock_guard lock(state().mu);
  return state().count;
}

std::string pending_date() {
  std::lock_guard lock(state().mu);
  return state().date;
}

void _reset(std::function<std::string()> today) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.today = today ? std::move(today) : [] { return time::today_date(); };
  // Must follow the assignment of today, so that the date comes from the new clock.
  s.date = s.today();
  s.count = 0;
  s.enabled = true;
}

}  // namespace tavrel::providers::activity
