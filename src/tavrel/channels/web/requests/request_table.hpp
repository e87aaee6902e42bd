#pragma once

// The table from the type of a desktop frame to the handler that serves it. Each feature file in
// this folder fills in its own frame types (add_<feature>_requests); the table is built once, on
// first use, and only read afterwards. A new request is one handler and one `add` line in the
// file of its feature.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::web {

// Serves one frame of a window: `type` is the frame's type ("message" when it names none), `frame`
// the whole frame (a JSON object). An exception other than cancellation is logged by the frame loop
// as an error with that window, which then goes on with its next frame.
using RequestFn = awaitable<void> (*)(WebChannel& channel, WebChannel::Connection& c, const std::string& type,
                                      const Json& frame);

struct RequestHandler {
  std::string_view name;  // the handler's name, for reading the table
  RequestFn run = nullptr;
};

class RequestTable {
 public:
  // `type` and `name` are string literals (the table keeps views of them). Throws std::logic_error
  // when `type` has a handler already: two features answering one frame is a mistake to catch at the
  // first start, not a frame to answer twice.
  void add(std::string_view type, std::string_view name, RequestFn run);
  // The handler of that type; nullptr for a type the protocol does not know.
  const RequestHandler* find(std::string_view type) const;
  // Every entry, sorted by type.
  std::vector<std::pair<std::string_view, RequestHandler>> entries() const;

 private:
  std::unordered_map<std::string_view, RequestHandler> handlers_;
};

// The table of every feature (request_table.cpp).
const RequestTable& request_table();

// One per feature file; each adds that feature's frame types.
void add_chat_requests(RequestTable& table);
void add_speech_requests(RequestTable& table);
void add_model_requests(RequestTable& table);
void add_permission_requests(RequestTable& table);
void add_team_requests(RequestTable& table);
void add_skill_requests(RequestTable& table);
void add_feishu_requests(RequestTable& table);
void add_weixin_requests(RequestTable& table);
void add_resource_requests(RequestTable& table);

}  // namespace tavrel::channels::web
