// The WeChat binding requests of a desktop window (channels/weixin/desktop_requests.hpp).

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/channels/weixin/desktop_requests.hpp"

namespace tavrel::channels::web {

struct WebChannel::WeixinHandlers {
  static awaitable<void> on_weixin_request(WebChannel& ch, Connection& c, const std::string& type, const Json& data) {
    std::optional<Json> answer = co_await weixin::handle_desktop_request(type, data);
    if (answer) ch._reply(c, *answer);
  }
};

void add_weixin_requests(RequestTable& table) {
  using H = WebChannel::WeixinHandlers;
  table.add("weixin_get_qrcode", "on_weixin_request", H::on_weixin_request);
  table.add("weixin_check_status", "on_weixin_request", H::on_weixin_request);
  table.add("weixin_get_status", "on_weixin_request", H::on_weixin_request);
  table.add("weixin_unbind", "on_weixin_request", H::on_weixin_request);
}

}  // namespace tavrel::channels::web
