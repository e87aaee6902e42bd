#include "tavrel/cli/gateway_command.hpp"

#include "tavrel/channels/registry.hpp"
#include "tavrel/agent/tools/browser/browser_tool.hpp"

#include "tavrel/agent/subagent.hpp"
#include "tavrel/agent/tools/message.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/heap.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/activity_reporter.hpp"

namespace tavrel::cli {
namespace {

void println(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<std::string> login_token() { return providers::get_auth_token(); }

// The start-up summary: the channels that run, apart from them those that failed to start or cannot
// run as configured (each with its reason), the lines the running channels add (the chat page's
// address), jobs and heartbeat.
void print_summary(Gateway& gateway) {
  const config::Config& cfg = gateway.config;
  const auto start_failures = gateway.channels->failed_channels();
  std::vector<std::pair<std::string, std::string>> failed = start_failures;
  std::vector<std::string> names;
  std::vector<std::string> extra;
  for (const auto& name : gateway.channels->enabled_channels()) {
    if (std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == name; })) continue;
    const channels::ChannelRegistration* row = channels::find_registration(name);
    if (row && row->status) {
      if (const auto s = row->status(cfg); !s.configured) {
        failed.emplace_back(name, s.problem);
        continue;
      }
    }
    names.push_back(name);
    if (row && row->summary)
      for (auto& line : row->summary(cfg)) extra.push_back(std::move(line));
  }
  if (!names.empty()) {
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    println(check_mark() + " Channels enabled: " + joined);
  } else {
    println(yellow("Warning: No channels enabled"));
  }
  for (const auto& line : extra) println(check_mark() + " " + line);
  for (const auto& [name, reason] : failed) {
    // Boost adds the source location of the failed call ("... [system:98 at /usr/include/...]").
    std::string why = reason.substr(0, reason.find(" [system:"));
    const channels::ChannelRegistration* row = channels::find_registration(name);
    const bool start_failed = std::any_of(start_failures.begin(), start_failures.end(),
                                          [&](const auto& f) { return f.first == name; });
    if (start_failed) {
      if (row && row->failure_note) why += row->failure_note(cfg);
      println(cross_mark() + " " + red("Channel " + name + " failed to start: " + why));
    } else {
      println(cross_mark() + " " + red("Channel " + name + " " + why));
    }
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
}

}  // namespace

Gateway::Gateway(const config::Config& cfg, std::shared_ptr<providers::LLMProvider> llm,
                 std::map<std::string, channels::ChannelFactory> channel_factories)
    : config(cfg),
      provider(std::move(llm)),
      sessions(std::make_shared<session::SessionManager>(config.workspace_path(),
                                                         static_cast<size_t>(config.sessions.cache_bytes))),
      cron_service(cron::default_store_path()) {
  agent::AgentLoopOptions options;
  options.model = "openai/tavrel";
  providers::activity::set_enabled(config.cloud.activity_report);
  options.max_iterations = config.agents.defaults.max_tool_iterations;
  options.exec_config = config.tools.exec;
  options.web_search = config.tools.web.search;
  options.vision = config.tools.vision;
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
  // The channels that take part in the agent's work (the desktop answers permission questions).
  channels::GatewayServices services;
  services.permissions = &agent->permission_checker();
  for (const auto& name : channels->enabled_channels())
    if (const auto* row = channels::find_registration(name); row && row->attach)
      if (auto* channel = channels->get_channel(name)) row->attach(*channel, services);
  // The bot channels ask the questions of their turns in the chat as well as on the desktop.
  auto& permissions = agent->permission_checker();
  for (const auto& name : channels->enabled_channels())
    if (auto* channel = channels->get_channel(name); channel && name != "main") channel->attach_questions(permissions);
  permissions.set_desktop(channels->get_channel("main") != nullptr);
  permissions.set_question_timeout(std::chrono::seconds(std::max<int64_t>(0, config.tools.permission_timeout)));
  // The message tool refuses a channel that does not run here instead of reporting a message that
  // the dispatcher then drops.
  if (auto message = std::dynamic_pointer_cast<agent::tools::MessageTool>(agent->tools().get("message")))
    message->set_channel_check([this](const std::string& name) { return channels->get_channel(name) != nullptr; });
  mcp = std::make_unique<agent::mcp::McpManager>(config.tools.mcp_servers, config.workspace_path());
  mcp->attach(agent->tools());
  agent->permission_checker().set_mcp_lookup(mcp->lookup());
}

awaitable<std::optional<std::string>> Gateway::run_cron_job(cron::CronJob job) {
  const std::string channel = job.payload.channel.value_or("cli");
  const std::string chat_id = job.payload.to.value_or("direct");
  std::string answer = co_await agent->process_direct(job.payload.message, "cron:" + job.id, channel, chat_id, true,
                                                      "cron:" + job.id);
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
  (co_await agent->sessions().async_get_or_create(key))->clear();
  std::string answer = co_await agent->process_direct(std::move(prompt), key, hb.channel, hb.chat_id, true, "heartbeat");
  co_return answer;
}

awaitable<void> Gateway::serve() {
  const auto ex = co_await asio::this_coro::executor;
  cron_service.start(ex);
  heartbeat->start(ex);
  tasks.emplace(ex, "gateway");
  tasks->spawn(providers::activity::run_background_reporter(login_token), "activity reporter");
  tasks->spawn(agent->run(), "agent loop");
  tasks->spawn(_start_channels(), "channel start");
  // Queued behind the channels' start, whose first step binds the listening sockets.
  mcp->start(ex);
  co_await tasks->join(Clock::time_point::max());
}

awaitable<void> Gateway::_start_channels() {
  co_await channels->start_all();
  if (on_channels_started) on_channels_started();
}

awaitable<void> Gateway::shutdown() { co_await shutdown(Clock::now() + SHUTDOWN_BOUND); }

awaitable<void> Gateway::shutdown(Clock::time_point deadline) {
  using namespace std::chrono_literals;
  const auto ex = co_await asio::this_coro::executor;
  // The flush is an HTTP request with its own short time limit, awaited on the loop: it runs beside
  // the rest of the stop and is waited for at the end.
  auto flushing = Task<void>::spawn(ex, providers::activity::flush_on_exit_async(login_token));
  co_await heartbeat->stop_and_join(deadline);
  co_await cron_service.stop_and_join(deadline);
  // Background sub-agents first: they call the model and run tools of their own, and their
  // announcements would find no loop to read them.
  const auto subagents_by = std::min(deadline, Clock::now() + SUBAGENT_STOP_BOUND);
  co_await agent->subagents().cancel_and_join(subagents_by);
  agent->stop();
  // Cancelling the loop's task ends the turn in flight where it waits (model call, tool, question);
  // a cancelled exec kills its child's process group.
  if (tasks) co_await tasks->cancel_and_join(deadline);
  // No turn calls their tools any more; their programs must not outlive the gateway.
  co_await mcp->stop(std::min(deadline, Clock::now() + 3s));
  // No turn uses the browser any more; it must not outlive the gateway.
  if (auto* browser = dynamic_cast<agent::tools::BrowserTool*>(agent->tools().get("browser").get()))
    co_await browser->shutdown(std::min(deadline, Clock::now() + 5s));
  const auto left = deadline - Clock::now();
  if (left > 0s) {
    try {
      co_await with_timeout(channels->stop_all(), left);
    } catch (const TimeoutError&) {
      log::warning("Channels did not stop in time");
    }
  } else {
    log::warning("Shutdown deadline passed before the channels were stopped");
  }
  co_await flushing.wait_until(std::min(deadline, Clock::now() + 1500ms));
}

int run_gateway(bool verbose, std::string log_file) {
  // Signals are caught from the first moment: an interrupt during start-up is queued and then ends
  // the gateway in order, instead of killing it half-built.
  // Both are ended explicitly below, before the gateway whose coroutines the loop may still hold.
  std::optional<asio::io_context> loop_holder(std::in_place);
  asio::io_context& loop = *loop_holder;
  std::optional<asio::signal_set> signals(std::in_place, loop, SIGINT, SIGTERM);
  // One gateway per data directory, taken before anything starts: a second one would run the same
  // scheduled jobs and answer the same messages twice. Held until the process ends; children never
  // inherit it.
  long holder = 0;
  const auto instance = fs::FileLock::try_acquire(config::get_data_dir() / "gateway.lock", &holder);
  if (!instance) {
    std::fflush(stdout);
    std::fprintf(stderr, "another tavrel gateway is running (pid %ld)\n", holder);
    return 1;
  }
  heap::tune_for_long_run();  // before any thread starts
  _ensure_initialized();
  if (verbose) log::set_level(log::Level::debug);
  println(std::string(LOGO) + " Starting tavrel gateway...");
  config::Config cfg = config::load_config();
  if (log_file.empty()) log_file = cfg.log.file;
  if (!log_file.empty()) {
    if (log_file.starts_with("~")) log_file = fs::home_dir().string() + log_file.substr(1);
    log::set_file(log_file, static_cast<uint64_t>(std::max<int64_t>(cfg.log.max_bytes, 0)));
    println(check_mark() + " Log: " + log_file);
  }
  // The gateway's pool for blocking work: installed for every component, shut down last.
  WorkerPool pool(4);
  WorkerPool::Install install_pool(pool);
  Gateway gateway(cfg, std::make_shared<providers::CompletionProvider>());

  const auto ex = loop.get_executor();
  // Owned by this frame; the loop stops from inside the shutdown, so neither needs joining here.
  Task<void> serving;
  Task<void> stopping;
  bool shutting_down = false;
  Clock::time_point deadline{};
  // Coroutine bodies are named: they must outlive the statements that start them.
  auto stop_everything = [&]() -> awaitable<void> {
    println("");
    println("Shutting down...");
    co_await gateway.shutdown(deadline);
    loop.stop();
  };
  // The summary follows the channels' start, so that a channel that could not start (a main channel
  // whose port is taken) is reported as failed, never as enabled.
  gateway.on_channels_started = [&] {
    if (!shutting_down) print_summary(gateway);
  };
  std::function<void(const boost::system::error_code&, int)> on_signal;
  on_signal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (shutting_down) {
      // A second interrupt: the user does not want to wait for an orderly stop.
      log::warning("Second interrupt: exiting now");
      std::fflush(stdout);
      std::_Exit(130);
    }
    shutting_down = true;
    deadline = Clock::now() + Gateway::SHUTDOWN_BOUND;
    // Should the loop itself be stuck, the process still ends shortly after the bound. Detached:
    // joining it would hold an orderly exit for the whole bound, and it touches nothing but the
    // standard error stream before ending the process.
    std::thread([] {
      std::this_thread::sleep_for(Gateway::SHUTDOWN_BOUND + std::chrono::seconds(2));
      std::fputs("Shutdown did not finish in time; exiting\n", stderr);
      std::_Exit(1);
    }).detach();
    stopping = Task<void>::spawn(ex, stop_everything());
    signals->async_wait(on_signal);
  };
  signals->async_wait(on_signal);
  serving = Task<void>::spawn(ex, gateway.serve());
  loop.run();
  pool.shutdown(Clock::now() + std::chrono::seconds(1));
  // Whatever the loop still holds (a task that missed the deadline) is destroyed now, while the
  // gateway it refers to exists; the gateway goes after.
  serving = {};
  stopping = {};
  signals.reset();
  loop_holder.reset();
  return 0;
}

}  // namespace tavrel::cli
