// The agent loop when the conversation grows too long (overflow recovery, threshold compression and
// its cooldown), the rate-limit event, and the turn that answers a finished sub-agent.

#include <gtest/gtest.h>

#include <fstream>

#include "support/agent_harness.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using json::Json;
using tavrel::testing::answer;
using tavrel::testing::calls;
using tavrel::testing::reply;
using tavrel::testing::roles;
using tavrel::testing::tool_call;
using tavrel::testing::with_tokens;

namespace {

// The error that a scripted provider step raises in place of an answer.
providers::ContextOverflowError overflow() {
  return providers::ContextOverflowError("This model's maximum context length is 8192 tokens");
}

// Keeps the order of arrival and skips ordinary replies, which carry no "event_data". An event
// without a type gives an empty string, so it still shows up as a mismatch in a comparison.
std::vector<std::string> event_types(const std::vector<bus::OutboundMessage>& outbound) {
  std::vector<std::string> out;
  for (const auto& m : outbound)
    if (m.metadata.contains("event_data")) out.push_back(m.metadata.value("type", ""));
  return out;
}

}  // namespace

class AgentRecovery : public tavrel::testing::AgentFixture {
 protected:
  // `n` stored messages of today, so a compression has something to move.
  void fill_session(const std::string& key, int n) {
    // Filling goes through the loop's own session store, so make_loop() has to run first.
    auto s = loop_->sessions().get_or_create(key);
    for (int i = 0; i < n; ++i) {
      Json m = Json::object();
      m["role"] = i % 2 ? "assistant" : "user";
      // Roles alternate from "user" at 0, so an even `n` ends with an assistant message and the
      // next inbound message continues the alternation.
      m["content"] = "message " + std::to_string(i);
      m["timestamp"] = time::now_iso();
      s->append_message(m);
    }
    loop_->sessions().save(s);
  }
  // Asks the session store again on each call, so a call made in the middle of a turn sees the
  // reductions done so far.
  size_t rich_size(const std::string& key) { return loop_->sessions().get_or_create(key)->recent_rich_messages().size(); }
};

// Each case scripts a number of overflows and follows the recovery through three traces: the rich
// tail's size at the model calls, the events on the bus and the log. With the full tail the sizes
// go 30, 15, 0; a further overflow leads to compression, and one after that ends the turn with an
// error reply.
TEST_F(AgentRecovery, OverflowHalvesThenClearsTheRichTailThenCompresses) {
  struct Case {
    const char* name;
    bool start_with_empty_tail;
    bool compression_fails;
    // Overflow errors raised before the provider would answer "recovered". With 4, or when
    // compression fails, the turn ends before that answer is reached.
    int overflows;
    std::vector<size_t> rich_sizes;  // rich tail at each model call, as far as it is predictable
    std::string reply;
    std::vector<std::string> events;
    // Counted apart from `model_calls`: the failing case expects 9 compression calls but only 3
    // ordinary requests.
    int compression_model_calls;
    size_t model_calls;
  };
  const std::string persists =
      "Sorry, I encountered an error: Context still exceeds the model limit after reducing rich history and "
      "compressing the session.";
  // In the emptied case the incoming message is the only one in the tail, hence the first size of
  // 1, and half of 1 rounds down to 0.
  const std::vector<Case> cases = {
      {"full tail, overflow never cured", false, false, 4, {30, 15, 0}, persists,
       {"compression_started", "compression_completed"}, 1, 4},
      // Halving the one-message tail empties it, so clearing has nothing to do and compression
      // follows at once: the third attempt already comes after the compression.
      {"emptied tail skips clearing", true, false, 2, {1, 0, 0}, "recovered",
       {"compression_started", "compression_completed"}, 1, 3},
      {"compression fails three times", false, true, 3, {30, 15, 0},
       "Sorry, I encountered an error: LLM compression failed after 3 attempts: ",
       {"compression_started", "compression_failed"}, 9, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_loop();
    // A new chat for each case gives a new session key, so no case starts with the history or
    // compression state of the one before.
    const std::string chat = "u" + std::to_string(++n);
    const std::string key = "main:" + chat;
    fill_session(key, 120);
    // Comes after fill_session(), which would otherwise fill the tail again. The 120 stored
    // messages stay, so compression still has material.
    if (c.start_with_empty_tail) loop_->sessions().get_or_create(key)->clear_recent_rich_messages();
    // The checks below compare exact counts, so requests, compression calls and unused steps from
    // the previous case have to go.
    provider_->requests.clear();
    provider_->compression_calls = 0;
    provider_->compression_fails = c.compression_fails;
    provider_->steps.clear();
    for (int i = 0; i < c.overflows; ++i) provider_->steps.push_back(tavrel::testing::raise(overflow()));
    provider_->steps.push_back(reply(answer("recovered")));
    std::vector<size_t> seen;
    // The hook refers to `seen` and `key`, which live only for this round of the loop. It is
    // therefore removed once the loop has stopped and before any ASSERT can return.
    provider_->on_call = [&](const Json&) { seen.push_back(rich_size(key)); };

    log::Capture logs;
    std::vector<bus::OutboundMessage> got;
    with_running_loop([&]() -> awaitable<void> {
      co_await bus_.publish_inbound(tavrel::testing::inbound("继续", chat));
      while (true) {
        // Compression events travel on the same bus ahead of the reply, so reading goes on until a
        // message without "event_data" arrives. The time limit ends the wait if no reply comes.
        auto out = co_await bus_.consume_outbound_for(10s);
        if (!out) break;
        const bool is_reply = !out->metadata.contains("event_data");
        got.push_back(std::move(*out));
        if (is_reply) break;
      }
    });
    provider_->on_call = nullptr;

    ASSERT_FALSE(got.empty());
    // Only the start is compared, because the compression failure's text goes on with a detail
    // after the colon.
    EXPECT_TRUE(got.back().content.starts_with(c.reply)) << got.back().content;
    EXPECT_EQ(event_types(got), c.events);
    for (const auto& m : got) {
      if (!m.metadata.contains("event_data")) continue;
      EXPECT_EQ(m.metadata["event_data"]["session_key"], key);
      EXPECT_EQ(m.metadata["event_data"]["reason"], "overflow");
    }
    // Has to be fatal: the next line takes an iterator range of that length from `seen`.
    ASSERT_GE(seen.size(), c.rich_sizes.size());
    EXPECT_EQ(std::vector<size_t>(seen.begin(), seen.begin() + c.rich_sizes.size()), c.rich_sizes);
    EXPECT_EQ(provider_->requests.size(), c.model_calls);
    EXPECT_EQ(provider_->compression_calls, c.compression_model_calls);
    // Clearing is logged only where halving left something to clear, 15 messages in the full-tail
    // cases.
    EXPECT_EQ(logs.contains("cleared rich tail and retrying"), !c.start_with_empty_tail);
    EXPECT_TRUE(logs.contains("Context overflow detected after rich-tail reduction, compressing session"));
    // Only the first case overflows again after the compression, on its fourth call, and so
    // reaches the last error.
    if (c.overflows == 4) {
      EXPECT_TRUE(logs.contains("error|[Iteration 1] Context overflow persists after all recovery steps"));
    }
  }
}

// Compression prompted by token use is housekeeping after a successful answer, so its failure is
// reported as an event while the caller still gets the answer. In the overflow path the same
// failure becomes the reply.
TEST_F(AgentRecovery, ThresholdCompressionFailureIsAnnouncedAndTheTurnGoesOn) {
  make_loop();
  fill_session("cli:direct", 120);
  provider_->compression_fails = true;
  // The reported usage is what triggers compression: 130000 is above the limit of 120000 that the
  // log line names.
  provider_->steps = {reply(with_tokens(answer("fine"), 130000))};
  log::Capture logs;
  EXPECT_EQ(direct("hi"), "fine");
  EXPECT_TRUE(logs.contains(
      "warning|[Token Compression] Total tokens 130000 > 120000, triggering compression for session cli:direct"));
  const auto out = drained().outbound;
  EXPECT_EQ(event_types(out), (std::vector<std::string>{"compression_started", "compression_failed"}));
  const Json& failed = out[1].metadata["event_data"];
  EXPECT_EQ(failed["reason"], "threshold");
  EXPECT_TRUE(failed["error"].get<std::string>().starts_with("LLM compression failed after 3 attempts")) << failed;
  // The event is addressed by the session key, "cli:direct" split at its colon.
  EXPECT_EQ(out[1].channel, "cli");
  EXPECT_EQ(out[1].chat_id, "direct");
  // The answer must also reach the stored history, although the compression in the same turn
  // failed.
  EXPECT_EQ(stored("cli:direct").back()["content"], "fine");
}

// Two rounds in one turn both report 130000 tokens. The first compresses and starts the cooldown;
// the second is over the limit as well but may only halve the rich tail, so one compression call
// is expected in all.
TEST_F(AgentRecovery, ThresholdCompressionStartsACooldownThatShrinksTheRichTailInstead) {
  make_loop();
  // The tool call is what gives the turn its second model round.
  add_tool("probe", [](const Json&) { return "ok"; });
  fill_session("cli:direct", 120);
  provider_->steps = {reply(with_tokens(calls({tool_call("p", "probe", Json::object())}), 130000)),
                      reply(with_tokens(answer("fine"), 130000))};
  log::Capture logs;
  EXPECT_EQ(direct("hi"), "fine");
  EXPECT_EQ(provider_->compression_calls, 1);
  EXPECT_EQ(event_types(drained().outbound), (std::vector<std::string>{"compression_started", "compression_completed"}));
  EXPECT_TRUE(logs.contains(
      "warning|[Token Compression] Total tokens 130000 > 120000, compression is cooling down (20 rounds left), reduced "
      "rich tail by half"));
  // The round of the compression does not count; the next one does.
  auto session = loop_->sessions().get_or_create("cli:direct");
  // The log line of the second round still says 20, as the count drops to 19 after it.
  EXPECT_EQ(session->compression_cooldown_remaining(), 19);
  // Without compression there would be 124 messages: the 120 stored ones, the user's, the tool
  // call, its result and the answer.
  EXPECT_LE(session->messages.size(), 105u);
}

TEST_F(AgentRecovery, RateLimitRetriesAreAnnouncedToTheConversation) {
  make_loop();
  tavrel::testing::Step step = reply(answer("ok"));
  // The step still succeeds, but reports two retries first, and each is expected as an event of
  // its own.
  step.rate_limit_retries = 2;
  provider_->steps = {step};
  EXPECT_EQ(direct("hi", "main:desktop"), "ok");
  const auto out = drained().outbound;
  // Exactly two: direct() hands the answer back to its caller, so only the retry events are on the
  // bus.
  ASSERT_EQ(out.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[i].channel, "main");
    EXPECT_EQ(out[i].chat_id, "desktop");
    EXPECT_EQ(out[i].content, "");
    EXPECT_EQ(out[i].metadata["type"], "rate_limit_retry");
    // The whole object is compared, so an additional field fails the test too. Attempts count from
    // 1.
    const Json expected = {{"attempt", i + 1}, {"max_retries", 10}, {"reason", "rate_limit"},
                           {"error_detail", "Rate limit reached for requests"}};
    EXPECT_EQ(out[i].metadata["event_data"], expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Announcements of finished sub-agents

class AgentSystemMessage : public tavrel::testing::AgentFixture {};

// A finished sub-agent reports through the "system" channel, with the conversation it came from
// packed into the chat id as "channel:chat". The answer must go to that conversation and be stored
// under its key.
TEST_F(AgentSystemMessage, AnnouncementIsAnsweredInTheOriginConversation) {
  struct Case {
    const char* name;
    std::string chat_id;
    std::vector<tavrel::testing::Step> steps;
    std::string channel, chat, key, reply;
    std::vector<std::string> roles;
  };
  const auto notes = workspace_ / "notes.md";
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the tool reads it.
  std::ofstream(notes) << "notes";
  const std::vector<Case> cases = {
      {"channel and chat with a tool batch", "weixin:abc",
       {reply(calls({tool_call("r", "read_file", Json{{"path", notes.string()}})})), reply(answer("已完成"))},
       "weixin", "abc", "weixin:abc", "已完成", {"user", "assistant", "tool", "assistant"}},
      {"no colon: the terminal", "abc", {reply(answer("好"))}, "cli", "abc", "cli:abc", "好", {"user", "assistant"}},
      {"absent answer", "main:desktop", {reply(answer(std::nullopt))}, "main", "desktop", "main:desktop",
       "Background task completed.", {"user", "assistant"}},
      {"empty answer stays empty", "main:d2", {reply(answer(""))}, "main", "d2", "main:d2", "", {"user", "assistant"}},
  };
  const std::string report =
      "[Subagent 'research' completed successfully]\n\nTask: 查资料\n\nResult:\n找到了。\n\nSummarize this naturally for "
      "the user.";
  make_loop();
  // All cases share one queue of steps, so their order must match the order of the announcements.
  // The first case uses two steps, the others one each.
  for (const auto& c : cases) provider_->steps.insert(provider_->steps.end(), c.steps.begin(), c.steps.end());
  std::vector<std::optional<bus::OutboundMessage>> got;
  std::vector<size_t> first_request;
  with_running_loop([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      bus::InboundMessage announcement = tavrel::testing::inbound(report, c.chat_id, Json::object(), "system");
      announcement.sender_id = "subagent";
      // Remembers where each case's requests begin: 0, 2, 3 and 4. This holds because each reply
      // is awaited before the next announcement is published.
      first_request.push_back(provider_->requests.size());
      co_await bus_.publish_inbound(std::move(announcement));
      got.push_back(co_await bus_.consume_outbound_for(5s));
    }
  });
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(got[i]->channel, c.channel);
    EXPECT_EQ(got[i]->chat_id, c.chat);
    EXPECT_EQ(got[i]->content, c.reply);
    // An empty object shows that this is a plain reply and not an event.
    EXPECT_EQ(got[i]->metadata, Json::object());
    EXPECT_FALSE(got[i]->is_error);

    const auto file = stored(c.key);
    EXPECT_EQ(roles(file), c.roles);
    // The stored text carries a prefix naming the sender, whereas the model's request further down
    // starts with the bare report.
    EXPECT_EQ(file[0]["content"], "[System: subagent] " + report);
    EXPECT_EQ(file[0]["auto_generated"], true);
    EXPECT_EQ(file.back()["content"], c.reply);
    // The model is given the announcement itself as the newest message, with the time reminder.
    const std::string first_last = provider_->requests[first_request[i]].back()["content"];
    EXPECT_TRUE(first_last.starts_with(report + "\n\n<system-reminder>")) << first_last;
  }
}

// A user message reaches the same conversation while the announcement's answer is still being
// produced. Both answers must arrive, the summary first.
TEST_F(AgentSystemMessage, AnnouncementTurnsAreNotInterrupted) {
  make_loop();
  provider_->steps = {tavrel::testing::slow(answer("summary"), 400ms), reply(answer("hello back"))};
  bus::InboundMessage announcement = tavrel::testing::inbound("[Subagent 'a' failed]", "main:desktop", Json::object(), "system");
  announcement.sender_id = "subagent";
  std::vector<bus::OutboundMessage> got;
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(announcement);
    // Waits until the slow model call is under way; otherwise the user's message could arrive
    // before there is a turn to interrupt.
    co_await tavrel::testing::eventually([&] { return provider_->requests.size() == 1; });
    co_await bus_.publish_inbound(tavrel::testing::inbound("hello", "desktop"));
    for (int i = 0; i < 2; ++i) {
      auto out = co_await bus_.consume_outbound_for(5s);
      if (out) got.push_back(std::move(*out));
    }
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].content, "summary");
  EXPECT_EQ(got[1].content, "hello back");
}
