// What the Feishu channel reads of an event, and the window of processed message ids. The channel's
// traffic with the platform is driven end to end in tests/e2e/test_feishu.py.

#include "tavrel/channels/feishu/feishu_channel.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"

#include <gtest/gtest.h>

#include "tavrel/bus/queue.hpp"

namespace tavrel::channels::feishu {
namespace {

using json::Json;

// Builds message events as JSON text and checks what the parser and the duplicate filter make of
// them. This helper wraps a message and a sender in the envelope of a received message, so a test
// varies only the inner parts; the tests for other or malformed events write their JSON out in
// full. Parsing has three outcomes: a message, nothing for an event of another kind, or an
// exception for a wrong shape.
std::string event(const Json& message, const Json& sender) {
  Json e = Json::object();
  e["schema"] = "2.0";
  e["header"] = Json{{"event_id", "ev-1"}, {"event_type", "im.message.receive_v1"}};
  e["event"] = Json{{"sender", sender}, {"message", message}};
  return e.dump();
}

TEST(FeishuEventTest, ReadsTheMessageAndItsText) {
  const Json user = Json::parse(R"({"sender_id":{"open_id":"ou_1"},"sender_type":"user"})");
  struct Case {
    const char* type;
    // The platform sends the content as a string that itself holds JSON, so it is parsed a second
    // time. Valid JSON without a text key gives empty text, while a string that is not JSON is
    // passed on unchanged.
    const char* content;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"text", R"({"text":"hi there"})", "hi there"},
      {"text", R"({"other":1})", ""},
      {"text", "not json {", "not json {"},
      {"image", R"({"image_key":"k"})", "[image]"},
      {"audio", "{}", "[audio]"},
      {"file", "{}", "[file]"},
      {"sticker", "{}", "[sticker]"},
      {"post", "{}", "[post]"},
  };
  for (const Case& c : cases) {
    Json msg = Json{{"message_id", "om_1"}, {"chat_id", "oc_9"}, {"chat_type", "group"},
                    {"message_type", c.type}, {"content", c.content}};
    auto m = parse_message_event(event(msg, user));
    ASSERT_TRUE(m) << c.type;
    EXPECT_EQ(m->message_id, "om_1");
    EXPECT_EQ(m->chat_id, "oc_9");
    EXPECT_EQ(m->chat_type, "group");
    EXPECT_EQ(m->open_id, "ou_1");
    EXPECT_EQ(m->sender_type, "user");
    EXPECT_EQ(message_text(*m), c.text) << c.type << " " << c.content;
  }
  // No sender id at all.
  auto anonymous = parse_message_event(event(Json{{"message_id", "om_2"}, {"message_type", "text"}}, Json::object()));
  ASSERT_TRUE(anonymous);
  // A missing sender id is tolerated and leaves the field empty, unlike a field of the wrong type,
  // which throws.
  EXPECT_EQ(anonymous->open_id, "");
}

TEST(FeishuEventTest, OtherEventsAreIgnoredAndWrongShapesRefused) {
  EXPECT_EQ(parse_message_event(R"({"schema":"2.0","header":{"event_type":"im.chat.updated_v1"},"event":{}})"),
            std::nullopt);
  // Without a header the event is still just ignored, not treated as malformed.
  EXPECT_EQ(parse_message_event(R"({"event":{"type":"message_read"}})"), std::nullopt);
  const std::vector<std::string> bad = {
      "not json",
      "[1,2]",
      R"({"header":{"event_type":"im.message.receive_v1"}})",
      R"({"header":{"event_type":"im.message.receive_v1"},"event":"text"})",
      R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":[1]}})",
      R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"message_id":7}}})",
  };
  // Once the type says a message was received, a missing event, a non-object or a numeric
  // message_id must throw, so that it cannot pass for an event to ignore.
  for (const std::string& b : bad) EXPECT_ANY_THROW(parse_message_event(b)) << b;
}

TEST(FeishuChannelTest, RemembersTheLastThousandMessageIds) {
  bus::MessageBus bus;
  tavrel::channels::feishu::FeishuConfig cfg;
  FeishuChannel channel(cfg, bus);
  EXPECT_TRUE(channel._remember("m0"));
  EXPECT_FALSE(channel._remember("m0"));
  // Together with m0 this fills the window to exactly 1000 ids, with nothing pushed out yet.
  for (int i = 1; i < 1000; ++i) ASSERT_TRUE(channel._remember("m" + std::to_string(i)));
  EXPECT_FALSE(channel._remember("m0"));  // still among the last 1000
  // The lookup of m0 just above did not renew its place: it is still the oldest, so this id
  // displaces it.
  EXPECT_TRUE(channel._remember("m1000"));
  EXPECT_TRUE(channel._remember("m0"));   // pushed out by the 1001st
  // Adding m0 again pushed out only the oldest id, m1, so recent ones are still known.
  EXPECT_FALSE(channel._remember("m999"));
}

}  // namespace
}  // namespace tavrel::channels::feishu
