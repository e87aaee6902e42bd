#include "tavrel/cli/gateway_command.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>

#include "tavrel/agent/loop.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/manager.hpp"
#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/cron/service.hpp"
#include "tavrel/heartbeat/service.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/session/manager.hpp"
#include "tavrel/utils/activity_reporter.hpp"

namespace tavrel::cli {
namespace {

void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

int run_gateway(bool verbose) {
  _ensure_initialized();
  if (verbose) log::set_level(log::Level::debug);
  println(std::string(LOGO) + " Starting tavrel gateway...");
  const config::Config cfg = config::load_config();
  const auto workspace = cfg.workspace_path();

  bus::MessageBus bus;
  auto provider = std::make_shared<providers::CompletionProvider>();
  auto sessions = std::make_shared<session::SessionManager>(workspace);
  cron::CronService cron_service(cron::default_store_path());

  agent::AgentLoopOptions options;
  options.model = "openai/tavrel";
  options.max_iterations = cfg.agents.defaults.max_tool_iterations;
  options.exec_config = cfg.tools.exec;
  options.cron_service = &cron_service;
  options.restrict_to_workspace = cfg.tools.restrict_to_workspace;
  options.session_manager = sessions;
  options.permission_mode = cfg.tools.permission_mode;
  options.max_tokens = cfg.agents.defaults.max_tokens;
  options.temperature = cfg.agents.defaults.temperature;
  agent::AgentLoop agent(bus, provider, workspace, options);

  cron_service.set_on_job([&](const cron::CronJob& job) -> awaitable<std::optional<std::string>> {
    const std::string channel = job.payload.channel.value_or("cli");
    const std::string chat_id = job.payload.to.value_or("direct");
    std::string answer = co_await agent.process_direct(job.payload.message, "cron:" + job.id, channel, chat_id, true);
    if (job.payload.deliver && job.payload.to) {
      bus::OutboundMessage out;
      out.channel = channel;
      out.chat_id = *job.payload.to;
      out.content = answer;
      co_await bus.publish_outbound(std::move(out));
    }
    co_return answer;
  });

  const auto& hb = cfg.agents.defaults.heartbeat;
  heartbeat::HeartbeatService heartbeat(
      workspace,
      [&](std::string prompt) -> awaitable<std::optional<std::string>> {
        const std::string key = "heartbeat:" + hb.channel + ":" + hb.chat_id;
        auto session = agent.sessions().get_or_create(key);
        session->clear();
        std::string answer = co_await agent.process_direct(std::move(prompt), key, hb.channel, hb.chat_id, true);
        co_return answer;
      },
      hb.every_minutes * 60, hb.enabled);

  channels::ChannelManager channels(cfg, bus, sessions.get());

  const auto names = channels.enabled_channels();
  if (!names.empty()) {
    println(check_mark() + " Channels enabled: " + join(names));
  } else {
    println(yellow("Warning: No channels enabled"));
  }
  if (const auto status = cron_service.status(); status.jobs > 0)
    println(check_mark() + " Cron: " + std::to_string(status.jobs) + " scheduled jobs");
  if (hb.enabled) {
    println(check_mark() + " Heartbeat: every " + std::to_string(hb.every_minutes) + "m \xE2\x86\x92 " + hb.channel + ":" +
            hb.chat_id);
  } else {
    println(yellow("Heartbeat: disabled"));
  }

  asio::io_context loop;
  const auto ex = loop.get_executor();
  bool shutting_down = false;
  // Coroutine bodies are named: they must outlive the statements that start them.
  auto shutdown = [&]() -> awaitable<void> {
      println("");
      println("Shutting down...");
      try {
        utils::activity::flush_on_exit([] { return providers::get_auth_token(); });
      } catch (...) {
      }
      heartbeat.stop();
      cron_service.stop();
      agent.stop();
      co_await channels.stop_all();
      loop.stop();
  };
  auto serve = [&]() -> awaitable<void> {
    try {
      utils::activity::start_background_reporter([] { return providers::get_auth_token(); });
    } catch (...) {
    }
    cron_service.start(ex);
    heartbeat.start(ex);
    auto agent_task = Task<void>::spawn(ex, agent.run());
    auto channels_task = Task<void>::spawn(ex, channels.start_all());
    co_await channels_task.wait();
    co_await agent_task.wait();
  };
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec || shutting_down) return;
    shutting_down = true;
    spawn_detached(ex, shutdown(), "shutdown");
  });
  spawn_detached(ex, serve(), "gateway");
  loop.run();
  return 0;
}

}  // namespace tavrel::cli
