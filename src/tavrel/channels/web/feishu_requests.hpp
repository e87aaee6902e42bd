#pragma once

// The desktop application's Feishu requests for one connection: binding status, the binding and
// scope-authorisation flows of `lark-cli` as background tasks of the connection (at most one of
// each kind), cancelling a binding, and unbinding. The connection's handler owns this object and
// joins it before the connection goes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::web {

class FeishuRequests {
 public:
  // What the requests need from the connection and the channel.
  struct Host {
    std::string client_id;
    std::string chat_id;
    // The connection's login token at the time of the request.
    std::function<std::optional<std::string>()> auth_token;
    // Writes one payload to this connection; never waits and never throws.
    std::function<void(const json::Json&)> reply;
    // Sets the process-wide "Feishu bound" flag that the skills loader reads.
    std::function<void(bool)> set_bound;
    // Hands a user message in as if it came from this connection.
    std::function<awaitable<void>(std::string sender, std::string chat_id, std::string content, json::Json metadata)>
        hand_in;
  };

  explicit FeishuRequests(Host host);
  ~FeishuRequests();
  FeishuRequests(const FeishuRequests&) = delete;
  FeishuRequests& operator=(const FeishuRequests&) = delete;

  static bool is_feishu_request(std::string_view type);

  // One request frame. Failures are answered on the connection, except a `retry_attempt` that is
  // no integer, which throws (the handler logs it and sends nothing).
  awaitable<void> handle(std::string type, json::Json data);

  // Cancels the flows under way and waits for them until `deadline`.
  awaitable<void> cancel_and_join(Clock::time_point deadline);

  // Python's int() of a request member; throws std::invalid_argument when it has none.
  static int64_t to_int(const json::Json& value);

  struct State;  // the connection's flows (defined in the source)

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tavrel::channels::web
