/*
 * Exercises the built-in chat page without a socket, by calling its handler directly and by
 * scanning the embedded files as text. The first test sends methods and paths through serve and
 * checks the status, type and security headers of each answer. The second collects the embedded
 * paths and then looks up every reference its pattern finds in the file bodies. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "tavrel/channels/web/chat_page.hpp"

namespace tavrel::channels::web {
namespace {

// The name must match exactly, including case, and the first match wins. A missing header gives an
// empty string, which then fails the comparisons in the caller.
std::string header(const net::PageResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return {};
}

// If the handler gives no answer, the expectation records the failure and a default response is
// returned, so the caller never dereferences an empty optional.
net::PageResponse serve(std::string method, std::string target) {
  net::PageRequest req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto r = serve_chat_page(req);
  EXPECT_TRUE(r.has_value());
  return r.value_or(net::PageResponse{});
}

TEST(ChatPage, AnswersCarryTypeAndPolicyWhateverTheOutcome) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* type_prefix;
  };
  // Query and fragment are cut off before the lookup, and the remaining path must match exactly: a
  // trailing slash, a double slash, ".." or a missing leading slash gives 404. Methods other than
  // GET and HEAD get 405 even for a path that exists.
  const Case cases[] = {
      {"GET", "/", 200, "text/html"},
      {"GET", "/?token=x#top", 200, "text/html"},
      {"HEAD", "/index.html", 200, "text/html"},
      {"GET", "/app.js", 200, "text/javascript"},
      {"GET", "/markdown.js", 200, "text/javascript"},
      {"GET", "/app.css", 200, "text/css"},
      {"GET", "/app.js/", 404, "text/plain"},
      {"GET", "/../index.html", 404, "text/plain"},
      {"GET", "//index.html", 404, "text/plain"},
      {"GET", "index.html", 404, "text/plain"},
      {"POST", "/", 405, "text/plain"},
      {"OPTIONS", "/app.js", 405, "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto r = serve(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.content_type.starts_with(c.type_prefix)) << r.content_type;
    EXPECT_TRUE(header(r, "Content-Security-Policy").starts_with("default-src 'self'"));
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    // This covers HEAD too, so the handler returns the body for it as well.
    if (c.status == 200) EXPECT_FALSE(r.body.empty());
  }
}

// The page names its files by path; each one it names must be compiled in, or the page loads
// without its script or style and nothing but the unit tests would notice before a browser does.
TEST(ChatPage, EveryFileThePageRefersToIsEmbedded) {
  std::set<std::string> embedded;
  for (const PageFile& f : chat_page_files()) embedded.emplace(f.path);
  ASSERT_TRUE(embedded.contains("/index.html"));
  // Group 1 catches root-relative href and src values, group 2 the file name of a module import.
  // Only one of them matches at a time; "./markdown.js" yields "markdown.js" and gets its slash
  // added below.
  const std::regex reference(R"re((?:href|src)="(/[^"]*)"|from '\./([^']+)')re");
  size_t references = 0;
  for (const PageFile& f : chat_page_files()) {
    // The regex iterators point into this string, so it has to be a named copy that outlives the
    // loop.
    const std::string body(f.body);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), reference); it != std::sregex_iterator(); ++it) {
      const std::string path = (*it)[1].matched ? (*it)[1].str() : "/" + (*it)[2].str();
      EXPECT_TRUE(embedded.contains(path)) << f.path << " refers to " << path;
      ++references;
    }
    // Nothing fetched from elsewhere, no markup built from strings, nothing inline that the policy
    // would block.
    for (const char* banned : {"src=\"http", "href=\"http", "url(http", "from 'http", ".innerHTML", ".outerHTML",
                               "insertAdjacentHTML", "document.write"})
      EXPECT_EQ(body.find(banned), std::string::npos) << f.path << " holds " << banned;
    if (f.path.ends_with(".html")) {
      // The closing bracket right after the name limits this to script tags without attributes; a
      // tag with src does not match.
      EXPECT_EQ(body.find("<script>"), std::string::npos);
      EXPECT_EQ(body.find("style="), std::string::npos);
    }
  }
  // Without this, a pattern that no longer matched anything would let the test pass with no
  // reference checked.
  EXPECT_GE(references, 3u);
}

}  // namespace
}  // namespace tavrel::channels::web
