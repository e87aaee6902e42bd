#pragma once

// The web for the model: "web_search" asks a search backend (by default the maker's cloud service on
// behalf of the logged-in user, with the token of the message being processed); "web_fetch" downloads one page
// itself and hands back its readable content, described by a JSON object.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/config/schema.hpp"

namespace tavrel::net {
struct HttpRequest;
}

namespace tavrel::agent::tools {

// Searches through the backend the configuration names: the maker's cloud service (needs the user's
// login), a SearXNG instance or the Brave Search API (neither needs one). Every backend's answer is
// listed the same way and its failures read as the cloud's do.
class WebSearchTool : public Tool {
 public:
  static constexpr std::chrono::milliseconds kTimeout{15000};
  static constexpr std::string_view kBraveBase = "https://api.search.brave.com";
  // The most results one Brave request may ask for.
  static constexpr int64_t kBraveMaxCount = 20;

  explicit WebSearchTool(std::chrono::milliseconds timeout = kTimeout) : timeout_(timeout) {}
  explicit WebSearchTool(config::WebSearchConfig backend, std::chrono::milliseconds timeout = kTimeout)
      : backend_(std::move(backend)), timeout_(timeout) {}

  std::string name() const override { return "web_search"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  awaitable<std::variant<Json, std::string>> _search_searxng(const std::string& query);
  awaitable<std::variant<Json, std::string>> _search_brave(const std::string& query, int64_t count);

  config::WebSearchConfig backend_;
  std::chrono::milliseconds timeout_;
};

class WebFetchTool : public Tool {
 public:
  static constexpr int64_t kDefaultMaxChars = 50000;
  static constexpr int MAX_REDIRECTS = 5;
  static constexpr std::string_view kUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36";
  // A body larger than this is refused while it arrives.
  static constexpr int64_t kMaxBodyBytes = int64_t{10} << 20;

  static constexpr std::chrono::milliseconds kTimeout{30000};

  explicit WebFetchTool(int64_t max_chars = kDefaultMaxChars, std::chrono::milliseconds timeout = kTimeout)
      : max_chars_(max_chars), timeout_(timeout) {}

  std::string name() const override { return "web_fetch"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  int64_t max_chars_;
  std::chrono::milliseconds timeout_;
};

// Why `url` may not be fetched ("Only http/https allowed, got 'ftp", "Missing domain", ...), or
// nothing when it may.
std::optional<std::string> check_fetch_url(std::string_view url);

// What came back from a fetch, before it is made readable.
struct FetchedPage {
  std::string url;        // as requested
  std::string final_url;  // after redirects
  int status = 0;
  std::string content_type;
  std::string body;  // bytes as received
};

// The fetch result JSON for `page`: the body made readable by its content type (JSON re-indented,
// HTML through main-content extraction in "markdown" or "text" mode, anything else as text), cut to
// `max_chars` characters. A body that claims to be JSON but is not yields the error object. Blocking:
// run it off the event loop.
std::string fetch_result(const FetchedPage& page, std::string_view extract_mode, int64_t max_chars);

// Reading the answers of the maker's cloud service (search here, vision too).

// The most an answer of the cloud service may hold in memory.
inline constexpr int64_t kCloudReplyMaxBytes = int64_t{8} << 20;

// A member of a JSON object as text: strings as they are, other values as JSON; `fallback` when the
// member is absent or null (or `object` is no object).
std::string member_text(const Json& object, std::string_view key, std::string_view fallback);


// The "error"."message" of a refusal's JSON body, or `fallback` when there is none.
std::string refusal_message(std::string_view body, std::string_view fallback);

// Sends `req` to a search or vision service and reads its JSON answer. Gives the parsed answer, or
// the tool's error line for a time-out, a failed request, 401, 403 (the service's reason), any other
// status and an answer that is not JSON; `name` names the feature in those lines ("搜索", "vision").
awaitable<std::variant<Json, std::string>> request_service_json(net::HttpRequest req, std::string name);

// Posts a JSON `body` to the cloud service at `path` with the user's login token. Gives the parsed
// answer, or the tool's error line for a time-out, a failed request, 401, 403 (the service's reason),
// any other status and an answer that is not JSON; `name` names the feature in those lines
// ("搜索", "vision").
awaitable<std::variant<Json, std::string>> post_to_cloud(std::string path, std::string token, std::string body,
                                                         std::chrono::milliseconds timeout, std::string name);

}  // namespace tavrel::agent::tools
