// The resource requests of a desktop window: status, downloads and their cancelling, deletion.

#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/resources/resource_manager.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

using namespace requests;

// Status and deletion are answered within the request itself. A download runs as a task of the
// channel, so it continues after the request has ended and can be cancelled by a later frame.
struct WebChannel::ResourceHandlers {
  static awaitable<void> on_check_resources(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    Json p = Json::object();
    p["type"] = "resources_status";
    p["resources"] = resources::resource_manager().check_all_resources();
    ch._reply(c, p);
    co_return;
  }

  static awaitable<void> on_resource_delete(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const std::string name = text_member(data, "name");
    Json p = Json::object();
    p["type"] = "resource_deleted";
    p["name"] = name;
    Json answer = resources::resource_manager().delete_resource(name);
    // The manager's answer is laid over the prepared fields, so a key it returns, even "name" or
    // "type", replaces the one set above.
    for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
    ch._reply(c, p);
    co_return;
  }

  // A download, or with "cancel" the end of one.
  static awaitable<void> on_resource_download(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    const std::string name = text_member(data, "name");
    // A cancel is found by the resource name alone, so it need not come from the window that
    // started the download.
    if (truthy(member(data, "cancel"))) {
      Json p = Json::object();
      p["type"] = "resource_progress";
      p["name"] = name;
      // This is the default: if the manager's answer has its own "status", the loop below
      // overwrites it.
      p["status"] = "cancelled";
      Json answer = resources::resource_manager().cancel_download(name);
      for (auto it = answer.begin(); it != answer.end(); ++it) p[it.key()] = it.value();
      ch._reply(c, p);
      co_return;
    }
    // The download belongs to the channel (its progress goes to every window); its own replies go
    // to this window while it is open.
    // Not capturing: the coroutine outlives this function's lambda object.
    auto run = [](WebChannel* self, std::string client_id, std::string name) -> awaitable<void> {
      // The window is looked up by id for every reply, because it may close during a long
      // download; then the reply is dropped. Keeping the Connection reference instead would leave
      // it dangling.
      auto reply = [self, &client_id](const Json& payload) {
        if (auto client = self->_find_client(client_id)) client->websocket->send(json::dumps(payload));
      };
      // Sent before the download starts, so the window sees 0 percent before any error.
      Json started = Json::object();
      started["type"] = "resource_progress";
      started["name"] = name;
      started["status"] = "downloading";
      started["percent"] = 0;
      reply(started);
      // Only an answer with "error" leads to another reply from this task; after any other answer
      // it simply ends.
      Json answer = co_await resources::resource_manager().download_resource(name);
      if (answer.contains("error")) {
        Json failed = Json::object();
        failed["type"] = "resource_progress";
        failed["name"] = name;
        failed["status"] = "error";
        failed["error"] = answer["error"];
        reply(failed);
      }
    };
    // spawn lets the handler return at once, which frees the frame loop to read the cancel frame.
    // The id and the name are passed by value and live in the coroutine; the channel is passed as
    // a pointer and must outlive the task.
    ch.tasks_->spawn(run(&ch, c.id, name), "resource download " + name);
  }
};

// Cancelling has no type of its own: it arrives as "resource_download" with a truthy "cancel"
// field.
void add_resource_requests(RequestTable& table) {
  using H = WebChannel::ResourceHandlers;
  table.add("check_resources", "on_check_resources", H::on_check_resources);
  table.add("resource_download", "on_resource_download", H::on_resource_download);
  table.add("resource_delete", "on_resource_delete", H::on_resource_delete);
}

}  // namespace tavrel::channels::web
