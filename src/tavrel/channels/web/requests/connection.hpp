#pragma once

// The state of one desktop connection while its handler serves it, shared by the request handlers
// of every feature.

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrel/channels/web/feishu_requests.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/log_limiter.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

// A read of the window's next frame that runs while a long request is still being served.
struct ReadAhead {
  bool done = false;
  std::optional<net::WsFrame> frame;  // nothing: the window closed (or `error` says how it ended)
  std::exception_ptr error;
  Notifier changed;  // the read or the request it runs beside ended
};

struct WebChannel::Connection {
  std::shared_ptr<net::WsConnection> ws;
  std::shared_ptr<DesktopWindow> client;
  std::string id;
  Executor ex;
  // A window that sends bad frames in a loop gets one warning of each kind a second, with a count
  // of the rest; keyed by the line's format (a fixed set).
  std::map<std::string_view, net::LogLimiter> warnings;
  // The Feishu requests of this window and their flows.
  std::unique_ptr<FeishuRequests> feishu;
  // Set when a request ended with a read of the next frame under way; the frame loop takes its
  // result before it reads again.
  std::shared_ptr<ReadAhead> ahead;
  Task<void> ahead_task;
};

}  // namespace tavrel::channels::web
