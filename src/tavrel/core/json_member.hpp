#pragma once

// Reading members of JSON from outside (frames, API answers) without caring whether the value is an
// object at all: what is missing or of another kind reads as null, "" or false.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"

namespace tavrel::json {

// The member `name` of `obj`; null when `obj` is no object or has no such member.
inline const Json& member(const Json& obj, std::string_view name) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(name);
  return it != obj.end() ? *it : null_value;
}

// The member as text when it is a string; "" otherwise.
inline std::string member_text(const Json& obj, std::string_view name) {
  const Json& v = member(obj, name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An id that platforms send as a string or as a whole number: its text, "" for anything else.
inline std::string member_id(const Json& obj, std::string_view name) {
  const Json& v = member(obj, name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return {};
}

// Python's truth value: null, false, 0, "", [] and {} are false.
inline bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

}  // namespace tavrel::json
