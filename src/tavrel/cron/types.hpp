#pragma once

// Scheduled jobs and the store file that keeps them (~/.tavrel/cron/jobs.json).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::cron {

struct CronSchedule {
  std::string kind = "every";  // "at", "every" or "cron"; other kinds are kept but never run
  std::optional<int64_t> at_ms;
  std::optional<int64_t> every_ms;
  std::optional<std::string> expr;
  // Zone in which `expr` is evaluated (an IANA name); absent or empty: the local zone.
  std::optional<std::string> tz;
};

struct CronPayload {
  std::string kind = "agent_turn";  // "system_event" is kept, but every job runs as an agent turn
  std::string message;
  bool deliver = false;
  std::optional<std::string> channel;
  std::optional<std::string> to;
};

struct CronJobState {
  std::optional<int64_t> next_run_at_ms;
  std::optional<int64_t> last_run_at_ms;
  std::optional<std::string> last_status;  // "ok", "error" (files may also hold "skipped")
  std::optional<std::string> last_error;
};

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = true;
  CronSchedule schedule;
  CronPayload payload;
  CronJobState state;
  int64_t created_at_ms = 0;
  int64_t updated_at_ms = 0;
  bool delete_after_run = false;
};

struct CronStore {
  int version = 1;
  std::vector<CronJob> jobs;
};

// A store file whose content is not a job store.
class StoreFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's member names (camelCase), absent values as null.
json::Json job_to_json(const CronJob& job);
json::Json store_to_json(const CronStore& store);

// `id`, `name` and `schedule.kind` are required; a missing or null member takes the record's
// default. A member of the wrong type throws StoreFormatError.
CronJob job_from_json(const json::Json& value);
// The version member is not read back: a loaded store is version 1.
CronStore store_from_json(const json::Json& value);

// The file text: two-space indentation, ASCII only (\u escapes), no final newline.
std::string dump_store(const CronStore& store);
// Throws json::ParseError or StoreFormatError.
CronStore parse_store(std::string_view text);

}  // namespace tavrel::cron
