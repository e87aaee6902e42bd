// The Feishu requests of a desktop window, served by the window's own FeishuRequests (its binding
// and authorisation flows end with the window).

#include "tavrel/channels/web/feishu_requests.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/web_channel.hpp"

namespace tavrel::channels::web {

struct WebChannel::FeishuHandlers {
  static awaitable<void> on_feishu_request(WebChannel&, Connection& c, const std::string& type, const Json& data) {
    co_await c.feishu->handle(type, data);
  }
};

void add_feishu_requests(RequestTable& table) {
  using H = WebChannel::FeishuHandlers;
  table.add("feishu_get_status", "on_feishu_request", H::on_feishu_request);
  table.add("feishu_bind", "on_feishu_request", H::on_feishu_request);
  table.add("feishu_cancel_bind", "on_feishu_request", H::on_feishu_request);
  table.add("feishu_scope_authorize", "on_feishu_request", H::on_feishu_request);
  table.add("feishu_unbind", "on_feishu_request", H::on_feishu_request);
}

}  // namespace tavrel::channels::web
