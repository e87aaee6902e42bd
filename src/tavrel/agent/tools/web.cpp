#include "tavrel/agent/tools/web.hpp"

#include <algorithm>
#include <chrono>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/html/charset.hpp"
#include "tavrel/html/convert.hpp"
#include "tavrel/html/extractor.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::agent::tools {
namespace {

constexpr int64_t kDefaultResults = 10;
constexpr size_t kSnippetChars = 200;

std::string error_object(std::string_view error, std::string_view url) {
  Json out = Json::object();
  out["error"] = std::string(error);
  out["url"] = std::string(url);
  return json::dumps(out);
}

// Characters allowed anywhere in a URL scheme; check_fetch_url tests separately that the first one
// is a letter.
bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string format_results(const std::string& query, const Json& data) {
  const Json* results = nullptr;
  if (data.is_object()) {
    auto it = data.find("results");
    if (it != data.end() && it->is_array()) results = &*it;
  }
  if (!results || results->empty()) return "No results for: " + query;
  std::vector<std::string> lines{"Results for: " + query, ""};
  int i = 0;
  for (const Json& r : *results) {
    ++i;
    const Json item = r.is_object() ? r : Json::object();
    lines.push_back(std::to_string(i) + ". " + member_text(item, "title", "N/A"));
    const std::string media = member_text(item, "media", "");
    if (!media.empty()) lines.push_back("   来源: " + media);
    lines.push_back("   链接: " + member_text(item, "url", ""));
    std::string content = member_text(item, "content", "");
    if (!content.empty()) {
      if (text::length(content) > kSnippetChars) content = text::prefix(content, kSnippetChars) + "...";
      lines.push_back("   摘要: " + content);
    }
    lines.push_back("");
  }
  if (auto it = data.find("remaining"); it != data.end() && !it->is_null()) {
    const std::string remaining = member_text(data, "remaining", "");
    const Json reset = data.value("reset_info", Json());
    const Json max = data.value("max", Json());
    if (json::truthy(reset) && json::truthy(max))
      lines.push_back("[剩余搜索次数: " + remaining + "/" + member_text(data, "max", "") + "，将在" +
                      member_text(reset, "date", "") + " " + member_text(reset, "time", "") + "重置]");
    else
      lines.push_back("[剩余搜索次数: " + remaining + "]");
  }
  return text::join(lines, "\n");
}

}  // namespace

// Lets callers print a field without knowing its type: a string comes back without quotes, other
// values as JSON text, so the number 7 gives "7". The fallback replaces a missing or null member,
// but an empty string is kept as it is.
std::string member_text(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::string(fallback);
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

// Expects a body such as {"error": {"message": "..."}}. A body that does not parse, an "error"
// that is not an object and an empty message all lead to the fallback.
std::string refusal_message(std::string_view body, std::string_view fallback) {
  const std::optional<Json> data = json::try_parse(text::sanitize_utf8(body));
  if (!data || !data->is_object()) return std::string(fallback);
  const auto error = data->find("error");
  if (error == data->end() || !error->is_object()) return std::string(fallback);
  const std::string message = member_text(*error, "message", "");
  return message.empty() ? std::string(fallback) : message;
}

awaitable<std::variant<Json, std::string>> request_service_json(net::HttpRequest req, std::string name) {
  req.max_body_bytes = kCloudReplyMaxBytes;
  net::HttpResponse resp;
  std::optional<net::HttpErrorKind> failure;
  std::string failure_text;
  try {
    resp = co_await net::HttpClient::instance().request(std::move(req));
  } catch (const net::HttpError& e) {
    failure = e.kind();
    failure_text = e.what();
  }
  if (failure) {
    if (*failure == net::HttpErrorKind::timeout) co_return "Error: " + name + "请求超时，请重试";
    co_return "Error: " + name + "失败 - " + failure_text;
  }
  if (resp.status == 401) co_return std::string("Error: 未登录或登录已过期，请重新登录");
  if (resp.status == 403) co_return "Error: " + refusal_message(resp.body, name + "次数不足或套餐不支持" + name);
  if (resp.status != 200) co_return "Error: " + name + "服务异常 (HTTP " + std::to_string(resp.status) + ")";
  Json data;
  bool parsed = false;
  try {
    data = json::parse(text::sanitize_utf8(resp.body));
    parsed = true;
  } catch (const std::exception& e) {
    failure_text = e.what();
  }
  if (!parsed) co_return "Error: " + name + "失败 - " + failure_text;
  co_return data;
}

awaitable<std::variant<Json, std::string>> post_to_cloud(std::string path, std::string token, std::string body,
                                                         std::chrono::milliseconds timeout, std::string name) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = config::settings().cloud_api_base + path;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = timeout;
  co_return co_await request_service_json(std::move(req), std::move(name));
}

// ---------------------------------------------------------------------------------------------
// web_search

std::string WebSearchTool::description() const {
  return "Search the web. Returns titles, URLs, snippets, media names, and icons.";
}

Json WebSearchTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"query", {{"type", "string"}, {"description", "Search query"}}},
                {"count", {{"type", "integer"}, {"description", "Results (1-50)"}, {"minimum", 1}, {"maximum", 50}}}}},
              {"required", Json::array({"query"})}};
}

awaitable<std::string> WebSearchTool::execute(Json args, const TurnContext& turn) {
  const std::string& provider = backend_.provider;
  const bool cloud = provider.empty() || provider == "cloud";
  if (!cloud && provider != "searxng" && provider != "brave")
    co_return "Error: 搜索失败 - unknown tools.web.search.provider '" + provider +
        "' in config.json (use \"cloud\", \"searxng\" or \"brave\")";
  std::optional<std::string> token;
  if (cloud) {
    token = turn.auth_token;
    if (!token || token->empty()) co_return "Error: 搜索功能需要登录，请先登录";
  }
  std::string query;
  int64_t count = kDefaultResults;
  try {
    query = arg_string(args, "query");
    count = arg_int(args, "count", kDefaultResults);
  } catch (const ArgumentError& e) {
    co_return std::string("Error: 搜索失败 - ") + e.what();
  }
  if (count == 0) count = kDefaultResults;
  count = std::clamp<int64_t>(count, 1, 50);

  std::variant<Json, std::string> answer;
  if (provider == "searxng") {
    answer = co_await _search_searxng(query);
  } else if (provider == "brave") {
    answer = co_await _search_brave(query, count);
  } else {
    Json body = Json::object();
    body["query"] = query;
    body["count"] = count;
    // Arguments named first: g++ 12 mishandles temporaries built inside a co_await statement.
    std::string path = "/api/web/search", name = "搜索", payload = json::dumps(body);
    answer = co_await post_to_cloud(std::move(path), *token, std::move(payload), timeout_, std::move(name));
  }
  if (auto* error = std::get_if<std::string>(&answer)) co_return std::move(*error);
  Json& data = std::get<Json>(answer);
  // A backend that does not take a count (SearXNG answers a page of its own size) is cut here.
  if (!cloud && data.is_object()) {
    auto it = data.find("results");
    if (it != data.end() && it->is_array() && static_cast<int64_t>(it->size()) > count)
      it->erase(it->begin() + count, it->end());
  }
  co_return format_results(query, data);
}

namespace {

// Brave marks the query's words in its descriptions (<strong>): the model reads plain text.
std::string without_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      const size_t close = s.find('>', i);
      if (close != std::string_view::npos) {
        const std::string_view tag = s.substr(i + 1, close - i - 1);
        const bool simple = !tag.empty() && tag.size() < 16 &&
                            tag.find_first_not_of("/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") ==
                                std::string_view::npos;
        if (simple) {
          i = close;
          continue;
        }
      }
    }
    out += s[i];
  }
  return out;
}

// A result of another backend as the cloud lists it: {"title", "url", "content", "media"}.
Json result_item(const Json& r, std::string_view content_key, std::string media) {
  Json item = Json::object();
  if (!r.is_object()) return item;
  if (auto it = r.find("title"); it != r.end()) item["title"] = *it;
  if (auto it = r.find("url"); it != r.end()) item["url"] = *it;
  if (auto it = r.find(std::string(content_key)); it != r.end())
    item["content"] = it->is_string() ? Json(without_tags(it->get_ref<const std::string&>())) : *it;
  item["media"] = std::move(media);
  return item;
}

}  // namespace

awaitable<std::variant<Json, std::string>> WebSearchTool::_search_searxng(const std::string& query) {
  const std::string base = text::rstrip(backend_.base_url, "/");
  if (base.empty())
    co_return std::string(
        "Error: 搜索失败 - tools.web.search.baseUrl is not set: give the address of your SearXNG instance in "
        "config.json");
  net::HttpRequest req;
  req.url = base + "/search?q=" + text::percent_encode(query) + "&format=json";
  req.headers = {{"Accept", "application/json"}};
  req.timeout = timeout_;
  std::string name = "搜索";
  auto answer = co_await request_service_json(std::move(req), std::move(name));
  if (auto* data = std::get_if<Json>(&answer)) {
    Json results = Json::array();
    if (data->is_object())
      if (auto it = data->find("results"); it != data->end() && it->is_array())
        for (const Json& r : *it) results.push_back(result_item(r, "content", ""));
    co_return Json{{"results", std::move(results)}};
  }
  co_return answer;
}

awaitable<std::variant<Json, std::string>> WebSearchTool::_search_brave(const std::string& query, int64_t count) {
  if (backend_.api_key.empty())
    co_return std::string(
        "Error: 搜索失败 - tools.web.search.apiKey is not set: put your Brave Search API key in config.json or in "
        "TAVREL_TOOLS__WEB__SEARCH__API_KEY");
  const std::string base = text::rstrip(backend_.base_url.empty() ? std::string(kBraveBase) : backend_.base_url, "/");
  net::HttpRequest req;
  req.url = base + "/res/v1/web/search?q=" + text::percent_encode(query) +
            "&count=" + std::to_string(std::min(count, kBraveMaxCount));
  req.headers = {{"Accept", "application/json"}, {"X-Subscription-Token", backend_.api_key}};
  req.timeout = timeout_;
  std::string name = "搜索";
  auto answer = co_await request_service_json(std::move(req), std::move(name));
  if (auto* data = std::get_if<Json>(&answer)) {
    Json results = Json::array();
    const Json* web = data->is_object() && data->contains("web") ? &(*data)["web"] : nullptr;
    if (web && web->is_object())
      if (auto it = web->find("results"); it != web->end() && it->is_array())
        for (const Json& r : *it) {
          std::string media;
          if (r.is_object())
            if (auto p = r.find("profile"); p != r.end() && p->is_object()) media = member_text(*p, "name", "");
          results.push_back(result_item(r, "description", std::move(media)));
        }
    co_return Json{{"results", std::move(results)}};
  }
  co_return answer;
}

// ---------------------------------------------------------------------------------------------
// web_fetch

std::string WebFetchTool::description() const {
  return "Fetch URL and extract readable content (HTML \u2192 markdown/text).";
}

Json WebFetchTool::parameters() const {
  return Json{{"type", "object"},
              {"properties",
               {{"url", {{"type", "string"}, {"description", "URL to fetch"}}},
                {"extractMode", {{"type", "string"}, {"enum", Json::array({"markdown", "text"})}, {"default", "markdown"}}},
                {"maxChars", {{"type", "integer"}, {"minimum", 100}}}}},
              {"required", Json::array({"url"})}};
}

std::optional<std::string> check_fetch_url(std::string_view url) {
  // Read the way the common URL splitters read it: a scheme only when a valid one ends at the first
  // ':', the host part after "//" up to the path, query or fragment.
  std::string scheme;
  std::string_view rest = url;
  // A colon at position 0 is excluded, so candidate[0] below exists.
  if (const size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view candidate = url.substr(0, colon);
    const bool alpha_start = (candidate[0] >= 'a' && candidate[0] <= 'z') || (candidate[0] >= 'A' && candidate[0] <= 'Z');
    if (alpha_start && std::all_of(candidate.begin(), candidate.end(), is_scheme_char)) {
      for (char c : candidate) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      rest = url.substr(colon + 1);
    }
  }
  std::string_view netloc;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    netloc = rest.substr(0, rest.find_first_of("/?#"));
  }
  const bool open_bracket = netloc.find('[') != std::string_view::npos;
  const bool close_bracket = netloc.find(']') != std::string_view::npos;
  if (open_bracket != close_bracket) return "Invalid IPv6 URL";
  if (scheme != "http" && scheme != "https")
    return "Only http/https allowed, got '" + (scheme.empty() ? std::string("none") : scheme);
  if (netloc.empty()) return "Missing domain";
  return std::nullopt;
}

// Chooses the conversion by content type: JSON is indented again, HTML is reduced to its main
// content, and the rest is passed on as decoded text. It depends on nothing but its arguments,
// which lets execute run it on a worker thread.
std::string fetch_result(const FetchedPage& page, std::string_view extract_mode, int64_t max_chars) {
  std::string text;
  std::string extractor;
  const std::string content_type = text::lower(page.content_type);
  if (content_type.find("application/json") != std::string::npos) {
    try {
      json::DumpOptions indented;
      indented.indent = 2;
      text = json::dumps(json::parse(text::sanitize_utf8(page.body)), indented);
    } catch (const std::exception& e) {
      // A body labelled as JSON that does not parse yields an error object; it does not fall back
      // to raw text.
      return error_object(e.what(), page.url);
    }
    extractor = "json";
  } else {
    const std::optional<std::string> declared = html::charset_from_content_type(page.content_type);
    text = html::to_utf8(page.body, declared.value_or("utf-8"));
    // Also recognises HTML sent under another content type, provided the markup starts at the very
    // first character; leading white space makes it "raw".
    const std::string head = text::lower(text::prefix(text, 256));
    if (content_type.find("text/html") != std::string::npos || head.starts_with("<!doctype") ||
        head.starts_with("<html")) {
      // Without a declared charset the page's own <meta> says how to read it.
      if (!declared) text = html::to_utf8(page.body, html::document_charset("", page.body));
      const html::MainContent main = html::extract_main_content(text);
      // Any mode other than "markdown" gives plain text.
      const std::string content =
          extract_mode == "markdown" ? html::html_to_markdown(main.html) : html::strip_tags(main.html);
      text = main.title.empty() ? content : "# " + main.title + "\n\n" + content;
      extractor = "readability";
    } else {
      extractor = "raw";
    }
  }
  // A negative limit becomes 0 here; cast to size_t unchanged, it would turn into a huge one and
  // nothing would be cut.
  const int64_t limit = std::max<int64_t>(max_chars, 0);
  const bool truncated = text::length(text) > static_cast<size_t>(limit);
  if (truncated) text = text::prefix(text, static_cast<size_t>(limit));
  Json out = Json::object();
  out["url"] = page.url;
  out["finalUrl"] = page.final_url;
  out["status"] = page.status;
  out["extractor"] = extractor;
  out["truncated"] = truncated;
  // Measured after the cut and before the text is moved away: a page of 70,000 characters with a
  // limit of 50,000 reports length 50000 and truncated true.
  out["length"] = text::length(text);
  out["text"] = std::move(text);
  return json::dumps(out);
}

awaitable<std::string> WebFetchTool::execute(Json args, const TurnContext&) {
  std::string url;
  std::string mode;
  int64_t max_chars = max_chars_;
  try {
    url = arg_string(args, "url");
    mode = arg_string(args, "extractMode", "markdown");
    max_chars = arg_int(args, "maxChars", max_chars_);
  } catch (const ArgumentError& e) {
    co_return error_object(e.what(), url);
  }
  if (const auto reason = check_fetch_url(url)) co_return error_object("URL validation failed: " + *reason, url);

  net::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.timeout = timeout_;
  req.max_redirects = MAX_REDIRECTS;
  req.fail_on_http_error = true;
  req.max_body_bytes = kMaxBodyBytes;

  net::HttpResponse resp;
  std::optional<std::string> failure;
  try {
    resp = co_await net::HttpClient::instance().request(std::move(req));
  } catch (const net::HttpError& e) {
    failure = e.what();
  }
  if (failure) co_return error_object(*failure, url);

  FetchedPage page;
  page.url = url;
  page.final_url = resp.effective_url;
  page.status = resp.status;
  page.content_type = resp.header("Content-Type").value_or("");
  page.body = std::move(resp.body);
  // Parsing a large page takes tens of milliseconds: not on the event loop.
  auto work = [page = std::move(page), mode, max_chars]() { return fetch_result(page, mode, max_chars); };
  co_return co_await worker_pool().run(std::move(work));
}

void install_web_tools(ToolRegistry& registry, const ToolSetup& setup) {
  registry.register_tool(std::make_shared<WebSearchTool>(setup.web_search));
  registry.register_tool(std::make_shared<WebFetchTool>());
}

}  // namespace tavrel::agent::tools
