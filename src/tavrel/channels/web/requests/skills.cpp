// The skill requests of a desktop window; an installation keeps watching the window while it runs.

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/skill_requests.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

namespace {

awaitable<void> read_ahead(std::shared_ptr<net::WsConnection> ws, std::shared_ptr<ReadAhead> ahead) {
  try {
    ahead->frame = co_await ws->read();
  } catch (const Cancelled&) {
    ahead->done = true;
    ahead->changed.notify_all();
    throw;
  } catch (...) {
    ahead->error = std::current_exception();
  }
  ahead->done = true;
  ahead->changed.notify_all();
}

awaitable<void> then_notify(awaitable<void> job, std::shared_ptr<ReadAhead> ahead) {
  struct Notify {
    ReadAhead* ahead;
    ~Notify() { ahead->changed.notify_all(); }
  } notify{ahead.get()};
  co_await std::move(job);
}

}  // namespace

struct WebChannel::SkillHandlers {
  // Writes to the window that asked; never waits for it.
  static ReplyFn reply_to(const Connection& c) {
    return [ws = c.ws](const Json& payload) { ws->send(json::dumps(payload)); };
  }

  // "list_skills" and "uninstall_skill".
  static awaitable<void> on_skill_request(WebChannel& ch, Connection& c, const std::string& type, const Json& data) {
    co_await handle_skill_request(type, data, c.id, ch._workspace(), reply_to(c), *ch.tasks_);
  }

  static awaitable<void> on_install_skill(WebChannel& ch, Connection& c, const std::string& type, const Json& data) {
    auto ws = c.ws;
    ReplyFn reply = reply_to(c);
    // An installation can take minutes. The window's further frames wait for it, but the window is
    // still watched: a frame that arrives meanwhile is kept for the frame loop, and a window that
    // closes cancels the installation.
    auto ahead = std::make_shared<ReadAhead>();
    auto job = Task<void>::spawn(
        c.ex,
        then_notify(handle_skill_request(type, data, c.id, ch._workspace(), std::move(reply), *ch.tasks_), ahead));
    auto reading = Task<void>::spawn(c.ex, read_ahead(ws, ahead));
    bool cancelled = false;
    bool window_gone = false;
    try {
      while (!job.done()) {
        if (ahead->done && !ahead->frame && !window_gone) {
          window_gone = true;
          log::info("[install_skill] Window {} went away, cancelling the installation", c.id);
          job.cancel();
        }
        // Timed as well: a job cancelled before it ever ran has no one left to notify.
        if (!job.done()) co_await ahead->changed.wait_until(Clock::now() + std::chrono::seconds(1));
      }
    } catch (const Cancelled&) {
      cancelled = true;
    }
    if (cancelled) {
      co_await reset_cancellation();
      job.cancel();
      co_await job.wait_until(Clock::now() + std::chrono::seconds(3));
      throw Cancelled();
    }
    try {
      co_await job.wait();
    } catch (const Cancelled&) {
    }
    c.ahead = std::move(ahead);
    c.ahead_task = std::move(reading);
  }
};

void add_skill_requests(RequestTable& table) {
  using H = WebChannel::SkillHandlers;
  table.add("list_skills", "on_skill_request", H::on_skill_request);
  table.add("install_skill", "on_install_skill", H::on_install_skill);
  table.add("uninstall_skill", "on_skill_request", H::on_skill_request);
}

}  // namespace tavrel::channels::web
