#pragma once

// One DevTools protocol connection over a pair of pipes: NUL-terminated JSON messages, commands
// answered by id, events handed to listeners, page sessions multiplexed by "sessionId" (flat mode).
//
// A reader and a writer run as tasks of the connection, which its owner ends with close() before
// destroying it (a connection destroyed with them running is a bug of the owner: logged, and a
// debug build aborts). Each incoming message is bounded
// (`max_message`); a larger one, end of file or a read error closes the connection, and every
// call in flight then fails with the close reason. Commands go to a queue drained by the one
// writer, so concurrent calls never interleave their bytes. Use on its loop only.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::net::cdp {

using json::Json;

// A failed command: the browser's error reply, a time-out, or the connection closing under it.
class CdpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Connection {
 public:
  static constexpr std::size_t kDefaultMaxMessage = std::size_t{256} << 20;

  // Takes both descriptors: commands are written to `to_browser`, messages read from
  // `from_browser`. Starts reading at once.
  Connection(const Executor& ex, int to_browser, int from_browser, std::size_t max_message = kDefaultMaxMessage);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its reply's "result". Throws CdpError with the browser's error
  // message, with "Timeout {ms}ms exceeded waiting for {method}" once `timeout` passed, or with
  // the close reason; `Cancelled` passes through (the reply is then ignored when it comes).
  awaitable<Json> call(std::string method, Json params, std::string session_id, std::chrono::milliseconds timeout);
  // Sends a command whose reply nobody waits for (from event listeners, which cannot await).
  void send(std::string method, Json params, const std::string& session_id);

  // Every event ({"method", "params", "sessionId"?}) is passed to every listener, in arrival order,
  // on the reader task. Listeners must not block; they may call send() and subscribe/unsubscribe.
  using Listener = std::function<void(const Json& event)>;
  int subscribe(Listener listener);
  void unsubscribe(int id);

  bool closed() const;
  // Why it closed ("Browser closed", "message of more than N bytes", ...); empty while open.
  std::string close_reason() const;
  // Resolves once the connection closed (by the peer or by close()) or at the deadline; true when closed.
  awaitable<bool> wait_closed(Clock::time_point deadline);

  // Fails the calls in flight with `reason`, closes both descriptors and joins the reader and the
  // writer within the deadline. Safe to call more than once.
  awaitable<void> close(std::string reason, Clock::time_point deadline);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrel::net::cdp
