#pragma once

// The QQ channel's section of the configuration (`channels.qq`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::qq {

using config::StringList;

struct QQConfig {
  bool enabled = false;
  std::string app_id;
  std::string secret;
  StringList allow_from;

  bool operator==(const QQConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("app_id", app_id);
    v("secret", secret);
    v("allow_from", allow_from);
  }
};

}  // namespace tavrel::channels::qq
