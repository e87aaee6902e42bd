/*
 * Sends one bounded JSON request for a credential check and words the two outcomes that need no
 * platform-specific knowledge: missing settings and an unreachable platform. A transport error
 * comes back as text in the answer, which a caller can hand to the unreachable result.
 */
#include "tavrel/channels/credential_check.hpp"

#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels {

awaitable<CheckAnswer> check_post(std::string url, json::Json body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Added after the two defaults, not in place of them: a caller's own "Accept" would be a second
  // entry.
  for (auto& h : headers) req.headers.emplace_back(std::move(h.first), std::move(h.second));
  req.body = json::dumps(body);
  req.timeout = CHECK_TIME_LIMIT;
  req.connect_timeout = CHECK_TIME_LIMIT;
  req.max_body_bytes = int64_t{1} << 20;
  CheckAnswer answer;
  net::HttpResponse resp;
  try {
    resp = co_await net::HttpClient::instance().request(std::move(req));
  } catch (const net::HttpError& e) {
    // Status stays 0 and the body null here, so callers should look at the failure text first.
    answer.failure = e.what();
    co_return answer;
  }
  // The status is passed on unjudged.
  answer.status = resp.status;
  answer.body = json::try_parse(text::sanitize_utf8(resp.body)).value_or(json::Json());
  co_return answer;
}

CheckResult missing_credentials(const std::string& section, const std::vector<std::string>& keys) {
  CheckResult r;
  r.detail = file_keys(keys) + " not configured";
  r.what_to_do = "set " + file_keys(keys) + " under channels." + section + " in ~/.tavrel/config.json";
  return r;
}

CheckResult unreachable(const std::string& platform, const std::string& failure) {
  CheckResult r;
  r.detail = platform + " could not be reached: " + failure;
  r.what_to_do = "check the network connection (and any proxy), then try again";
  return r;
}

}  // namespace tavrel::channels
