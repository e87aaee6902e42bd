#pragma once

// What the channels' credential checks share: one short JSON request, and the result of a failure
// to reach the platform at all.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tavrel/channels/registry.hpp"
#include "tavrel/core/json.hpp"

namespace tavrel::channels {

// The longest a check's request may take: a check answers quickly or says it could not tell.
inline constexpr std::chrono::seconds CHECK_TIME_LIMIT{8};

struct CheckAnswer {
  int status = 0;
  json::Json body;      // the answer parsed as JSON; null when it is not
  std::string failure;  // the transport's error text when the platform could not be reached
};

// POSTs `body` as JSON within CHECK_TIME_LIMIT. A platform that cannot be reached is an answer with
// `failure` set; only cancellation is thrown.
awaitable<CheckAnswer> check_post(std::string url, json::Json body,
                                  std::vector<std::pair<std::string, std::string>> headers = {});

// "credentials missing" for a channel whose `keys` (snake_case) are empty.
CheckResult missing_credentials(const std::string& section, const std::vector<std::string>& keys);
// The platform could not be reached: `failure` is the transport's error text.
CheckResult unreachable(const std::string& platform, const std::string& failure);

}  // namespace tavrel::channels
