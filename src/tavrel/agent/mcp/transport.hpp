#pragma once

// How JSON-RPC messages travel to one MCP server and back. A transport carries whole messages; the
// session above it pairs requests with answers. Two kinds: a program started as a child that speaks
// newline-delimited JSON on its standard streams, and a remote endpoint over HTTP.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::agent::mcp {

using json::Json;

// The largest single message taken from or given to a server; a larger one ends the connection
// (stdio) or fails the exchange (HTTP).
inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;

// The connection is unusable: the program exited, the stream broke, the server refused us. The
// text says why, for the log and for the tool result.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The message never reached a server that would act on it (the connection was already gone, the
// server could not be reached, or it no longer knew our session): sending it again on a new
// connection does not do anything twice.
struct NotDelivered : TransportError {
  using TransportError::TransportError;
};

class Transport {
 public:
  using MessageHandler = std::function<void(Json)>;
  virtual ~Transport() = default;

  // Connects (starts the program). Every message the server sends is handed to `on_message` on the
  // loop, in order. Throws TransportError when it cannot start.
  virtual awaitable<void> open(MessageHandler on_message) = 0;
  // Sends one message. Over HTTP the exchange is awaited and the messages of its answer are handed
  // to `on_message` as they arrive, all of them before this returns (a request's own answer may end
  // the exchange early). Throws TransportError when the connection is unusable, NotDelivered when
  // the message certainly did not get through.
  virtual awaitable<void> send(Json message) = 0;
  // Queues a message without waiting (notifications sent while unwinding, such as a cancellation).
  virtual void send_later(Json message) = 0;
  // Runs until the connection ends by itself and says why.
  virtual awaitable<std::string> run() = 0;
  // Ends the connection (the program is stopped, killed if it does not go) by `deadline`.
  virtual awaitable<void> close(Clock::time_point deadline) = 0;
  // The revision agreed on in initialize (sent as a header by HTTP transports).
  virtual void set_protocol_version(const std::string&) {}
  // "stdio", "streamable HTTP", "HTTP+SSE".
  virtual std::string kind() const = 0;
};

// A program started from `command`/`args`/`env`/`cwd`; `cwd` relative to `base_dir`.
std::unique_ptr<Transport> make_stdio_transport(std::string server, const config::McpServerConfig& cfg,
                                                const std::filesystem::path& base_dir);
// Streamable HTTP at `url` with `headers`, falling back to HTTP+SSE when the server answers that way.
std::unique_ptr<Transport> make_http_transport(std::string server, const config::McpServerConfig& cfg);

}  // namespace tavrel::agent::mcp
