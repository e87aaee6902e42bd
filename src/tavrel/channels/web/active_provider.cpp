#include "tavrel/channels/web/active_provider.hpp"

#include <string>

namespace tavrel::channels::web {
namespace {

std::string text_of(const json::Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return {};
  return obj[key].get<std::string>();
}

}  // namespace

json::Json active_provider_reply(const json::Json& stored) {
  // The same reading as the agent's: only "custom" picks the custom API, anything else is the cloud.
  const bool custom = text_of(stored, "type") == "custom";
  json::Json provider = json::Json::object();
  provider["type"] = custom ? "custom" : "cloud";
  provider["model"] = text_of(stored, "model");
  provider["api_base"] = text_of(stored, "api_base");
  const std::string name = text_of(stored, "name");
  if (!name.empty()) provider["name"] = name;
  provider["has_key"] = !text_of(stored, "api_key").empty();
  json::Json reply = json::Json::object();
  reply["type"] = "active_provider";
  reply["provider"] = std::move(provider);
  return reply;
}

}  // namespace tavrel::channels::web
