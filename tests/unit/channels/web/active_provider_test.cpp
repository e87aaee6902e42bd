#include <gtest/gtest.h>

#include "tavrel/channels/web/active_provider.hpp"

namespace tavrel::channels::web {
namespace {

using json::Json;

TEST(ActiveProviderReply, ShowsTheChoiceAndWhetherAKeyIsStoredNeverTheKey) {
  struct Case {
    const char* stored;
    const char* provider;
  };
  const Case cases[] = {
      // Nothing saved yet, or a file that is not a choice: the cloud's default.
      {"null", R"({"type":"cloud","model":"","api_base":"","has_key":false})"},
      {"[1,2]", R"({"type":"cloud","model":"","api_base":"","has_key":false})"},
      {R"({"type":"cloud","model":"openai/x"})", R"({"type":"cloud","model":"openai/x","api_base":"","has_key":false})"},
      {R"({"type":"custom","api_base":"http://h/v1","model":"m","api_key":"sk-secret","name":"Home"})",
       R"({"type":"custom","model":"m","api_base":"http://h/v1","name":"Home","has_key":true})"},
      {R"({"type":"custom","api_base":"http://h/v1","model":"m","api_key":""})",
       R"({"type":"custom","model":"m","api_base":"http://h/v1","has_key":false})"},
      // Members of the wrong kind read as absent; an unknown type is the cloud, as for the agent.
      {R"({"type":"custom","model":7,"api_key":{"k":"sk-x"},"name":""})",
       R"({"type":"custom","model":"","api_base":"","has_key":false})"},
      {R"({"type":"local","model":"m","api_key":"sk-y"})", R"({"type":"cloud","model":"m","api_base":"","has_key":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const Json reply = active_provider_reply(json::parse(c.stored));
    EXPECT_EQ(reply["type"], "active_provider");
    EXPECT_EQ(reply["provider"], json::parse(c.provider));
    const std::string text = json::dumps(reply);
    EXPECT_EQ(text.find("sk-"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tavrel::channels::web
