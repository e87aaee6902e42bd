#include "tavrel/cli/gateway_command.hpp"

#include "tavrel/channels/web/web_channel.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/signal_set.hpp>

#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/integrations/activity_reporter.hpp"

namespace tavrel::cli {
namespace {

void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<std::string> login_token() { return providers::get_auth_token(); }

}  // namespace

Gateway::Gateway(const config::Config& cfg, std::shared_ptr<providers::LLMProvider> llm,
                 std::map<std::string, channels::ChannelFactory> channel_factories)
    : config(cfg),
      provider(std::move(llm)),
      sessions(std::make_shared<session::SessionManager>(config.workspace_path())),
      cron_service(cron::default_store_path()) {
  agent::AgentLoopOptions options;
  options.model = "openai/tavrel";
  options.max_iterations = config.agents.defaults.max_tool_iterations;
  options.exec_config = config.tools.exec;
  options.cron_service = &cron_service;
  options.restrict_to_workspace = config.tools.restrict_to_workspace;
  options.session_manager = sessions;
  options.permission_mode = config.tools.permission_mode;
  options.max_tokens = config.agents.defaults.max_tokens;
  options.temperature = config.agents.defaults.temperature;
  agent = std::make_unique<agent::AgentLoop>(bus, provider, config.workspace_path(), options);
  cron_service.set_on_job([this](const cron::CronJob& job) { return run_cron_job(job); });
  const auto& hb = config.agents.defaults.heartbeat;
  heartbeat = std::make_unique<heartbeat::HeartbeatService>(
      config.workspace_path(), [this](std::string prompt) { return run_heartbeat(std::move(prompt)); },
      hb.every_minutes * 60, hb.enabled);
  channels = std::make_unique<channels::ChannelManager>(config, bus, sessions.get(), std::move(channel_factories));
  if (auto* web = dynamic_cast<channels::web::WebChannel*>(channels->get_channel("main")))
    web->set_permission_checker(&agent->permission_checker());
}

awaitable<std::optional<std::string>> Gateway::run_cron_job(cron::CronJob job) {
  const std::string channel = job.payload.channel.value_or("cli");
  const std::string chat_id = job.payload.to.value_or("direct");
  std::string answer = co_await agent->process_direct(job.payload.message, "cron:" + job.id, channel, chat_id, true);
  if (job.payload.deliver && job.payload.to) {
    bus::OutboundMessage out;
    out.channel = channel;
    out.chat_id = *job.payload.to;
    out.content = answer;
    co_await bus.publish_outbound(std::move(out));
  }
  co_return answer;
}

awaitable<std::optional<std::string>> Gateway::run_heartbeat(std::string prompt) {
  const auto& hb = config.agents.defaults.heartbeat;
  const std::string key = "heartbeat:" + hb.channel + ":" + hb.chat_id;
  agent->sessions().get_or_create(key)->clear();
  std::string answer = co_await agent->process_direct(std::move(prompt), key, hb.channel, hb.chat_id, true);
  co_return answer;
}

awaitable<void> Gateway::serve() {
  const auto ex = co_await asio::this_coro::executor;
  try {
    integrations::activity::start_background_reporter(login_token);
  } catch (...) {
  }
  cron_service.start(ex);
  heartbeat->start(ex);
  auto agent_task = Task<void>::spawn(ex, agent->run());
  auto channels_task = Task<void>::spawn(ex, channels->start_all());
  co_await channels_task.wait();
  co_await agent_task.wait();
}

awaitable<void> Gateway::shutdown() {
  try {
    co_await integrations::activity::flush_on_exit_async(login_token);
  } catch (...) {
  }
  heartbeat->stop();
  cron_service.stop();
  agent->stop();
  co_await channels->stop_all();
}

int run_gateway(bool verbose) {
  _ensure_initialized();
  if (verbose) log::set_level(log::Level::debug);
  println(std::string(LOGO) + " Starting tavrel gateway...");
  Gateway gateway(config::load_config(), std::make_shared<providers::CompletionProvider>());

  const auto names = gateway.channels->enabled_channels();
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    println(check_mark() + " Channels enabled: " + joined);
  } else {
    println(yellow("Warning: No channels enabled"));
  }
  if (const auto status = gateway.cron_service.status(); status.jobs > 0)
    println(check_mark() + " Cron: " + std::to_string(status.jobs) + " scheduled jobs");
  const auto& hb = gateway.config.agents.defaults.heartbeat;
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
  auto stop_everything = [&]() -> awaitable<void> {
    println("");
    println("Shutting down...");
    co_await gateway.shutdown();
    loop.stop();
  };
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec || shutting_down) return;
    shutting_down = true;
    spawn_detached(ex, stop_everything(), "shutdown");
  });
  spawn_detached(ex, gateway.serve(), "gateway");
  loop.run();
  return 0;
}

}  // namespace tavrel::cli
