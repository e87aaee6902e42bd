// The assembled gateway against the fake model service: a job added through the cron tool fires on
// its own and its answer reaches the chat; the heartbeat acts on an actionable task file only and
// starts from an empty session each time.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tavrel/cli/gateway_command.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"

using namespace tavrel;
using namespace std::chrono_literals;
using json::Json;

namespace {

// Stands in for the desktop channel: records what is delivered to it.
class RecordingChannel : public channels::BaseChannel {
 public:
  // The vector belongs to the fixture and the channel only refers to it, so recorded messages stay
  // readable when the channel is gone.
  RecordingChannel(bus::MessageBus& bus, std::vector<bus::OutboundMessage>& sent)
      : BaseChannel("main", {}, bus), sent_(sent) {}
  awaitable<void> start() override {
    running_ = true;
    co_return;
  }
  awaitable<void> stop() override {
    running_ = false;
    co_return;
  }
  awaitable<void> send(const bus::OutboundMessage& msg) override {
    sent_.push_back(msg);
    co_return;
  }

 private:
  std::vector<bus::OutboundMessage>& sent_;
};

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_unique<tavrel::testing::FakeService>("fake_llm.py");
    env_ = std::make_unique<tavrel::testing::ScopedEnv>("TAVREL_CLOUD_API_BASE", fake_->url());
    config::reload_settings();
    providers::set_auth_token("login-token");
    cfg_.channels.get<tavrel::channels::weixin::WeixinConfig>().enabled = false;
    std::map<std::string, channels::ChannelFactory> factories;
    factories["main"] = [this](const config::Config&, bus::MessageBus& bus, session::SessionManager*) {
      return std::make_unique<RecordingChannel>(bus, sent_);
    };
    gateway_ = std::make_unique<cli::Gateway>(cfg_, std::make_shared<providers::CompletionProvider>(), factories);
  }
  void TearDown() override {
    gateway_.reset();
    providers::set_auth_token(std::nullopt);
    env_.reset();
    config::reload_settings();
  }
  void script(const Json& replies) {
    run_sync([&]() -> awaitable<void> {
      auto r = co_await net::HttpClient::instance().post_json(fake_->url() + "/_control/script", replies, {});
      EXPECT_EQ(r.status, 200);
    }());
  }
  Json model_requests() {
    return run_sync([&]() -> awaitable<Json> {
      auto r = co_await net::HttpClient::instance().get(fake_->url() + "/_control/requests", {});
      co_return r.json();
    }());
  }

  tavrel::testing::TempHome home_;
  std::unique_ptr<tavrel::testing::FakeService> fake_;
  std::unique_ptr<tavrel::testing::ScopedEnv> env_;
  config::Config cfg_;
  std::vector<bus::OutboundMessage> sent_;
  std::unique_ptr<cli::Gateway> gateway_;
};

}  // namespace

// Two replies match "remind me": the first asks for the tool, the second answers after the tool
// has run. The job's text "time to stretch" does not occur in the user's message, so the two turns
// stay apart.
TEST_F(GatewayTest, JobAddedThroughTheCronToolFiresAndDeliversToItsChat) {
  // The first turn (the user's) makes the model call the cron tool; the job's own turn answers.
  script(json::parse(R"([
    {"match": "remind me", "tool_calls": [{"id": "c1", "name": "cron",
      "arguments": {"action": "add", "message": "time to stretch", "every_seconds": 1}}]},
    {"match": "remind me", "content": "Scheduled."},
    {"match": "time to stretch", "content": "Stand up and stretch!"}])"));
  asio::io_context ctx;
  // The closure is a named local because the coroutine still reads its captures after it suspends;
  // a temporary would be gone before ctx runs.
  auto body = [&]() -> awaitable<void> {
    // Serving runs as its own task so that this coroutine can publish and poll meanwhile.
    auto serving = co_await spawn(gateway_->serve());
    bus::InboundMessage msg;
    msg.channel = "main";
    msg.sender_id = "user";
    msg.chat_id = "desktop";
    msg.content = "remind me every second to stretch";
    msg.metadata = Json{{"auth_token", "login-token"}};
    co_await gateway_->bus.publish_inbound(std::move(msg));
    // The 15 s limit is shorter than the 30 s given to ctx, so shutdown is still reached when the
    // job never answers.
    const auto deadline = Clock::now() + 15s;
    auto delivered = [&] {
      for (const auto& m : sent_)
        if (m.content == "Stand up and stretch!") return true;
      return false;
    };
    while (!delivered() && Clock::now() < deadline) co_await sleep_for(50ms);
    co_await gateway_->shutdown();
    serving.cancel();
  };
  asio::co_spawn(ctx, detail::cancellable(body()), asio::detached);
  // Returns as soon as no work is left, so 30 s is an upper bound and not the usual duration.
  ctx.run_for(30s);

  bool answered_user = false, delivered_job = false;
  for (const auto& m : sent_) {
    answered_user |= m.content == "Scheduled.";
    delivered_job |= m.content == "Stand up and stretch!" && m.channel == "main" && m.chat_id == "desktop";
  }
  EXPECT_TRUE(answered_user);
  EXPECT_TRUE(delivered_job);
  auto jobs = gateway_->cron_service.list_jobs(true);
  // Stops the test on an empty list, since jobs[0] is read next.
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs[0].payload.to, "desktop");
  EXPECT_EQ(jobs[0].state.last_status, "ok");
  EXPECT_TRUE(std::filesystem::exists(home_.data_dir() / "sessions" / ("cron_" + jobs[0].id + ".jsonl")));
}

TEST_F(GatewayTest, HeartbeatActsOnlyOnActionableTasksWithAFreshSession) {
  const auto workspace = cfg_.workspace_path();
  std::filesystem::create_directories(workspace);
  auto& hb = *gateway_->heartbeat;

  fs::write_file_atomic(workspace / "HEARTBEAT.md", "# Heartbeat\n- [ ]\n");
  // Calls the tick directly, so the test does not wait for a timer.
  run_sync(hb._tick());
  EXPECT_EQ(model_requests().size(), 0u);  // nothing actionable: no model call

  fs::write_file_atomic(workspace / "HEARTBEAT.md", "- [ ] check the build\n");
  script(json::parse(R"([{"content": "HEARTBEAT_OK"}, {"content": "HEARTBEAT_OK"}])"));
  run_sync(hb._tick());
  run_sync(hb._tick());
  Json requests = model_requests();
  ASSERT_EQ(requests.size(), 2u);
  // Each run starts from an empty conversation: system prompt and the heartbeat prompt only.
  const Json& second = requests[1]["body"]["messages"];
  // System prompt plus heartbeat prompt makes 2; had the first run's prompt and answer been kept,
  // there would be 4.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[1]["content"].get<std::string>().find("Read HEARTBEAT.md in your workspace") != std::string::npos);
  auto session = gateway_->agent->sessions().get_or_create("heartbeat:main:desktop");
  EXPECT_EQ(session->messages.size(), 2u);  // the last run's prompt and answer
}
