// Permission questions of a bot chat's turn: asked in the chat and shown on the desktop, answered by
// the turn's sender with a numbered reply (or a button), the first answer wins, and the time limit.

#include <gtest/gtest.h>

#include <fstream>

#include "support/run_loop.hpp"
#include "support/temp_home.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/base.hpp"
#include "tavrel/channels/feishu/feishu_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::channels {
namespace {

using namespace std::chrono_literals;
using agent::permissions::PermissionChecker;
using agent::permissions::PermissionDecision;
using json::Json;
namespace stdfs = std::filesystem;

// A channel with nothing behind it: what the tests drive is the base's question handling.
class ChatChannel : public BaseChannel {
 public:
  // The name "chat" given to the base is what ties this channel to its questions: the tests pass
  // the same name to check_tool_call and expect the in-chat copy to be addressed to it.
  ChatChannel(bus::MessageBus& bus, std::vector<std::string> allow) : BaseChannel("chat", std::move(allow), bus) {}
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override { co_return; }
  awaitable<void> send(const bus::OutboundMessage&) override { co_return; }
  // A message from `sender` in `chat`: taken as an answer, or published for the agent.
  awaitable<bool> receive(std::string sender, std::string chat, std::string text) {
    // The answer check has to come first. A reply that settles a question ends here and is not
    // published, so the agent does not also see a bare "2" as a new message.
    if (_take_permission_answer(sender, chat, text)) co_return true;
    co_await _handle_message(sender, chat, text);
    co_return false;
  }
  bool button(const std::string& id, const std::string& sender, PermissionChoice choice) {
    // A click names its question by request id and brings the choice ready made, so no text is
    // parsed on this path. The sender is still passed along and decides whether the click counts.
    return _answer_permission(id, sender, "", choice);
  }
};

// The whole reply has to be an answer, not just its beginning: "12" and "1 please" give nullopt
// although both start with 1. Spaces around it, a closing full stop, a full-width digit and letter
// case do not matter, so " 2 " and "3。" count.
TEST(ChatQuestions, NumberedAndWrittenAnswersAreRecognisedAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<PermissionChoice>>> cases = {
      {"1", PermissionChoice::once},      {" 2 ", PermissionChoice::always}, {"3。", PermissionChoice::deny},
      {"２", PermissionChoice::always},   {"总是允许", PermissionChoice::always}, {"拒绝", PermissionChoice::deny},
      {"Allow once", PermissionChoice::once}, {"NO", PermissionChoice::deny},  {"12", std::nullopt},
      {"1 please", std::nullopt},         {"", std::nullopt},                {"允许访问吗", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_permission_answer(text), expected) << text;

  // Clicks come in two shapes: wrapped in "event" with the sender under "operator", or flat with
  // open_id at the top. The choice is a string in the payload and an int in the result, "2"
  // becoming 2. Other events and text that is not JSON must give nullopt rather than throw.
  const std::vector<std::pair<std::string, std::optional<std::pair<std::string, int>>>> clicks = {
      {R"({"schema": "2.0", "header": {"event_type": "card.action.trigger"}, "event": {"operator": {"open_id": "ou_a"},
          "action": {"value": {"tavrel_permission": "ab12cd34", "choice": "2"}}}})",
       std::make_pair(std::string("ou_a"), 2)},
      {R"({"open_id": "ou_b", "action": {"value": {"tavrel_permission": "ab12cd34", "choice": "3"}}})",
       std::make_pair(std::string("ou_b"), 3)},
      {R"({"event": {"action": {"value": {"tavrel_permission": "ab12cd34", "choice": "7"}}}})", std::nullopt},
      {R"({"header": {"event_type": "im.message.receive_v1"}, "event": {"message": {}}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [payload, expected] : clicks) {
    const auto got = feishu::parse_card_answer(payload);
    // A mismatch leaves the test here, so whenever got holds a value below, expected holds one too
    // and can be dereferenced.
    ASSERT_EQ(got.has_value(), expected.has_value()) << payload;
    if (got) EXPECT_EQ(std::make_pair(got->open_id, got->choice), *expected) << payload;
  }
}

class ChatQuestionsTest : public ::testing::Test {
 protected:
  ChatQuestionsTest() {
    // The two folders are siblings, so a file in outside is never under the workspace and reading
    // it needs permission.
    ws = home.path() / "ws";
    outside = home.path() / "outside";
    stdfs::create_directories(ws);
    stdfs::create_directories(outside);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before any test refers to it.
    std::ofstream(outside / "a.txt") << "x";
    checker = std::make_unique<PermissionChecker>(ws, bus, home.path() / "skills");
    checker->set_permission_mode("strict");
    channel = std::make_unique<ChatChannel>(bus, std::vector<std::string>{"alice", "bob"});
    // Attaching comes last because it needs both objects. From here on the checker's questions
    // reach the chat as well as the desktop.
    channel->attach_questions(*checker);
  }
  ~ChatQuestionsTest() override {
    // The channel is attached to the checker, so it is destroyed first, while the checker still
    // exists.
    channel.reset();
    checker.reset();
  }

  Json read_a() const { return Json{{"path", (outside / "a.txt").string()}}; }

  testing::TempHome home;
  stdfs::path ws, outside;
  // The bus is handed to both objects below it. Members are destroyed in reverse order, so
  // declaring it earlier keeps it alive until they are gone.
  bus::MessageBus bus;
  std::unique_ptr<PermissionChecker> checker;
  std::unique_ptr<ChatChannel> channel;
};

TEST_F(ChatQuestionsTest, TheTurnsSenderAnswersInTheChatAndTheFirstAnswerWins) {
  const std::string path = (outside / "a.txt").string();
  testing::run_loop([&]() -> awaitable<void> {
    // The turn started with alice's message in the group chat.
    co_await channel->receive("alice", "group-1", "看看这个文件");
    auto turn = co_await bus.consume_inbound_for(1s);
    // The ASSERT macros expand to a plain return, which a coroutine may not contain. The bodies
    // therefore use EXPECT and leave with co_return where going on would dereference an empty
    // optional.
    EXPECT_TRUE(turn.has_value());

    // The check stays suspended until somebody answers, so it runs as a task of its own. Awaiting
    // it directly would keep the test from ever sending the answer.
    auto check = co_await spawn(checker->check_tool_call("read_file", read_a(), "chat", "group-1"));
    auto desktop = co_await bus.consume_outbound_for(1s);
    auto in_chat = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(desktop && in_chat);
    if (!desktop || !in_chat) co_return;
    EXPECT_EQ(desktop->channel, "main");
    EXPECT_EQ(desktop->chat_id, "desktop");
    EXPECT_EQ(desktop->metadata["event_data"]["origin"], "chat:group-1");
    EXPECT_EQ(desktop->metadata["event_data"]["path"], path);
    EXPECT_EQ(in_chat->channel, "chat");
    EXPECT_EQ(in_chat->chat_id, "group-1");
    // The question is in Chinese because alice's message was. The "always" choice names the
    // folder, not the file, since the folder is what becomes trusted.
    EXPECT_EQ(in_chat->content, "需要你的授权：允许访问 " + path + " 吗？\n（“总是允许”会信任文件夹 " + outside.string() +
                                    "）\n回复数字：1 允许一次 / 2 总是允许 / 3 拒绝");

    // bob is allowed to talk to the bot, but it was alice who asked; "maybe" is no answer.
    EXPECT_FALSE(co_await channel->receive("bob", "group-1", "1"));
    // Bob's "1" was published as an ordinary message, so it is taken off the queue here.
    co_await bus.consume_inbound_for(1s);
    // The button follows the same rule as the text: the request id is right, but bob did not start
    // the turn, so the click is refused and the question stays open.
    EXPECT_FALSE(channel->button(desktop->metadata["event_data"]["request_id"], "bob", PermissionChoice::once));
    EXPECT_TRUE(co_await channel->receive("alice", "group-1", "2"));
    const PermissionDecision decision = co_await check.wait();
    EXPECT_TRUE(decision.allowed);
    EXPECT_EQ(checker->pending_count(), 0u);
    // Trusted for good: the next call asks nobody, and a late "1" is an ordinary message again.
    EXPECT_TRUE((co_await checker->check_tool_call("read_file", read_a(), "chat", "group-1")).allowed);
    EXPECT_FALSE(co_await channel->receive("alice", "group-1", "1"));
  }, std::chrono::seconds(10));
}

TEST_F(ChatQuestionsTest, TheDesktopCanAnswerFirstAndAnUnansweredQuestionIsRefusedAtTheLimit) {
  // The limit covers the first question too, so its desktop answer has to arrive within this
  // second.
  checker->set_question_timeout(std::chrono::seconds(1));
  log::Capture logs;
  testing::run_loop([&]() -> awaitable<void> {
    co_await channel->receive("alice", "alice", "read it");
    co_await bus.consume_inbound_for(1s);
    auto check = co_await spawn(checker->check_tool_call("read_file", read_a(), "chat", "alice"));
    auto desktop = co_await bus.consume_outbound_for(1s);
    auto in_chat = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(desktop && in_chat);
    if (!desktop || !in_chat) co_return;
    EXPECT_TRUE(in_chat->content.starts_with("Permission needed: may I access "));  // alice wrote English
    // The desktop answers the checker directly by request id and does not pass through the
    // channel.
    checker->handle_response(desktop->metadata["event_data"]["request_id"], Json{{"approved", false}});
    EXPECT_FALSE((co_await check.wait()).allowed);
    // Settled on the desktop: the chat's "1" is a message for the agent.
    EXPECT_FALSE(co_await channel->receive("alice", "alice", "1"));
    co_await bus.consume_inbound_for(1s);

    // Nobody answers this one.
    const auto asked = Clock::now();
    const PermissionDecision late = co_await checker->check_tool_call("read_file", read_a(), "chat", "alice");
    EXPECT_FALSE(late.allowed);
    // The bound lies a little under the limit of 1 s to leave room for timer rounding, yet rules
    // out an immediate refusal.
    EXPECT_GE(Clock::now() - asked, 900ms);
    EXPECT_EQ(checker->pending_count(), 0u);
    EXPECT_FALSE(co_await channel->receive("alice", "alice", "1"));
  }, std::chrono::seconds(10));
  EXPECT_TRUE(logs.contains("unanswered after 1 s, refused"));
}

}  // namespace
}  // namespace tavrel::channels
