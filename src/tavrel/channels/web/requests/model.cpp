// The model requests of a desktop window: the provider chosen for the conversation, and testing a
// custom OpenAI-compatible model.

#include "tavrel/channels/web/active_provider.hpp"
#include "tavrel/channels/web/model_check.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/request_table.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::channels::web {

using namespace requests;

// The saved provider is written by one handler and read back by another, and nothing is cached
// between them here. The model test works only on the values in its own frame and neither reads
// nor changes the saved choice.
struct WebChannel::ModelHandlers {
  static awaitable<void> on_set_active_provider(WebChannel&, Connection& c, const std::string&, const Json& data) {
    try {
      // A missing provider, or one that is not an object, becomes an empty object, and that is
      // written too: such a frame replaces the earlier choice.
      const Json provider =
          data.contains("provider") && data["provider"].is_object() ? data["provider"] : Json::object();
      providers::write_active_provider(provider);
      const Json model = member(provider, "model");
      log::info("[set_active_provider] Saved: {} / {}", shown(member(provider, "type")),
                truthy(model) ? shown(model) : std::string("default"));
    } catch (const std::exception& e) {
      // The error goes to the log only. The window gets no reply from this handler, whether the
      // write worked or failed.
      limited(c.warnings, log::Level::error, "[set_active_provider] Error: {}", e.what());
    }
    // With no co_await in the body, this co_return is what makes the function a coroutine; it has
    // to stay.
    co_return;
  }

  // The saved choice as the settings show it; the file is read off the event loop, the key never sent.
  static awaitable<void> on_get_active_provider(WebChannel& ch, Connection& c, const std::string&, const Json&) {
    // The lambda captures nothing, so the work on the pool holds no reference to the channel or
    // the connection.
    auto read = [] { return providers::read_active_provider(); };
    const Json stored = co_await worker_pool().run(std::move(read));
    ch._reply(c, active_provider_reply(stored));
  }

  // The window's request waits for the whole check. An exception that leaves the handler is logged
  // by the frame loop and no result is sent.
  static awaitable<void> on_test_custom_model(WebChannel& ch, Connection& c, const std::string&, const Json& data) {
    Json result = co_await check_custom_model(text_member(data, "api_base"), text_member(data, "api_key"),
                                              text_member(data, "model"));
    // The type is set after the check, so it replaces any "type" in the result; the other fields
    // go out as the check returned them.
    result["type"] = "test_custom_model_result";
    ch._reply(c, result);
  }
};

void add_model_requests(RequestTable& table) {
  using H = WebChannel::ModelHandlers;
  table.add("set_active_provider", "on_set_active_provider", H::on_set_active_provider);
  table.add("get_active_provider", "on_get_active_provider", H::on_get_active_provider);
  table.add("test_custom_model", "on_test_custom_model", H::on_test_custom_model);
}

}  // namespace tavrel::channels::web
