#pragma once

// One JSON-RPC conversation with an MCP server over a transport: the initialize handshake with
// protocol-version negotiation, requests paired with their answers by id, time limits that cancel
// the request at the server (`notifications/cancelled`), answers to the server's own requests
// (`ping`), and the notifications the client cares about.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/agent/mcp/transport.hpp"
#include "tavrel/core/notifier.hpp"

namespace tavrel::agent::mcp {

// The revisions this client speaks, newest first; the first is offered.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// An error answer of the server ({"code", "message"}).
struct RpcError : std::runtime_error {
  RpcError(int64_t code, const std::string& message) : std::runtime_error(message), code(code) {}
  int64_t code;
};
// The request's time limit passed; the server has been told to cancel it.
struct RequestTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One tool as the server lists it.
struct ToolInfo {
  std::string name;
  std::string description;
  Json input_schema;
};

class Session {
 public:
  Session(std::string server, std::unique_ptr<Transport> transport);
  ~Session();

  // Called for `notifications/tools/list_changed`.
  void on_tools_changed(std::function<void()> fn) { tools_changed_ = std::move(fn); }

  // Starts the transport; then run() reads (in a task of its own) while initialize() negotiates.
  awaitable<void> open();
  // Reads until the connection ends; fails every request still waiting; returns the reason.
  awaitable<std::string> run();
  // The handshake; throws TransportError (also for a revision we do not speak), RpcError or
  // RequestTimeout.
  awaitable<void> initialize(Clock::duration timeout);
  awaitable<void> close(Clock::time_point deadline);

  // One request; throws RpcError for an error answer, RequestTimeout when `timeout` passes,
  // TransportError when the connection ends first (NotDelivered when it never got to the server). A cancelled caller cancels it at the server.
  awaitable<Json> request(std::string method, Json params, Clock::duration timeout);
  void notify(std::string method, Json params);

  // Every tool, following `nextCursor` (bounded pages).
  awaitable<std::vector<ToolInfo>> list_tools(Clock::duration timeout);

  const std::string& protocol_version() const { return protocol_version_; }
  const Json& server_info() const { return server_info_; }
  const Json& capabilities() const { return capabilities_; }
  const std::string& instructions() const { return instructions_; }
  Transport& transport() { return *transport_; }

 private:
  struct Pending {
    Notifier done;
    std::optional<Json> answer;
    std::optional<std::string> failure;
  };

  void _dispatch(Json message);
  void _fail_all(const std::string& reason);

  std::string server_;
  std::unique_ptr<Transport> transport_;
  std::function<void()> tools_changed_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::string closed_reason_;
  std::string protocol_version_;
  Json server_info_ = Json::object();
  Json capabilities_ = Json::object();
  std::string instructions_;
};

}  // namespace tavrel::agent::mcp
