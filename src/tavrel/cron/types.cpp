/*
 * Converts cron jobs and their store to JSON and back. Writing goes from store to job to JSON
 * object to text; reading runs the other way through small typed getters that treat a missing
 * member and a null alike. Content of the wrong shape ends in bad(), which throws, so a caller
 * gets a complete store or an exception, not a partial one. Member names are spelled out in both
 * the writer and the reader and must stay in step.
 */
#include "tavrel/cron/types.hpp"

#include <cmath>

namespace tavrel::cron {
namespace {

using json::Json;

// An absent value is written as an explicit null, so its key stays in the file; member() reads
// that null back as absent.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

[[noreturn]] void bad(const std::string& what) { throw StoreFormatError(what); }

// The member, or nullptr when it is missing or null.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into `obj`, so it is valid only while `obj` lives unchanged.
  return &*it;
}

// The result may refer to `empty` itself, so the caller must pass an object that outlives its use;
// a temporary would leave a dangling reference.
const Json& object_member(const Json& obj, const char* key, const Json& empty) {
  const Json* v = member(obj, key);
  if (!v) return empty;
  if (!v->is_object()) bad(std::string("'") + key + "' is not an object");
  return *v;
}

std::optional<std::string> opt_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) bad(std::string("'") + key + "' is not a string");
  return v->get<std::string>();
}

std::string required_string(const Json& obj, const char* key) {
  auto v = opt_string(obj, key);
  // Only absence is refused here: an empty string passes.
  if (!v) bad(std::string("missing '") + key + "'");
  return *v;
}

std::optional<int64_t> opt_int(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would not survive the
    // conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      bad(std::string("'") + key + "' is out of range");
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // Other writers may store milliseconds as floating-point numbers; whole values are accepted.
    const double d = v->get<double>();
    // 1700000000000.0 equals its own truncation and is accepted; 1.5 truncates to 1 and falls
    // through to bad(). The bound sits a little below 2^63 (about 9.223e18), because casting a
    // double outside the int64_t range is undefined behaviour.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  bad(std::string("'") + key + "' is not an integer");
}

bool opt_bool(const Json& obj, const char* key, bool fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) bad(std::string("'") + key + "' is not a boolean");
  return v->get<bool>();
}

}  // namespace

Json job_to_json(const CronJob& job) {
  Json schedule = Json::object();
  schedule["kind"] = job.schedule.kind;
  schedule["atMs"] = or_null(job.schedule.at_ms);
  schedule["everyMs"] = or_null(job.schedule.every_ms);
  schedule["expr"] = or_null(job.schedule.expr);
  schedule["tz"] = or_null(job.schedule.tz);

  Json payload = Json::object();
  payload["kind"] = job.payload.kind;
  payload["message"] = job.payload.message;
  payload["deliver"] = job.payload.deliver;
  payload["channel"] = or_null(job.payload.channel);
  payload["to"] = or_null(job.payload.to);

  Json state = Json::object();
  state["nextRunAtMs"] = or_null(job.state.next_run_at_ms);
  state["lastRunAtMs"] = or_null(job.state.last_run_at_ms);
  state["lastStatus"] = or_null(job.state.last_status);
  state["lastError"] = or_null(job.state.last_error);

  Json out = Json::object();
  out["id"] = job.id;
  out["name"] = job.name;
  out["enabled"] = job.enabled;
  out["schedule"] = std::move(schedule);
  out["payload"] = std::move(payload);
  out["state"] = std::move(state);
  out["createdAtMs"] = job.created_at_ms;
  out["updatedAtMs"] = job.updated_at_ms;
  out["deleteAfterRun"] = job.delete_after_run;
  return out;
}

Json store_to_json(const CronStore& store) {
  Json jobs = Json::array();
  for (const auto& job : store.jobs) jobs.push_back(job_to_json(job));
  Json out = Json::object();
  out["version"] = store.version;
  out["jobs"] = std::move(jobs);
  return out;
}

CronJob job_from_json(const Json& value) {
  if (!value.is_object()) bad("a job is not an object");
  // Stands in for an absent payload or state: the getters find no member in it, so those fields
  // take their fallbacks. Static, so the references bound to it below stay valid.
  static const Json empty = Json::object();
  CronJob job;
  job.id = required_string(value, "id");
  job.name = required_string(value, "name");
  job.enabled = opt_bool(value, "enabled", true);

  // Unlike payload and state, the schedule has no fallback. Its kind is not compared with the
  // known ones, so a job of an unfamiliar kind survives loading and saving.
  const Json* schedule = member(value, "schedule");
  if (!schedule) bad("missing 'schedule'");
  if (!schedule->is_object()) bad("'schedule' is not an object");
  job.schedule.kind = required_string(*schedule, "kind");
  job.schedule.at_ms = opt_int(*schedule, "atMs");
  job.schedule.every_ms = opt_int(*schedule, "everyMs");
  job.schedule.expr = opt_string(*schedule, "expr");
  job.schedule.tz = opt_string(*schedule, "tz");

  const Json& payload = object_member(value, "payload", empty);
  job.payload.kind = opt_string(payload, "kind").value_or("agent_turn");
  job.payload.message = opt_string(payload, "message").value_or("");
  job.payload.deliver = opt_bool(payload, "deliver", false);
  job.payload.channel = opt_string(payload, "channel");
  job.payload.to = opt_string(payload, "to");

  const Json& state = object_member(value, "state", empty);
  job.state.next_run_at_ms = opt_int(state, "nextRunAtMs");
  job.state.last_run_at_ms = opt_int(state, "lastRunAtMs");
  job.state.last_status = opt_string(state, "lastStatus");
  job.state.last_error = opt_string(state, "lastError");

  job.created_at_ms = opt_int(value, "createdAtMs").value_or(0);
  job.updated_at_ms = opt_int(value, "updatedAtMs").value_or(0);
  job.delete_after_run = opt_bool(value, "deleteAfterRun", false);
  return job;
}

CronStore store_from_json(const Json& value) {
  if (!value.is_object()) bad("the store is not an object");
  CronStore store;
  const Json* jobs = member(value, "jobs");
  // No job list counts as an empty store, not as an error.
  if (!jobs) return store;
  if (!jobs->is_array()) bad("'jobs' is not a list");
  // One malformed job throws out of the loop, so the whole load fails rather than silently
  // dropping that job.
  for (const auto& job : *jobs) store.jobs.push_back(job_from_json(job));
  return store;
}

std::string dump_store(const CronStore& store) {
  json::DumpOptions opt;
  opt.indent = 2;
  opt.ensure_ascii = true;
  return json::dumps(store_to_json(store), opt);
}

CronStore parse_store(std::string_view text) { return store_from_json(json::parse(text)); }

}  // namespace tavrel::cron
