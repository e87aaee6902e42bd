#include "tavrel/channels/web/requests/support.hpp"

#include "tavrel/config/settings.hpp"
#include "tavrel/core/time.hpp"

namespace tavrel::channels::web::requests {

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

Json member(const Json& data, const char* name) {
  auto it = data.find(name);
  return it == data.end() ? Json(nullptr) : *it;
}

std::string text_member(const Json& data, const char* name, std::string fallback) {
  auto it = data.find(name);
  if (it == data.end() || it->is_null()) return fallback;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

std::string shown(const Json& v) {
  if (v.is_null()) return "None";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return text::py_bool(v.get<bool>());
  return json::dumps(v);
}

Json error_content(const std::string& message) {
  Json p = Json::object();
  p["type"] = "error";
  p["content"] = message;
  p["timestamp"] = time::now_iso();
  return p;
}

std::optional<std::string> standing_auth_token() { return config::settings().auth_token; }

}  // namespace tavrel::channels::web::requests
