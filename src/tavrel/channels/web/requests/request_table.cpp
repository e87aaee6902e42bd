#include "tavrel/channels/web/requests/request_table.hpp"

#include <algorithm>
#include <stdexcept>

namespace tavrel::channels::web {

void RequestTable::add(std::string_view type, std::string_view name, RequestFn run) {
  if (!handlers_.emplace(type, RequestHandler{name, run}).second)
    throw std::logic_error("desktop frame type '" + std::string(type) + "' has two handlers: " +
                           std::string(handlers_.at(type).name) + " and " + std::string(name));
}

const RequestHandler* RequestTable::find(std::string_view type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string_view, RequestHandler>> RequestTable::entries() const {
  std::vector<std::pair<std::string_view, RequestHandler>> all(handlers_.begin(), handlers_.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return all;
}

const RequestTable& request_table() {
  // Built on first use (a function-local static: the loop's first frame, or a test) so that no
  // order of static initialisation between the feature files matters.
  static const RequestTable table = [] {
    RequestTable t;
    add_chat_requests(t);
    add_speech_requests(t);
    add_model_requests(t);
    add_permission_requests(t);
    add_team_requests(t);
    add_skill_requests(t);
    add_feishu_requests(t);
    add_weixin_requests(t);
    add_resource_requests(t);
    return t;
  }();
  return table;
}

}  // namespace tavrel::channels::web
