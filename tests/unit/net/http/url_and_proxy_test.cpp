// URLs as the HTTP client splits them, Location headers resolved against them, and the NO_PROXY
// rules, as tables.

#include <gtest/gtest.h>

#include "tavrel/net/http/proxy.hpp"
#include "tavrel/net/http/url.hpp"

using namespace tavrel::net::http;

TEST(HttpUrl, SplitsWhatTheConnectionAndTheRequestLineNeed) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string target, host_header, error;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM", "example.com", 80, "/", "example.com", ""},
      {"https://h:8443/a/b?c=d#frag", "h", 8443, "/a/b?c=d", "h:8443", ""},
      {"https://user:pw@h/x", "h", 443, "/x", "h", ""},
      {"http://[::1]:9/p", "::1", 9, "/p", "[::1]:9", ""},
      {"http://h?q", "h", 80, "/?q", "h", ""},
      {"ftp://h/x", "", 0, "", "", "Protocol \"ftp\" not supported"},
      {"h/x", "", 0, "", "", "URL using bad/illegal format or missing URL"},
      {"http://h:99999/", "", 0, "", "", "URL using bad/illegal format or missing URL"},
      {"http:///x", "", 0, "", "", "URL using bad/illegal format or missing URL"},
      {"http://h/a b", "", 0, "", "", "URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    auto u = parse_http_url(c.url, error);
    if (!c.error.empty()) {
      EXPECT_FALSE(u);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(u) << error;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
}

TEST(HttpUrl, ResolvesLocationsAgainstTheirUrl) {
  const std::string base = "http://h:8/a/b/c?q=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://other/x", "https://other/x"},  {"//other/y", "http://other/y"},
      {"/root", "http://h:8/root"},            {"d", "http://h:8/a/b/d"},
      {"../d?z", "http://h:8/a/d?z"},          {"../../../../d", "http://h:8/d"},
      {"?r=2", "http://h:8/a/b/c?r=2"},        {"./", "http://h:8/a/b/"},
      {"/x/./y/../z#f", "http://h:8/x/z"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(resolve_reference(base, ref), expected) << ref;
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    std::string list, host;
    int port;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"*", "anything", 80, true},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {"example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {"a.org, example.com", "EXAMPLE.com", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"127.0.0.1", "127.0.0.1", 5000, true},
      {"::1", "::1", 80, true},
      {"[::1]:81", "::1", 80, false},
      {"", "example.com", 80, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host, static_cast<uint16_t>(c.port)), c.direct) << c.list << " / " << c.host;
}
