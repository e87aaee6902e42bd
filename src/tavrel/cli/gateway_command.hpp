#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tavrel/agent/loop.hpp"
#include "tavrel/agent/mcp/manager.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/manager.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/cron/service.hpp"
#include "tavrel/heartbeat/service.hpp"
#include "tavrel/session/manager.hpp"

namespace tavrel::cli {

// Everything the gateway runs, built in order around one bus. `channel_factories` replaces
// channel implementations by name (tests).
struct Gateway {
  Gateway(const config::Config& config, std::shared_ptr<providers::LLMProvider> provider,
          std::map<std::string, channels::ChannelFactory> channel_factories = {});

  // The scheduler's job runner: one automatic turn in the job's session, delivered when asked.
  awaitable<std::optional<std::string>> run_cron_job(cron::CronJob job);  // a copy: the job may be removed meanwhile
  // The heartbeat's runner: a fresh heartbeat session every time.
  awaitable<std::optional<std::string>> run_heartbeat(std::string prompt);

  // Starts the reporter, the scheduler and the heartbeat, then runs the agent loop and the channels;
  // returns once shutdown() has ended them.
  awaitable<void> serve();
  // Stops in order, within SHUTDOWN_BOUND (or by `deadline`): the activity flush (off the loop),
  // heartbeat, scheduler, background sub-agents, the agent loop with its turn in flight cancelled (and with it the child
  // processes it runs), then the channels.
  awaitable<void> shutdown();
  awaitable<void> shutdown(Clock::time_point deadline);

  // Called on the loop once every channel's start has returned or failed (the start-up summary).
  std::function<void()> on_channels_started;

  static constexpr std::chrono::seconds SHUTDOWN_BOUND{5};
  static constexpr std::chrono::seconds SUBAGENT_STOP_BOUND{2};

  config::Config config;
  bus::MessageBus bus;
  std::shared_ptr<providers::LLMProvider> provider;
  std::shared_ptr<session::SessionManager> sessions;
  cron::CronService cron_service;
  std::unique_ptr<agent::AgentLoop> agent;
  std::unique_ptr<heartbeat::HeartbeatService> heartbeat;
  std::unique_ptr<channels::ChannelManager> channels;
  awaitable<void> _start_channels();

  // The MCP servers whose tools the agent offers; started once the channels are up.
  std::unique_ptr<agent::mcp::McpManager> mcp;
  // The agent loop and the channels' start, owned from serve() on.
  std::optional<TaskGroup> tasks;
};

// `tavrel gateway`: assembles the back end and runs it until interrupted.
// `log_file` (else the setting log.file) sends the log to a file instead of standard error.
int run_gateway(bool verbose, std::string log_file = {});

}  // namespace tavrel::cli
