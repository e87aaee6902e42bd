// The model requests of a desktop window: testing a custom OpenAI-compatible model.

#include "tavrel/channels/web/model_check.hpp"
#include "tavrel/channels/web/requests/connection.hpp"
#include "tavrel/channels/web/requests/support.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::web {

namespace stdfs = std::filesystem;
using namespace requests;

awaitable<void> WebChannel::_on_test_custom_model(Connection& c, const Json& data) {
  Json result = co_await check_custom_model(text_member(data, "api_base"), text_member(data, "api_key"),
                                            text_member(data, "model"));
  result["type"] = "test_custom_model_result";
  _reply(c, result);
}

}  // namespace tavrel::channels::web
