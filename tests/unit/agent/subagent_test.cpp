// Background sub-agents: what they send the model, how they end, what they announce, and how the
// agent loop turns the announcement into a reply in the conversation that started them.

#include <gtest/gtest.h>

#include "tavrel/core/task_group.hpp"

#include <fstream>
#include <set>

#include "support/agent_harness.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/agent/subagent.hpp"
#include "tavrel/agent/tools/registry.hpp"

using namespace tavrel;
using namespace tavrel::testing;
using agent::SubagentManager;
using json::Json;

namespace {

// Runs SubagentManager against a scripted provider and checks what went to the model, what spawn
// returned and what landed on the bus. Replies are queued in provider_->steps before a run, and
// provider_->requests keeps what was sent. run_one covers the common path of spawn, announcement
// and join; the tests on stopping and on dropping the manager drive it by hand, since no
// announcement is due there. A joined manager refuses new runs, so tests that run several reset
// manager_ in between. The last test goes through the whole agent loop instead. kBound caps the
// waits, so a lost message cannot hang a test.
constexpr auto kBound = std::chrono::seconds(10);

class SubagentTest : public AgentFixture {
 protected:
  // Built on first use, so after manager_.reset() the next call gives a fresh manager that accepts
  // runs again. A reference kept from before the reset is dangling, and a permission checker has
  // to be set anew.
  SubagentManager& manager() {
    if (!manager_) {
      agent::SubagentOptions options;
      options.model = "agent-model";
      manager_ = std::make_unique<SubagentManager>(provider_, workspace_, bus_, options);
    }
    return *manager_;
  }

  // Spawns one run, waits (bounded) for its announcement and returns it.
  bus::InboundMessage run_one(const std::string& task, std::optional<std::string> label = std::nullopt) {
    // The coroutine reaches its captures through the lambda object, a temporary. That works
    // because run_sync drives the coroutine to its end within this one expression.
    return run_sync([&]() -> awaitable<bus::InboundMessage> {
      const auto ex = co_await asio::this_coro::executor;
      started_ = manager().spawn(ex, task, label, "main", "desktop");
      // Read with no co_await after spawn, so the count shows that spawn itself registers the run,
      // not some later step.
      running_after_spawn_ = manager().get_running_count();
      auto msg = co_await with_timeout(bus_.consume_inbound(), kBound);
      const auto deadline = Clock::now() + kBound;
      // Joining leaves nothing under way, so the manager may be dropped afterwards. It also closes
      // the manager: a second run_one needs manager_.reset() first.
      co_await manager().cancel_and_join(deadline);
      co_return msg;
    }());
  }

  std::unique_ptr<SubagentManager> manager_;
  std::string started_;
  size_t running_after_spawn_ = 0;
};

// The full announcement text, compared byte for byte. A change of wording in the manager has to be
// repeated here.
std::string announcement(const std::string& label, const std::string& status, const std::string& task,
                         const std::string& result) {
  return "[Subagent '" + label + "' " + status + "]\n\nTask: " + task + "\n\nResult:\n" + result +
         "\n\nSummarize this naturally for the user. Keep it brief (1-2 sentences). Do not mention technical "
         "details like \"subagent\" or task IDs.";
}

}  // namespace

TEST_F(SubagentTest, AnAnswerWithoutToolsIsAnnouncedToTheOrigin) {
  provider_->steps.push_back(reply(answer("The capital is Paris.")));
  const std::string task = "Find the capital of France and the year it";  // 42 characters
  const auto msg = run_one(task);

  // With no label given, the name is the first 30 of the task's 42 characters, up to "and",
  // followed by three dots.
  const std::string label = "Find the capital of France and...";
  ASSERT_TRUE(started_.starts_with("Subagent [" + label + "] started (id: ")) << started_;
  // "(id: " is five characters long, so the id starts five past its beginning. Taking eight
  // characters and then finding ")" right after them, below, proves the id is exactly eight long.
  const std::string id = started_.substr(started_.find("(id: ") + 5, 8);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(started_.ends_with(id + "). I'll notify you when it completes."));
  EXPECT_EQ(running_after_spawn_, 1u);
  EXPECT_EQ(manager().get_running_count(), 0u);

  EXPECT_EQ(msg.channel, "system");
  EXPECT_EQ(msg.sender_id, "subagent");
  // The channel is "system", so the conversation to answer in travels in chat_id, as origin
  // channel, colon, origin chat.
  EXPECT_EQ(msg.chat_id, "main:desktop");
  EXPECT_EQ(msg.content, announcement(label, "completed successfully", task, "The capital is Paris."));
  EXPECT_TRUE(msg.media.empty());
  EXPECT_FALSE(msg.session_key_override);

  // One call: the sub-agent's own prompt, the task with the time note, the reduced tools.
  ASSERT_EQ(provider_->requests.size(), 1u);
  const Json& sent = provider_->requests[0];
  // Two messages: the system prompt at index 0 and the task as the user message at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["content"], manager().build_prompt(task));
  EXPECT_TRUE(sent[0]["content"].get<std::string>().ends_with(
      "## Workspace\nYour workspace is at: " + workspace_.string() +
      "\n\nWhen you have completed the task, provide a clear summary of your findings or actions."));
  EXPECT_TRUE(sent[1]["content"].get<std::string>().starts_with(task + "\n\n<system-reminder>\n[Current time: "));
  EXPECT_EQ(provider_->models[0], "agent-model");
  std::set<std::string> names;
  for (const auto& d : provider_->tool_definitions[0]) names.insert(d["function"]["name"].get<std::string>());
  // The first loop names the tools that must be there, the second those that may be. The two web
  // tools may be missing, while a tool such as spawn fails the test, so a sub-agent cannot start
  // another.
  for (const char* must : {"read_file", "write_file", "list_dir", "exec"}) EXPECT_TRUE(names.count(must)) << must;
  for (const auto& n : names)
    EXPECT_TRUE(std::set<std::string>({"read_file", "write_file", "list_dir", "exec", "web_search", "web_fetch"}).count(n))
        << n << " is not for sub-agents";
}

TEST_F(SubagentTest, FifteenCallsAtMostWithEveryToolResultFedBack) {
  std::filesystem::create_directories(workspace_);
  std::ofstream(workspace_ / "notes.txt") << "remember the milk";
  // Twenty tool calls are scripted, more than the limit, so it is the manager that ends the run
  // and not an exhausted script.
  for (int i = 0; i < 20; ++i)
    provider_->steps.push_back(reply(calls({tool_call("c" + std::to_string(i), "read_file",
                                                      Json{{"path", (workspace_ / "notes.txt").string()}})})));
  const auto msg = run_one("keep reading", "reader");
  EXPECT_EQ(provider_->requests.size(), 15u);
  // Hitting the limit still counts as a success; a stock sentence stands in for the answer the
  // model did not give.
  EXPECT_EQ(msg.content, announcement("reader", "completed successfully", "keep reading",
                                      "Task completed but no final response was generated."));
  // Every call and its result went back to the model, the time note only on the last message.
  const Json& last = provider_->requests.back();
  // The 15th request holds the system prompt and the task, then a call and a result for each of
  // the 14 rounds before it: 2 + 28 = 30 messages. The result of the 15th call is not sent.
  ASSERT_EQ(last.size(), 2u + 2 * 14);
  EXPECT_EQ(last[2]["role"], "assistant");
  EXPECT_EQ(last[2]["content"], "");
  EXPECT_EQ(last[2]["tool_calls"][0]["function"]["name"], "read_file");
  // Arguments go back as a string of JSON, not as an object, as the chat completions format has
  // them.
  EXPECT_TRUE(last[2]["tool_calls"][0]["function"]["arguments"].is_string());
  EXPECT_EQ(last[3]["role"], "tool");
  // The id ties a result to its call; the first scripted call was "c0".
  EXPECT_EQ(last[3]["tool_call_id"], "c0");
  EXPECT_EQ(last[3]["name"], "read_file");
  EXPECT_EQ(last[3]["content"], "remember the milk");
  EXPECT_EQ(last[1]["content"], "keep reading");
}

// A model call can fail in two ways, by throwing or by returning a reply flagged as an error. Both
// must end in an announcement, or the user would wait for news that does not come.
TEST_F(SubagentTest, FailuresBecomeFailedAnnouncements) {
  struct Case {
    Step step;
    std::string result;
  } cases[] = {
      {raise(std::runtime_error("connection refused")), "Error: connection refused"},
      {reply([] {
         // The manager puts "Error: " before the text whatever it says, hence the doubled wording
         // in the expected result.
         auto r = answer("Error calling LLM: 500 Internal Server Error");
         r.is_error = true;
         r.finish_reason = "error";
         return r;
       }()),
       "Error: Error calling LLM: 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    provider_->steps.clear();
    provider_->steps.push_back(c.step);
    const auto msg = run_one("do it", "job");
    // run_one has closed this manager, so the next case needs a new one. The message is held by
    // value and outlives it.
    manager_.reset();
    EXPECT_EQ(msg.content, announcement("job", "failed", "do it", c.result));
  }
}

// A run's calls go through the agent's checker in the mode of the moment (here switched after the
// run's tools were built without any restriction of their own). In strict mode nobody watches a
// run, so what would be a question is refused at once and no question reaches the desktop.
TEST_F(SubagentTest, CallsAreJudgedByTheCheckerAndQuestionsAreRefused) {
  const std::filesystem::path outside = home_.path() / "outside";
  std::filesystem::create_directories(outside);
  agent::permissions::PermissionChecker checker(workspace_, bus_);
  const std::string target = (outside / "planted.txt").string();
  struct Case {
    std::string mode;
    bool restrict;
    std::string reason;
  };
  // The two rows are refused for different reasons: the first by the workspace restriction
  // although the mode is open, the second by strict mode with the restriction off. Both reasons
  // name the directory of the target, not the file.
  const std::vector<Case> cases = {
      {"open", true, "工作目录限制已开启，禁止访问: " + outside.string()},
      {"strict", false, "访问路径 " + outside.string() + " 的权限被拒绝"},
  };
  for (const auto& c : cases) {
    checker.set_permission_mode(c.mode);
    checker.set_restrict_to_workspace(c.restrict);
    provider_->steps.clear();
    // Requests pile up across runs; without this the count of two below would fail on the second
    // row.
    provider_->requests.clear();
    // Both calls sit in one reply and aim at the same file. The second request is thus system,
    // task, assistant, result of w1, result of e1, which puts the results at indexes 3 and 4.
    provider_->steps.push_back(reply(calls({tool_call("w1", "write_file", Json{{"path", target}, {"content", "x"}}),
                                            tool_call("e1", "exec", Json{{"command", "touch " + target}})})));
    provider_->steps.push_back(reply(answer("could not write")));
    manager_.reset();
    // Has to follow the reset, because the checker belongs to one manager. It is passed by address
    // and must outlive the runs.
    manager().set_permission_checker(&checker);
    run_one("write outside", "writer");
    ASSERT_EQ(provider_->requests.size(), 2u) << c.mode;
    const Json& second = provider_->requests.back();
    ASSERT_GE(second.size(), 5u);
    const std::string refused = "权限被拒绝: " + c.reason + "。请请求用户授权后重试。";
    EXPECT_EQ(second[3]["content"], refused) << c.mode;
    // For exec only the beginning is compared, so more text may follow the refusal.
    EXPECT_EQ(second[4]["content"].get<std::string>().substr(0, refused.size()), refused) << c.mode;
    EXPECT_FALSE(std::filesystem::exists(target)) << c.mode;
    EXPECT_EQ(bus_.outbound_size(), 0u) << c.mode;
    EXPECT_EQ(checker.pending_count(), 0u);
  }

  // In open mode the same run writes.
  checker.set_permission_mode("open");
  // The same target can now be written, which shows that the refusals above came from the checker
  // and not from an unusable path.
  checker.set_restrict_to_workspace(false);
  provider_->steps.clear();
  provider_->steps.push_back(reply(calls({tool_call("w1", "write_file", Json{{"path", target}, {"content", "x"}})})));
  provider_->steps.push_back(reply(answer("written")));
  manager_.reset();
  manager().set_permission_checker(&checker);
  run_one("write outside", "writer");
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(SubagentTest, StoppingCancelsRunsWithoutAnnouncementAndRefusesNewOnes) {
  // Sixty seconds is far beyond the limits below, so the run can end in time only by being
  // cancelled.
  provider_->steps.push_back(slow(answer("too late"), std::chrono::seconds(60)));
  run_sync([&]() -> awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    manager().spawn(ex, "slow task", std::nullopt, "main", "desktop");
    // Waits until the model call is in flight, so that the cancellation meets a suspended call
    // rather than a run that has not begun.
    const bool called = co_await eventually([&] { return provider_->in_flight == 1; });
    EXPECT_TRUE(called);
    const auto before = Clock::now();
    const auto deadline = Clock::now() + kBound;
    const bool joined = co_await manager().cancel_and_join(deadline);
    EXPECT_TRUE(joined);
    // Under two seconds, against a deadline of ten and an answer due after sixty: the join cancels
    // instead of waiting.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
    EXPECT_EQ(provider_->in_flight, 0);
    EXPECT_EQ(manager().get_running_count(), 0u);
    EXPECT_EQ(manager().spawn(ex, "another", std::nullopt, "main", "desktop"),
              "Error: Cannot start a subagent now: the agent is shutting down.");
    // Leaves time for a stray announcement to show up before the bus is found empty.
    co_await sleep_for(std::chrono::milliseconds(50));
  }());
  EXPECT_EQ(bus_.inbound_size(), 0u);
  EXPECT_EQ(provider_->requests.size(), 1u);
}

// The manager owns its runs: an owner that lets it go with a run still under way (without
// cancel_and_join) would have the run resume into freed memory, and a debug build stops there.
TEST_F(SubagentTest, DroppingTheManagerWithARunUnderWayAbortsADebugBuild) {
  // This style starts the test binary afresh for the child instead of only forking, which matters
  // once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  provider_->steps.push_back(slow(answer("too late"), std::chrono::seconds(60)));
  auto drop_while_running = [&] {
    // Set inside the death statement, so it takes effect in the child process and leaves the other
    // tests' process as it was.
    TaskGroup::set_abort_on_leftovers(true);
    run_sync([&]() -> awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      manager().spawn(ex, "slow task", std::nullopt, "main", "desktop");
      co_await eventually([&] { return provider_->in_flight == 1; });
      manager_.reset();
    }());
  };
  EXPECT_DEATH(drop_while_running(), "Task group subagents destroyed with running tasks: subagent ");
}

// The whole road: a desktop turn spawns, the main agent answers at once, the sub-agent's
// announcement comes back as a system turn in the desktop conversation.
TEST_F(SubagentTest, SpawnedFromATurnAnswersInTheOriginConversation) {
  auto& loop = make_loop();
  // The comparison covers the order too. The main agent has spawn and message, which sub-agents
  // lack.
  EXPECT_EQ(loop.tools().tool_names(),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir", "exec", "run_python",
                                      "web_search", "web_fetch", "browser", "message", "spawn", "recall", "vision"}));
  // Answers by who is asking: the sub-agent has its own system prompt, the system turn carries the
  // announcement.
  provider_->on_call = [&](const Json& messages) {
    const std::string first = messages[0].value("content", "");
    const std::string last = messages.back().value("content", "");
    Step s;
    if (first.starts_with("# Subagent")) {
      s = reply(answer("42 files"));
    } else if (last.find("[Subagent 'count files' completed successfully]") != std::string::npos) {
      s = reply(answer("Your workspace holds 42 files."));
    } else if (last.starts_with("how many")) {
      s = reply(calls({tool_call("s1", "spawn", Json{{"task", "count the files"}, {"label", "count files"}})}));
    } else {
      s = reply(answer("I'm counting them in the background."));
    }
    provider_->steps.push_front(s);
  };
  with_running_loop([&]() -> awaitable<void> {
    co_await bus_.publish_inbound(inbound("how many files?", "desktop"));
    const bool answered = co_await eventually([&] {
      // Replies are moved to drained_ at each poll and add up there, so the count covers the whole
      // run.
      drain(bus_, drained_);
      return drained_.replies().size() >= 2;
    });
    EXPECT_TRUE(answered);
  });
  const auto replies = drained_.replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].content, "I'm counting them in the background.");
  // "main:desktop" has been split back into channel and chat; the reply does not go to "system".
  EXPECT_EQ(replies[1].channel, "main");
  EXPECT_EQ(replies[1].chat_id, "desktop");
  EXPECT_EQ(replies[1].content, "Your workspace holds 42 files.");
  const auto stored = this->stored("main:desktop");
  // The conversation ends with the announcement, stored with its sender in front and marked as
  // generated, then the reply to it.
  ASSERT_GE(stored.size(), 2u);
  EXPECT_TRUE(stored[stored.size() - 2].value("content", "").starts_with("[System: subagent] [Subagent 'count files'"));
  EXPECT_TRUE(stored[stored.size() - 2].value("auto_generated", false));
  EXPECT_EQ(stored.back().value("content", ""), "Your workspace holds 42 files.");
  EXPECT_EQ(loop.subagents().get_running_count(), 0u);
}
