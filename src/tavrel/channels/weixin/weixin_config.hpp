#pragma once

// The WeChat channel's section of the configuration (`channels.weixin`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::weixin {

using config::StringList;

struct WeixinConfig {
  bool enabled = true;
  std::string api_base_url = "https://ilinkai.weixin.qq.com";
  std::string bot_token;
  StringList allow_from;

  bool operator==(const WeixinConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("api_base_url", api_base_url);
    v("bot_token", bot_token);
    v("allow_from", allow_from);
  }
};

}  // namespace tavrel::channels::weixin
