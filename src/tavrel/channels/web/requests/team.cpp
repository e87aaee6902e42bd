// The team requests of a desktop window: members, their conversations and messages to them.

#include <stdexcept>

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/team.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

struct WebChannel::TeamHandlers {
  static awaitable<void> on_team_request(WebChannel& ch, Connection& c, const std::string& type, const Json& data) {
    auto ws = c.ws;
    Team::Reply reply = [ws](const std::string& frame) {
      if (!ws->send(frame)) throw std::runtime_error(ws->failure().empty() ? "connection closed" : ws->failure());
    };
    co_await ch.team_->handle_request(c.id, c.client->auth_token, type, data, std::move(reply));
  }
};

void add_team_requests(RequestTable& table) {
  using H = WebChannel::TeamHandlers;
  table.add("team_list_members", "on_team_request", H::on_team_request);
  table.add("team_create_member", "on_team_request", H::on_team_request);
  table.add("team_member_history", "on_team_request", H::on_team_request);
  table.add("team_member_send", "on_team_request", H::on_team_request);
}

}  // namespace tavrel::channels::web
