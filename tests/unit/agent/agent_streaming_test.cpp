// The answer's text while the model writes it: the loop publishes it as numbered deltas per model
// call, only while the bus has a consumer for them, and names the stream in the frame that ends it.

#include <gtest/gtest.h>

#include "support/agent_harness.hpp"

using namespace tavrel;
using namespace tavrel::testing;
using namespace std::chrono_literals;

namespace {

// A model that writes each answer in the given pieces (through on_text) before returning it; a
// piece "<restart>" stands for a retried call.
class WritingProvider : public ScriptedProvider {
 public:
  std::deque<std::vector<std::string>> pieces;

  awaitable<LLMResponse> chat(Json messages, ChatOptions options) override {
    if (!pieces.empty()) {
      auto mine = std::move(pieces.front());
      pieces.pop_front();
      for (const auto& p : mine) {
        if (p == "<restart>") {
          if (options.on_text_restart) options.on_text_restart();
        } else if (options.on_text) {
          options.on_text(p);
        }
      }
    }
    co_return co_await ScriptedProvider::chat(std::move(messages), std::move(options));
  }
};

std::vector<bus::ToolProgressEvent> deltas_of(const std::vector<bus::ToolProgressEvent>& events) {
  std::vector<bus::ToolProgressEvent> out;
  for (const auto& e : events)
    if (e.status == bus::TEXT_DELTA_STATUS) out.push_back(e);
  return out;
}

class AgentStreaming : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    provider_ = writer_;
  }
  // One turn through the bus; its reply.
  bus::OutboundMessage bus_turn(const std::string& text, const std::string& channel = "main") {
    std::optional<bus::OutboundMessage> got;
    const Json meta = {{"auth_token", "tok"}, {"client_id", "web_1"}};
    bus::InboundMessage msg = inbound(text, "desktop", meta, channel);
    with_running_loop([&]() -> awaitable<void> {
      co_await bus_.publish_inbound(std::move(msg));
      got = co_await bus_.consume_outbound_for(5s);
    });
    EXPECT_TRUE(got.has_value());
    return got.value_or(bus::OutboundMessage{});
  }
  std::shared_ptr<WritingProvider> writer_ = std::make_shared<WritingProvider>();
};

}  // namespace

TEST_F(AgentStreaming, DeltasPerModelCallEndedByTheThinkingEventAndTheReply) {
  make_loop();
  add_tool("list_dir", [](const Json&) { return std::string("a.md"); });
  bus_.add_delta_consumer();
  writer_->pieces = {{"\n ", "Let me", " look"}, {"Half an ans", "<restart>", "The ", "answer", "."}};
  writer_->steps = {reply(calls({tool_call("c1", "list_dir", Json::object())}, "\n Let me look")),
                    reply(answer("The answer."))};
  bus::OutboundMessage out = bus_turn("what is here?");
  EXPECT_EQ(out.content, "The answer.");

  const auto events = drained().progress;
  const auto deltas = deltas_of(events);
  ASSERT_EQ(deltas.size(), 6u);
  // First call: leading white space waits for the text and goes with it; numbered from 0.
  EXPECT_EQ(deltas[0].content, "\n Let me");
  EXPECT_EQ(deltas[1].content, " look");
  EXPECT_EQ(deltas[0].index, 0);
  EXPECT_EQ(deltas[1].index, 1);
  EXPECT_EQ(deltas[0].channel, "main");
  EXPECT_EQ(deltas[0].chat_id, "desktop");
  const std::string first = deltas[0].stream_id;
  EXPECT_EQ(deltas[1].stream_id, first);
  // The thinking event carries the whole text and the stream it ends, before the tool runs.
  auto thinking = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.tool_name == "thinking"; });
  ASSERT_NE(thinking, events.end());
  EXPECT_EQ(thinking->stream_id, first);
  EXPECT_EQ(thinking->content, "\n Let me look");
  // Second call: its own stream; the retried call starts again at 0.
  const std::string second = deltas[2].stream_id;
  EXPECT_NE(second, first);
  EXPECT_EQ(deltas[2].content, "Half an ans");
  std::vector<int64_t> numbers;
  for (size_t i = 2; i < deltas.size(); ++i) numbers.push_back(deltas[i].index);
  EXPECT_EQ(numbers, (std::vector<int64_t>{0, 0, 1, 2}));
  EXPECT_EQ(out.stream_id, second);  // the reply ends it
  // The stored answer is the response's, as ever.
  EXPECT_EQ(stored("main:desktop").back()["content"], "The answer.");
}

TEST_F(AgentStreaming, NothingIsPublishedWithoutAConsumerOrForBlankAnswers) {
  make_loop();
  writer_->pieces = {{"all ", "of it"}};
  writer_->steps = {reply(answer("all of it"))};
  bus::OutboundMessage out = bus_turn("hi");
  EXPECT_TRUE(deltas_of(drained().progress).empty());  // no window asked for text
  EXPECT_FALSE(out.stream_id.has_value());

  // White space alone (an empty answer, retried once) sends nothing; the reply names no stream.
  bus_.add_delta_consumer();
  writer_->pieces = {{" ", "\n"}, {"  "}};
  writer_->steps = {reply(answer(" \n")), reply(answer("  "))};
  out = bus_turn("hi again");
  EXPECT_TRUE(deltas_of(drained().progress).empty());
  EXPECT_FALSE(out.stream_id.has_value());

  // A bot channel sends one message per reply: its turns do not stream.
  writer_->pieces = {{"for ", "weixin"}};
  writer_->steps = {reply(answer("for weixin"))};
  out = bus_turn("hi", "weixin");
  EXPECT_EQ(out.content, "for weixin");
  EXPECT_TRUE(deltas_of(drained().progress).empty());
  EXPECT_FALSE(out.stream_id.has_value());

  // Scheduled turns answer their own way: they do not stream.
  writer_->pieces = {{"job ", "done"}};
  writer_->steps = {reply(answer("job done"))};
  EXPECT_EQ(run_sync(loop_->process_direct("run the job", "cron:j1", "main", "desktop", true)), "job done");
  EXPECT_TRUE(deltas_of(drained().progress).empty());
  bus_.remove_delta_consumer();
}
