// The resource requests of a desktop window: status, downloads and their cancelling, deletion.

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/integrations/resource_manager.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

awaitable<void> WebChannel::_on_resource_request(Connection& c, const std::string& type, const Json& data) {
  auto& resources = integrations::resource_manager();
  if (type == "check_resources") {
    Json p = Json::object();
    p["type"] = "resources_status";
    p["resources"] = resources.check_all_resources();
    _reply(c, p);
    co_return;
  }
  const std::string name = text_member(data, "name");
  if (type == "resource_delete") {
    Json p = Json::object();
    p["type"] = "resource_deleted";
    p["name"] = name;
    Json answer = resources.delete_resource(name);
    for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
    _reply(c, p);
    co_return;
  }
  if (truthy(member(data, "cancel"))) {
    Json p = Json::object();
    p["type"] = "resource_progress";
    p["name"] = name;
    p["status"] = "cancelled";
    Json answer = resources.cancel_download(name);
    for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
    _reply(c, p);
    co_return;
  }
  // The download belongs to the channel (its progress goes to every window); its own replies go
  // to this window while it is open.
  // Not capturing: the coroutine outlives this function's lambda object.
  auto run = [](WebChannel* self, std::string client_id, std::string name) -> awaitable<void> {
    auto reply = [self, &client_id](const Json& payload) {
      if (auto client = self->_find_client(client_id)) client->websocket->send(json::dumps(payload));
    };
    Json started = Json::object();
    started["type"] = "resource_progress";
    started["name"] = name;
    started["status"] = "downloading";
    started["percent"] = 0;
    reply(started);
    Json answer = co_await integrations::resource_manager().download_resource(name);
    if (answer.contains("error")) {
      Json failed = Json::object();
      failed["type"] = "resource_progress";
      failed["name"] = name;
      failed["status"] = "error";
      failed["error"] = answer["error"];
      reply(failed);
    }
  };
  tasks_->spawn(run(this, c.id, name), "resource download " + name);
}

}  // namespace tavrel::channels::web
