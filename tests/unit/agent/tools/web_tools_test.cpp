// web_fetch against a local web site shaped like real ones, web_search and vision against the fake
// cloud service.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "support/tool_call.hpp"
#include "tavrel/agent/tools/registry.hpp"
#include "tavrel/agent/tools/vision.hpp"
#include "tavrel/agent/tools/web.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/net/http_client.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using json::Json;
using namespace std::chrono_literals;

namespace {

// The context of a turn whose message carries `token`.
TurnContext logged_in(std::optional<std::string> token) {
  TurnContext turn;
  turn.auth_token = std::move(token);
  return turn;
}

// Blocks until the answer is in and parses it as JSON. The tests use it to reach the fakes' own
// endpoints directly, so these calls do not pass through the tool being tested.
Json http_json(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout = 5s;
  return net::HttpClient::instance().request_blocking(req).json();
}

// ---------------------------------------------------------------------------------------------
// web_fetch

class WebFetch : public ::testing::Test {
 protected:
  // One server process serves the whole suite, which keeps the tests quick but lets its request
  // log build up from test to test. Checks on that log must allow for requests made by earlier
  // tests.
  static void SetUpTestSuite() { site_ = new tavrel::testing::FakeService("fake_web.py"); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }

  static std::string url(const std::string& path) { return site_->url() + path; }
  // Works for successes and failures alike, because the tool reports both as a JSON object.
  // Callers look for "text" or "error" to tell them apart.
  static Json fetch(WebFetchTool& tool, Json args) {
    const std::string out = tavrel::testing::call_tool(tool, std::move(args), 20s);
    return json::parse(out);
  }

  static tavrel::testing::FakeService* site_;
};
tavrel::testing::FakeService* WebFetch::site_ = nullptr;

// Each row is checked by fragments that must be in the text and fragments that must not. The
// second list shows that side columns, comments and markup were dropped rather than merely
// followed by the article.
TEST_F(WebFetch, ContentTypesAreMadeReadable) {
  struct Case {
    std::string path;
    Json extra;  // further arguments
    std::string extractor;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  // The /redirect/5 row pairs with /redirect/6 in FailuresBecomeTheErrorObject: five hops are
  // followed and a sixth is an error. Change both rows if the limit moves.
  const std::vector<Case> cases = {
      {"/page/news_article.html", Json::object(), "readability",
       {"# 城市轨道交通四号线今日开通\n\n", "经过五年建设", "## 换乘更加便捷"},
       {"热点排行", "网友评论", "版权所有", "<p>"}},
      {"/page/blog_post.html", Json{{"extractMode", "text"}}, "readability",
       {"# Why We Moved Our Build", "What we measured", "unstable cache keys", "make -j64 all && make test"},
       {"### ", "](https://", "Recent Posts", "remote execution"}},
      {"/page/gbk_notice.html", Json::object(), "readability",
       {"# 县志办公室关于征集地方史料的通知", "征集范围包括文字资料", "联系电话"}, {"通知公告"}},
      {"/doctype-octets", Json::object(), "readability", {"# Octets", "Served with the wrong type"}, {"<"}},
      {"/invalid-utf8", Json::object(), "readability", {"Before \uFFFD", "after, a paragraph"}, {}},
      {"/deep?n=100000", Json::object(), "readability", {"Deep inside, the article text is still here"}, {}},
      {"/plain", Json::object(), "raw", {"line one\n  line two, 第二行\n"}, {}},
      {"/redirect/5", Json::object(), "raw", {"arrived"}, {}},
  };
  WebFetchTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Json args = c.extra;
    args["url"] = url(c.path);
    const Json out = fetch(tool, args);
    // A failed fetch gives an object without "text", so the test stops here and prints it instead
    // of reading fields that do not exist.
    ASSERT_TRUE(out.contains("text")) << out.dump();
    // "url" repeats the address as it was asked for, even in the /redirect/5 row, where the page
    // came from another address. The status below is that of the last answer, hence 200 there too.
    EXPECT_EQ(out["url"], url(c.path));
    EXPECT_EQ(out["status"], 200);
    EXPECT_EQ(out["extractor"], c.extractor);
    EXPECT_EQ(out["truncated"], false);
    const std::string text = out["text"].get<std::string>();
    for (const auto& want : c.contains) EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
    for (const auto& unwanted : c.absent) EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n---\n" << text;
  }
}

TEST_F(WebFetch, ResultObjectIsWrittenExactly) {
  WebFetchTool tool;
  const std::string out = tavrel::testing::call_tool(tool, Json{{"url", url("/plain")}}, 20s);
  EXPECT_EQ(out, "{\"url\": \"" + url("/plain") + "\", \"finalUrl\": \"" + url("/plain") +
                     "\", \"status\": 200, \"extractor\": \"raw\", \"truncated\": false, \"length\": 25, "
                     "\"text\": \"line one\\n  line two, \\u7b2c\\u4e8c\\u884c\\n\"}");

  // JSON is re-indented by two spaces with non-ASCII escaped; the redirect's target is reported.
  const Json json_out = fetch(tool, Json{{"url", url("/api/items")}});
  // The doubled backslashes below mean that the escapes are part of the text itself: after the
  // outer object is parsed, "text" still holds a backslash, a "u" and four hex digits.
  EXPECT_EQ(json_out["extractor"], "json");
  EXPECT_EQ(json_out["text"],
            "{\n  \"items\": [\n    {\n      \"id\": 1,\n      \"name\": \"\\u8336\"\n    },\n    {\n      \"id\": 2,\n"
            "      \"name\": \"caf\\u00e9\"\n    }\n  ],\n  \"total\": 2\n}");
  const Json redirected = fetch(tool, Json{{"url", url("/redirect/3")}});
  // The number in the path counts down at each hop, so /redirect/3 ends at /redirect/0.
  EXPECT_EQ(redirected["finalUrl"], url("/redirect/0"));

  // Cut to exactly the limit, in characters, whether given per call or as the tool's setting.
  const Json cut = fetch(tool, Json{{"url", url("/repeat?n=300&c=%E8%8C%B6")}, {"maxChars", 100}});
  // The page is 300 times a character that takes three bytes in UTF-8, 900 bytes in all. A limit
  // of 100 must leave 100 characters, or 300 bytes; a cut by bytes would leave 33 characters and a
  // broken one.
  EXPECT_EQ(cut["truncated"], true);
  // Length describes the text after the cut, not the 300 characters of the page.
  EXPECT_EQ(cut["length"], 100);
  // Comparing the whole text also rules out an ellipsis or other marker added after the cut.
  EXPECT_EQ(cut["text"], [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "茶";
    return s;
  }());
  // Here the limit comes from the constructor and no maxChars is passed. The two fetches sit on
  // either side of the edge: 300 characters are cut to 150, while exactly 150 pass whole and are
  // not marked as truncated.
  WebFetchTool small(150);
  EXPECT_EQ(fetch(small, Json{{"url", url("/repeat?n=300")}})["length"], 150);
  EXPECT_EQ(fetch(small, Json{{"url", url("/repeat?n=150")}})["truncated"], false);

  // The fixed user agent goes out with every fetch.
  const Json seen = http_json(url("/requests"));
  // With an empty log the loop below would pass without checking anything.
  ASSERT_FALSE(seen.empty());
  // Requests for /requests are skipped because http_json makes them, not the tool, and they do not
  // carry its user agent.
  for (const Json& r : seen)
    if (r["path"] != "/requests") EXPECT_EQ(r["user_agent"], "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_7_2) AppleWebKit/537.36");
}

// A failure does not surface as an exception: the tool returns an object with exactly two keys,
// "error" first and then the address as given. The rows cover addresses refused by validation,
// redirects, HTTP errors, oversized bodies and a refused connection.
TEST_F(WebFetch, FailuresBecomeTheErrorObject) {
  struct Case {
    std::string url;
    std::string error_part;  // must occur in "error"
  };
  // The two /huge rows expect the same figure in the message, so the size limit must hold
  // whichever way the server is told to send the body.
  const std::vector<Case> cases = {
      {"ftp://example.com/file", "URL validation failed: Only http/https allowed, got 'ftp"},
      {"example.com/page", "URL validation failed: Only http/https allowed, got 'none"},
      {"http:///only/a/path", "URL validation failed: Missing domain"},
      {"https://[::1/x", "URL validation failed: Invalid IPv6 URL"},
      {url("/redirect/6"), "redirect"},
      {url("/loop"), "redirect"},
      {url("/status/404"), "HTTP 404 Not Found"},
      {url("/status/500"), "HTTP 500"},
      {url("/huge?declared=0"), "10485760"},
      {url("/huge?declared=1"), "10485760"},
      {"http://127.0.0.1:9/", "connect"},
  };
  WebFetchTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string raw = tavrel::testing::call_tool(tool, Json{{"url", c.url}}, 20s);
    const Json out = json::parse(raw);
    // Checked with ASSERT because the lines below read both keys; a successful result has more
    // than two and stops the test here.
    ASSERT_EQ(out.size(), 2u) << raw;
    EXPECT_EQ(out.begin().key(), "error");
    EXPECT_EQ(out["url"], c.url);
    EXPECT_NE(out["error"].get<std::string>().find(c.error_part), std::string::npos) << raw;
  }
  // The scheme check keeps its unclosed quote, byte for byte.
  EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"url", "ftp://x/y"}}, 5s),
            "{\"error\": \"URL validation failed: Only http/https allowed, got 'ftp\", \"url\": \"ftp://x/y\"}");
}

TEST_F(WebFetch, SilentServerEndsInTheTimeLimitAndCancellationIsPrompt) {
  // The three times must stay well apart: the tool gives up after 1s, the page would take 30s, and
  // the test allows 10s. That bound is also below the 20s that fetch() grants, so an end brought
  // about by the helper's limit would not pass.
  WebFetchTool quick(WebFetchTool::kDefaultMaxChars, 1s);
  const auto start = std::chrono::steady_clock::now();
  const Json out = fetch(quick, Json{{"url", url("/slow?delay=30")}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(out.contains("error")) << out.dump();
  EXPECT_NE(out["error"].get<std::string>().find("timeout"), std::string::npos) << out.dump();

  // A turn interrupted while the page is still coming stops waiting at once.
  WebFetchTool patient;
  // The coroutine is run by hand here, not through call_tool, because the test needs a
  // cancellation slot to interrupt it. Nothing starts until run_for drives the context.
  boost::asio::io_context ctx;
  bool cancelled = false;
  boost::asio::cancellation_signal signal;
  boost::asio::co_spawn(ctx, patient.execute(Json{{"url", url("/slow?delay=30")}}, tavrel::testing::no_turn()),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::string) {
                          // Cancellation has to come out as an exception. If the tool turned it
                          // into its usual error object, the handler would get a string and a null
                          // exception pointer, and the flag would stay false.
                          cancelled = e != nullptr;
                        }));
  // The 200ms let the request get under way first, so that the wait for the page is what gets
  // interrupted.
  boost::asio::steady_timer timer(ctx, 200ms);
  // A coroutine started by co_spawn reacts by default to terminal cancellation and ignores the
  // weaker kinds, so the type matters here.
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  // Returns early once no work is left. If the signal had no effect, the 5s would run out long
  // before the 30s page arrives and the handler would not have set the flag.
  ctx.run_for(5s);
  EXPECT_TRUE(cancelled);
}

// ---------------------------------------------------------------------------------------------
// The cloud-backed tools

class CloudTools : public ::testing::Test {
 protected:
  // The order matters: the service must be running before its address is known, and the settings
  // are reloaded last so that they pick up the variable.
  void SetUp() override {
    cloud_ = std::make_unique<tavrel::testing::FakeService>("fake_cloud.py");
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_CLOUD_API_BASE", cloud_->url());
    config::reload_settings();
  }
  // The variable is dropped before the reload; the other way round, the settings would keep the
  // address of a service that is about to go away.
  void TearDown() override {
    env_.reset();
    config::reload_settings();
  }

  // Sets the answers for one path. "replies" is an array, and its items use "body" for JSON,
  // "raw_body" for text sent as it is, and optionally "status" and "delay".
  void script(const std::string& path, const Json& replies) {
    http_json(cloud_->url() + "/_control/script", "POST", json::dumps(Json{{"path", path}, {"replies", replies}}));
  }
  // Calls to the control endpoints are not in this log, which is why the tests can expect it to be
  // empty or to hold exactly one request.
  Json requests() { return http_json(cloud_->url() + "/_control/requests"); }

  // Declared first, so the temporary home exists before the service starts and outlasts it.
  tavrel::testing::TempHome home_;
  std::unique_ptr<tavrel::testing::FakeService> cloud_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
};

TEST_F(CloudTools, SearchNeedsALoginAndSendsNothingWithout) {
  WebSearchTool tool;
  // A missing token and an empty one both count as not logged in.
  for (const std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const TurnContext t = logged_in(token);
    EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"query", "天气"}}, 5s, t), "Error: 搜索功能需要登录，请先登录");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudTools, SearchResultsAreListedWithTheAllowance) {
  const TurnContext t = logged_in("tok-1");
  // Longer than the 200 characters a summary may have; the expected text below has 200 of them
  // followed by "...".
  const std::string long_snippet(300, 's');
  // The three results show how gaps are treated. A missing title becomes N/A, a missing or empty
  // source or summary loses its line, and the link line stays even when there is no link, as in
  // the third result.
  script("/api/web/search",
         Json::array({{{"body",
                        {{"results",
                          Json::array({{{"title", "北京天气"}, {"url", "https://w.example/bj"}, {"content", "晴，5°C"},
                                        {"media", "天气网"}},
                                       {{"url", "https://x.example"}, {"content", long_snippet}, {"media", ""}},
                                       Json::object()})},
                         {"remaining", 17},
                         {"max", 20},
                         {"reset_info", {{"date", "2026-12-16"}, {"time", "00:00"}}}}}}}));
  WebSearchTool tool;
  const std::string out = tavrel::testing::call_tool(tool, Json{{"query", "北京 天气"}}, 10s, t);
  EXPECT_EQ(out,
            "Results for: 北京 天气\n\n"
            "1. 北京天气\n   来源: 天气网\n   链接: https://w.example/bj\n   摘要: 晴，5°C\n\n"
            "2. N/A\n   链接: https://x.example\n   摘要: " + std::string(200, 's') + "...\n\n"
            "3. N/A\n   链接: \n\n"
            "[剩余搜索次数: 17/20，将在2026-12-16 00:00重置]");
  const Json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/api/web/search");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  // The call gave no count, so 10 is the default. The whole body is compared, so an additional
  // field would fail the test as well.
  EXPECT_EQ(sent[0]["body"], (Json{{"query", "北京 天气"}, {"count", 10}}));
}

TEST_F(CloudTools, SearchAnswersAndCounts) {
  const TurnContext t = logged_in("tok");
  struct Case {
    std::string name;
    Json args;
    Json reply;
    std::string expected;
    // The count that must reach the service, which can differ from the argument: 0 is sent as 10,
    // while 7 and 50 go out unchanged.
    int64_t count_sent;
  };
  // Has neither source nor summary, so each expected listing is just a title and a link.
  const Json one = Json::array({{{"title", "T"}, {"url", "u"}}});
  // The allowance falls back to the bare number unless both the total and the reset time can be
  // used: max 0 gives "0" although a date is present, and an empty reset_info gives "1" rather
  // than "1/5". For a 403 the service's own message is shown if it can be read at error.message,
  // otherwise a fixed text.
  const std::vector<Case> cases = {
      {"no results", Json{{"query", "q"}}, {{"body", {{"results", Json::array()}}}}, "No results for: q", 10},
      {"count 0 asks for 10", Json{{"query", "q"}, {"count", 0}}, {{"body", {{"results", one}, {"remaining", 3}}}},
       "Results for: q\n\n1. T\n   链接: u\n\n[剩余搜索次数: 3]", 10},
      {"max 0 has no total", Json{{"query", "q"}, {"count", 7}},
       {{"body", {{"results", one}, {"remaining", 0}, {"max", 0}, {"reset_info", {{"date", "d"}, {"time", "t"}}}}}},
       "Results for: q\n\n1. T\n   链接: u\n\n[剩余搜索次数: 0]", 7},
      {"empty reset info", Json{{"query", "q"}, {"count", 50}},
       {{"body", {{"results", one}, {"remaining", 1}, {"max", 5}, {"reset_info", Json::object()}}}},
       "Results for: q\n\n1. T\n   链接: u\n\n[剩余搜索次数: 1]", 50},
      {"expired login", Json{{"query", "q"}}, {{"status", 401}, {"body", Json::object()}},
       "Error: 未登录或登录已过期，请重新登录", 10},
      {"refusal with a message", Json{{"query", "q"}}, {{"status", 403}, {"body", {{"error", {{"message", "本月搜索次数已用完"}}}}}},
       "Error: 本月搜索次数已用完", 10},
      {"refusal without JSON", Json{{"query", "q"}}, {{"status", 403}, {"raw_body", "Forbidden"}},
       "Error: 搜索次数不足或套餐不支持搜索", 10},
      {"refusal without a message", Json{{"query", "q"}}, {{"status", 403}, {"body", {{"error", "no"}}}},
       "Error: 搜索次数不足或套餐不支持搜索", 10},
      {"server error", Json{{"query", "q"}}, {{"status", 502}, {"body", Json::object()}}, "Error: 搜索服务异常 (HTTP 502)", 10},
  };
  WebSearchTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the replies and the log of the previous row, so that exactly one request is expected
    // below.
    http_json(cloud_->url() + "/_control/reset", "POST");
    script("/api/web/search", Json::array({c.reply}));
    EXPECT_EQ(tavrel::testing::call_tool(tool, c.args, 10s, t), c.expected);
    const Json sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["count"], c.count_sent);
  }

  // An answer that is not JSON, a service that is too slow, one that is not there.
  http_json(cloud_->url() + "/_control/reset", "POST");
  script("/api/web/search", Json::array({{{"raw_body", "<html>oops</html>"}}}));
  // Just the start is compared, since what follows the dash depends on the parser's wording.
  EXPECT_TRUE(tavrel::testing::call_tool(tool, Json{{"query", "q"}}, 10s, t).starts_with("Error: 搜索失败 - "));
  script("/api/web/search", Json::array({{{"delay", 3}, {"body", {{"results", Json::array()}}}}}));
  // The reply is held back for 3s against a limit of 500ms. A timeout has its own message, not the
  // general failure text.
  WebSearchTool impatient(500ms);
  EXPECT_EQ(tavrel::testing::call_tool(impatient, Json{{"query", "q"}}, 10s, t), "Error: 搜索请求超时，请重试");
  // Nested inside the fixture's own setting of the same variable. This one ends with the test
  // body, before TearDown drops the outer one and reloads the settings.
  tavrel::testing::ScopedEnv nowhere("TAVREL_CLOUD_API_BASE", "http://127.0.0.1:9");
  config::reload_settings();
  // The tool was built before the address changed, so this also shows that the cloud address is
  // not fixed at construction.
  EXPECT_TRUE(tavrel::testing::call_tool(tool, Json{{"query", "q"}}, 10s, t).starts_with("Error: 搜索失败 - HTTP connect error"));
}

// ---------------------------------------------------------------------------------------------
// web_search through a SearXNG instance or the Brave Search API (no login needed for either)

class SearchBackends : public ::testing::Test {
 protected:
  // The fake is started with the one key it accepts; the tests pass "k-1" for success and another
  // value for a refusal.
  static void SetUpTestSuite() { search_ = new tavrel::testing::FakeService("fake_search.py", {"--brave-key", "k-1"}); }
  static void TearDownTestSuite() {
    delete search_;
    search_ = nullptr;
  }
  // The slash at the end of the address is deliberate: the tests expect paths such as "/search",
  // so joining must not double it. The server must already be running, as its address is read
  // here.
  static config::WebSearchConfig backend(std::string provider, std::string key = "") {
    config::WebSearchConfig c;
    c.provider = std::move(provider);
    c.base_url = search_->url() + "/";
    c.api_key = std::move(key);
    return c;
  }
  // Takes the newest entry because the log is shared by the suite. At least one request must have
  // been made before.
  static Json last_request() { return http_json(search_->url() + "/_control/requests").back(); }
  static tavrel::testing::FakeService* search_;
};
tavrel::testing::FakeService* SearchBackends::search_ = nullptr;

TEST_F(SearchBackends, ResultsAreListedAsTheCloudListsThem) {
  // No login token is set: only the cloud needs one.
  WebSearchTool searxng(backend("searxng"));
  // The listing has the cloud's layout but no allowance note, and it ends with the newline of its
  // last line.
  EXPECT_EQ(tavrel::testing::call_tool(searxng, Json{{"query", "北京 天气"}, {"count", 2}}, 10s),
            "Results for: 北京 天气\n\n"
            "1. 北京 天气 result 1\n   链接: https://example.org/1\n   摘要: About 北京 天气, part 1.\n\n"
            "2. 北京 天气 result 2\n   链接: https://example.org/2\n   摘要: About 北京 天气, part 2.\n");
  Json sent = last_request();
  EXPECT_EQ(sent["path"], "/search");
  // No count is sent to SearXNG, so the limit of 2 has to be applied to the results that come
  // back. Brave, below, is given the count in its query.
  EXPECT_EQ(sent["query"], (Json{{"q", "北京 天气"}, {"format", "json"}}));

  WebSearchTool brave(backend("brave", "k-1"));
  EXPECT_EQ(tavrel::testing::call_tool(brave, Json{{"query", "tea"}, {"count", 1}}, 10s),
            "Results for: tea\n\n1. tea page 1\n   来源: Site 1\n   链接: https://brave.example/1\n"
            "   摘要: tea described, 1.\n");
  sent = last_request();
  EXPECT_EQ(sent["path"], "/res/v1/web/search");
  EXPECT_EQ(sent["query"], (Json{{"q", "tea"}, {"count", "1"}}));
  EXPECT_EQ(sent["headers"]["x-subscription-token"], "k-1");
  EXPECT_EQ(sent["headers"]["accept"], "application/json");

  // Brave takes at most 20 a request; the rest of the counts are cut here.
  const std::string fifty = tavrel::testing::call_tool(brave, Json{{"query", "tea"}, {"count", 50}}, 10s);
  // Shows that the 20 results are still listed after the count was lowered from 50.
  EXPECT_NE(fifty.find("20. tea page 20"), std::string::npos);
  EXPECT_EQ(last_request()["query"]["count"], "20");
  EXPECT_EQ(tavrel::testing::call_tool(searxng, Json{{"query", "results:0"}}, 10s), "No results for: results:0");
}

TEST_F(SearchBackends, FailuresReadAsTheCloudsDo) {
  struct Case {
    std::string name;
    config::WebSearchConfig backend;
    // The fake picks its behaviour from the query text: "rate-limit" and "slow" here, "results:0"
    // in the test above.
    std::string query;
    std::string expected;  // a prefix
  };
  // Starts from a working configuration and changes just the address, so the connection is the
  // sole thing that can fail.
  config::WebSearchConfig unreachable = backend("searxng");
  unreachable.base_url = "http://127.0.0.1:9";
  config::WebSearchConfig no_base = backend("searxng");
  no_base.base_url.clear();
  const std::vector<Case> cases = {
      {"wrong key", backend("brave", "wrong"), "q", "Error: 未登录或登录已过期，请重新登录"},
      {"rate limit", backend("brave", "k-1"), "rate-limit", "Error: 搜索服务异常 (HTTP 429)"},
      {"no key", backend("brave"), "q", "Error: 搜索失败 - tools.web.search.apiKey is not set"},
      {"no address", no_base, "q", "Error: 搜索失败 - tools.web.search.baseUrl is not set"},
      {"unreachable", unreachable, "q", "Error: 搜索失败 - HTTP connect error"},
      {"unknown provider", backend("bing"), "q", "Error: 搜索失败 - unknown tools.web.search.provider 'bing'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tool for each row, as the configuration is given at construction. Even an unknown
    // provider or a missing key is accepted there and reported when the tool is called.
    WebSearchTool tool(c.backend);
    // The second call, in the failure message, runs only if the check fails, because gtest does
    // not evaluate streamed values otherwise.
    EXPECT_TRUE(tavrel::testing::call_tool(tool, Json{{"query", c.query}}, 10s).starts_with(c.expected))
        << tavrel::testing::call_tool(tool, Json{{"query", c.query}}, 10s);
  }
  WebSearchTool impatient(backend("searxng"), 500ms);
  EXPECT_EQ(tavrel::testing::call_tool(impatient, Json{{"query", "slow"}}, 10s), "Error: 搜索请求超时，请重试");
}

// Complements SearchAnswersAndCounts, where a count of 50 is accepted. Here 80 is passed through
// the registry by tool name, and the refusal must come before anything is sent.
TEST_F(CloudTools, SearchCountAboveFiftyIsRefusedByValidation) {
  const TurnContext t = logged_in("tok");
  ToolRegistry registry;
  registry.register_tool(std::make_shared<WebSearchTool>());
  boost::asio::io_context ctx;
  std::string out;
  boost::asio::co_spawn(ctx, registry.execute("web_search", Json{{"query", "q"}, {"count", 80}}, t),
                        [&](std::exception_ptr, std::string r) { out = std::move(r); });
  ctx.run_for(5s);
  EXPECT_NE(out.find("Invalid parameters"), std::string::npos) << out;
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudTools, VisionChecksTheImageBeforeSending) {
  VisionTool tool;
  const auto dir = home_.path() / "pics";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "not an image";
  // Eight bytes of PNG signature are enough for these checks. The stream is a temporary that
  // closes at the end of the statement, so the file is complete before the tool opens it. With a
  // proper image in place, the missing login is the one reason left for the first refusal.
  std::ofstream(dir / "shot.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  // A call outside any turn has no login.
  EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"image", (dir / "shot.png").string()}, {"prompt", "p"}}, 5s),
            "Error: vision功能需要登录，请先登录");
  const TurnContext t = logged_in("tok");
  // Makes the relative name "notes.txt" in the last row resolve to the file written above. The
  // error still repeats the path as it was given.
  tavrel::testing::ScopedStartDir start(dir);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir / "missing.png").string(), "Error: Image file not found: " + (dir / "missing.png").string()},
      {dir.string(), "Error: Not a file: " + dir.string()},
      {"notes.txt", "Error: Unable to encode image or unsupported format: notes.txt"},
  };
  for (const auto& [image, expected] : cases)
    EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"image", image}, {"prompt", "p"}}, 5s, t), expected);
  EXPECT_TRUE(requests().empty());
}

TEST_F(CloudTools, VisionSendsTheImageAndReadsTheAnswer) {
  const TurnContext t = logged_in("tok-v");
  // The extension is in capitals on purpose; the type sent must still be image/png.
  const auto image = home_.path() / "chart.PNG";
  // The length is spelled out because the data contains zero bytes: 8 of signature, 4 of chunk
  // length and 4 for IHDR make 16. Built from the bare literal, the string would end at the first
  // zero, after 8 bytes.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  std::ofstream(image, std::ios::binary) << bytes;
  struct Case {
    std::string name;
    Json reply;
    std::string expected;
  };
  // Unlike web_search, the total is shown without a reset time, as in "0/20", and a remaining
  // count of 0 is still reported. The note depends on max being present and above 0. An empty
  // result is an error even if an allowance came with it.
  const std::vector<Case> cases = {
      {"answer without allowance", {{"body", {{"result", "一张柱状图"}}}}, "一张柱状图"},
      {"allowance without reset", {{"body", {{"result", "图"}, {"remaining", 0}, {"max", 20}}}}, "图\n\n[剩余vision次数: 0/20]"},
      {"allowance with reset",
       {{"body", {{"result", "图"}, {"remaining", 4}, {"max", 20}, {"reset_info", {{"date", "2026-12-16"}, {"time", "08:00"}}}}}},
       "图\n\n[剩余vision次数: 4/20，将在2026-12-16 08:00重置]"},
      {"max 0 has no note", {{"body", {{"result", "图"}, {"remaining", 4}, {"max", 0}}}}, "图"},
      {"max missing has no note", {{"body", {{"result", "图"}, {"remaining", 4}}}}, "图"},
      {"empty result", {{"body", {{"result", ""}, {"remaining", 4}, {"max", 5}}}}, "Error: Empty response from vision model"},
      {"missing result", {{"body", Json::object()}}, "Error: Empty response from vision model"},
      {"expired login", {{"status", 401}, {"body", Json::object()}}, "Error: 未登录或登录已过期，请重新登录"},
      {"refusal with a message", {{"status", 403}, {"body", {{"error", {{"message", "套餐已到期"}}}}}}, "Error: 套餐已到期"},
      {"refusal with JSON but no message", {{"status", 403}, {"body", {{"error", Json::object()}}}},
       "Error: vision次数不足或套餐不支持vision"},
      {"refusal without JSON", {{"status", 403}, {"raw_body", "denied"}}, "Error: vision次数不足或套餐不支持vision"},
      {"server error", {{"status", 500}, {"body", Json::object()}}, "Error: vision服务异常 (HTTP 500)"},
  };
  VisionTool tool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_json(cloud_->url() + "/_control/reset", "POST");
    script("/api/vision/analyze", Json::array({c.reply}));
    EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"image", image.string()}, {"prompt", "这是什么图？"}}, 10s, t), c.expected);
  }
  // The loop resets the log before each row, so this is the request of the last one. That row was
  // answered with a 500, which does not change what was sent.
  const Json sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/vision/analyze");
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer tok-v");
  // The comparison covers the full data URL, so the file must arrive byte for byte, zero bytes
  // included.
  EXPECT_EQ(sent[0]["body"], (Json{{"image", "data:image/png;base64," + base64::encode(bytes)}, {"prompt", "这是什么图？"}}));

  script("/api/vision/analyze", Json::array({{{"raw_body", "not json"}}}));
  EXPECT_TRUE(tavrel::testing::call_tool(tool, Json{{"image", image.string()}, {"prompt", "p"}}, 10s, t)
                  .starts_with("Error: vision失败 - "));
  script("/api/vision/analyze", Json::array({{{"delay", 3}, {"body", {{"result", "late"}}}}}));
  VisionTool impatient(500ms);
  EXPECT_EQ(tavrel::testing::call_tool(impatient, Json{{"image", image.string()}, {"prompt", "p"}}, 10s, t),
            "Error: vision请求超时，请重试");
}

}  // namespace

// With the user's own API chosen, "vision" asks that model (no login needed), the image as an
// OpenAI image_url part; "cloud" keeps the maker's service; a huge image is refused unread.
TEST(VisionOwnModel, AsksTheChosenApiWithTheImageAsADataUrl) {
  tavrel::testing::TempHome home;
  tavrel::testing::FakeService llm("fake_llm.py");
  // This fake takes a single reply object at a time, without the path and list that the cloud fake
  // expects.
  auto script = [&](const Json& reply) {
    http_json(llm.url() + "/_control/script", "POST", json::dumps(reply));
  };
  // The user's choice is read from this file in the home directory, so it must be written before
  // the tool is called.
  std::filesystem::create_directories(home.path() / ".tavrel");
  std::ofstream(home.path() / ".tavrel" / "active_provider.json")
      << json::dumps(Json{{"type", "custom"}, {"api_base", llm.url() + "/v1"}, {"api_key", "sk-v"}, {"model", "llava"}});
  const auto image = home.path() / "cat.png";
  std::ofstream(image, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  const Json args = {{"image", image.string()}, {"prompt", "what is it?"}};

  script(Json{{"content", "a cat"}});
  VisionTool tool;
  // No turn is passed, hence no login token, and the answer comes back without an allowance note.
  EXPECT_EQ(tavrel::testing::call_tool(tool, args, 10s), "a cat");
  const Json sent = http_json(llm.url() + "/_control/requests");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer sk-v");
  EXPECT_EQ(sent[0]["body"]["model"], "llava");
  // Refers into the parsed log above, which must stay alive while the parts are checked. The
  // prompt comes first and the image second.
  const Json& parts = sent[0]["body"]["messages"][0]["content"];
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", "what is it?"}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + base64::encode(std::string("\x89PNG\r\n\x1a\n", 8)));

  script(Json{{"status", 401}, {"error", {{"message", "bad key"}}}});
  EXPECT_TRUE(tavrel::testing::call_tool(tool, args, 10s).starts_with("Error: vision失败 - tavrel_llm."));

  // "cloud" ignores the choice and needs the login again.
  config::VisionToolConfig cloud;
  // Naming the provider in the tool's configuration takes precedence over active_provider.json,
  // which still points to the custom API.
  cloud.provider = "cloud";
  VisionTool cloud_tool(cloud);
  EXPECT_EQ(tavrel::testing::call_tool(cloud_tool, args, 10s), "Error: vision功能需要登录，请先登录");

  // Over 20 MB: refused before anything is read or sent (a sparse file of that size).
  const auto huge = home.path() / "huge.png";
  std::ofstream(huge, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8);
  // One byte above the limit is the smallest size that must be refused. The message rounds to one
  // decimal, so it reads 20.0 MB although the file is over 20.
  std::filesystem::resize_file(huge, VisionTool::kMaxImageBytes + 1);
  EXPECT_EQ(tavrel::testing::call_tool(tool, Json{{"image", huge.string()}, {"prompt", "p"}}, 10s),
            "Error: Image too large (20.0 MB; at most 20 MB): " + huge.string());
  // The two requests are the answered one and the one refused with 401. Neither the cloud tool nor
  // the huge image added another.
  EXPECT_EQ(http_json(llm.url() + "/_control/requests").size(), 2u);
}
