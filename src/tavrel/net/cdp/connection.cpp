#include "tavrel/net/cdp/connection.hpp"

#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::net::cdp {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;

// One waiting call. `finished` is set before `done` is notified, and a finished entry without a
// `result` has failed, with the text in `error`.
struct Pending {
  Notifier done;
  bool finished = false;
  std::optional<Json> result;
  std::string error;
};

}  // namespace

// What the reader and writer tasks work on. It belongs to the connection, which joins them in
// close() before it goes. A call in flight keeps its own reply slot (`Pending`) and leaves the
// core alone once the slot is filled, which shut() does for every call.
struct Core {
  Core(const Executor& ex, int to_browser, int from_browser, std::size_t max)
      : out(ex, to_browser), in(ex, from_browser), max_message(max) {}

  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor in;
  std::size_t max_message;

  int64_t next_id = 1;
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending;
  std::deque<std::string> queue;
  Notifier queued;

  std::map<int, Connection::Listener> listeners;
  int next_listener = 1;

  bool closed = false;
  std::string reason;
  Notifier closed_note;

  // Gives the command the next id, queues its text and wakes the writer. It does not suspend, so
  // call() can file its Pending under the returned id before a reply could be read.
  int64_t enqueue(const std::string& method, Json params, const std::string& session_id) {
    const int64_t id = next_id++;
    Json msg = Json::object();
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params.is_null() ? Json::object() : std::move(params);
    if (!session_id.empty()) msg["sessionId"] = session_id;
    // Invalid UTF-8 becomes the replacement character instead of an exception. The dump escapes
    // control characters, so the NUL added below is the only one in the text.
    std::string text = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
    text.push_back('\0');
    queue.push_back(std::move(text));
    queued.notify_one();
    return id;
  }

  // Only the first call has an effect, so its reason is the one kept. Closing the descriptors ends
  // a pending read or write; commands still queued are dropped unsent.
  void shut(std::string why) {
    if (closed) return;
    closed = true;
    reason = std::move(why);
    boost::system::error_code ec;
    out.close(ec);
    in.close(ec);
    queue.clear();
    // The map is emptied before anyone is woken, so a woken call() that erases its own id cannot
    // disturb this walk.
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, p] : waiting) {
      p->finished = true;
      p->error = reason;
      p->done.notify_all();
    }
    queued.notify_all();
    closed_note.notify_all();
  }

  void dispatch(std::string_view text) {
    std::optional<Json> parsed = json::try_parse(text);
    if (!parsed || !parsed->is_object()) {
      log::warning("[CDP] unreadable message of {} bytes ignored", text.size());
      return;
    }
    Json& msg = *parsed;
    if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
      auto it = pending.find(id->get<int64_t>());
      if (it == pending.end()) return;  // nobody waits any more
      auto p = std::move(it->second);
      pending.erase(it);
      p->finished = true;
      if (auto err = msg.find("error"); err != msg.end()) {
        p->error = err->is_object() ? err->value("message", std::string("protocol error")) : "protocol error";
        if (err->is_object() && err->contains("data") && (*err)["data"].is_string())
          p->error += ": " + (*err)["data"].get<std::string>();
      } else {
        auto res = msg.find("result");
        p->result = res != msg.end() ? std::move(*res) : Json::object();
      }
      p->done.notify_all();
      return;
    }
    if (!msg.contains("method")) return;
    // A listener may subscribe or unsubscribe while we walk: walk a copy of the keys.
    std::vector<int> ids;
    ids.reserve(listeners.size());
    for (const auto& [lid, fn] : listeners) ids.push_back(lid);
    for (int lid : ids) {
      auto it = listeners.find(lid);
      if (it == listeners.end()) continue;
      auto fn = it->second;  // the listener may remove itself
      try {
        fn(msg);
      } catch (const std::exception& e) {
        log::warning("[CDP] event listener failed: {}", e.what());
      }
    }
  }
};

namespace {

awaitable<void> read_loop(Core* core) {
  std::string buffer;
  std::string piece(kReadPiece, '\0');
  while (!core->closed) {
    auto [ec, n] = co_await core->in.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (core->closed) break;
    if (ec) {
      core->shut(ec == asio::error::eof ? "Browser closed" : "Browser connection lost: " + ec.message());
      break;
    }
    std::size_t start = 0;
    std::string_view chunk(piece.data(), n);
    for (;;) {
      const auto nul = chunk.find('\0', start);
      if (nul == std::string_view::npos) break;
      if (buffer.empty()) {
        core->dispatch(chunk.substr(start, nul - start));
      } else {
        buffer.append(chunk.substr(start, nul - start));
        std::string whole = std::move(buffer);
        buffer.clear();
        core->dispatch(whole);
      }
      if (core->closed) co_return;
      start = nul + 1;
    }
    buffer.append(chunk.substr(start));
    if (buffer.size() > core->max_message) {
      core->shut(fmt::format("Browser sent a message of more than {} bytes", core->max_message));
      break;
    }
  }
}

awaitable<void> write_loop(Core* core) {
  for (;;) {
    while (core->queue.empty() && !core->closed) co_await core->queued.wait();
    if (core->closed) break;
    std::string text = std::move(core->queue.front());
    core->queue.pop_front();
    auto [ec, n] = co_await asio::async_write(core->out, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      core->shut("Browser connection lost: " + ec.message());
      break;
    }
  }
}

}  // namespace

struct Connection::Impl {
  Impl(const Executor& ex, int to_browser, int from_browser, std::size_t max)
      : core(ex, to_browser, from_browser, max), tasks(ex, "DevTools connection") {}
  Core core;
  TaskGroup tasks;  // the reader and the writer
};

Connection::Connection(const Executor& ex, int to_browser, int from_browser, std::size_t max_message)
    : impl_(std::make_unique<Impl>(ex, to_browser, from_browser, max_message)) {
  impl_->tasks.spawn(read_loop(&impl_->core), "DevTools reader");
  impl_->tasks.spawn(write_loop(&impl_->core), "DevTools writer");
}

Connection::~Connection() {
  impl_->core.shut("Browser has been closed");
  impl_->tasks.cancel_all();
  if (impl_->tasks.idle()) return;
  if (TaskGroup::abort_on_leftovers()) return;  // the group reports and aborts
  // close() was not awaited: the reader, the writer or a call would resume into freed memory, so
  // the state is left to them (a small leak, in an owner that has a bug to fix).
  log::error("[CDP] connection destroyed before close() ended its tasks");
  (void)impl_.release();
}

awaitable<Json> Connection::call(std::string method, Json params, std::string session_id,
                                 std::chrono::milliseconds timeout) {
  Core* core = &impl_->core;
  if (core->closed) throw CdpError(core->reason);
  const int64_t id = core->enqueue(method, std::move(params), session_id);
  auto p = std::make_shared<Pending>();
  core->pending.emplace(id, p);
  const auto deadline = Clock::now() + timeout;
  // A call that leaves unanswered (its time-out, its caller cancelled) takes its slot out of the
  // core, which is still there: only close() fills every slot, and the owner closes before it goes.
  struct Forget {
    Core* core;
    int64_t id;
    const Pending* p;
    ~Forget() {
      if (!p->finished) core->pending.erase(id);
    }
  } forget{core, id, p.get()};
  while (!p->finished) {
    if (!co_await p->done.wait_until(deadline)) break;
  }
  if (!p->finished)
    throw CdpError(fmt::format("Timeout {}ms exceeded waiting for {}", timeout.count(), method));
  if (!p->result) throw CdpError(p->error);
  co_return std::move(*p->result);
}

void Connection::send(std::string method, Json params, const std::string& session_id) {
  if (impl_->core.closed) return;
  impl_->core.enqueue(method, std::move(params), session_id);
}

int Connection::subscribe(Listener listener) {
  const int id = impl_->core.next_listener++;
  impl_->core.listeners.emplace(id, std::move(listener));
  return id;
}

void Connection::unsubscribe(int id) { impl_->core.listeners.erase(id); }

bool Connection::closed() const { return impl_->core.closed; }

std::string Connection::close_reason() const { return impl_->core.reason; }

awaitable<bool> Connection::wait_closed(Clock::time_point deadline) {
  Core& core = impl_->core;
  while (!core.closed) {
    if (!co_await core.closed_note.wait_until(deadline)) break;
  }
  co_return core.closed;
}


awaitable<void> Connection::close(std::string reason, Clock::time_point deadline) {
  impl_->core.shut(std::move(reason));
  co_await impl_->tasks.cancel_and_join(deadline);
}

}  // namespace tavrel::net::cdp
