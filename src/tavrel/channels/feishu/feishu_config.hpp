#pragma once

// The Feishu channel's section of the configuration (`channels.feishu`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::feishu {

using config::StringList;

struct FeishuConfig {
  bool enabled = false;
  std::string app_id;
  std::string app_secret;
  std::string encrypt_key;
  std::string verification_token;
  StringList allow_from;

  bool operator==(const FeishuConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("app_id", app_id);
    v("app_secret", app_secret);
    v("encrypt_key", encrypt_key);
    v("verification_token", verification_token);
    v("allow_from", allow_from);
  }
};

}  // namespace tavrel::channels::feishu
