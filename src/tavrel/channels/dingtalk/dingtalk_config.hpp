/*
 * Holds the channel's settings and passes them by name to a visitor; with empty credentials
 * DingTalkChannel::start() refuses to run.
 */
#pragma once

// The DingTalk channel's section of the configuration (`channels.dingtalk`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::dingtalk {

using config::StringList;

struct DingTalkConfig {
  bool enabled = false;
  std::string client_id;
  std::string client_secret;
  StringList allow_from;

  bool operator==(const DingTalkConfig&) const = default;

  // A new field must be listed here too, or visitors won't see it.
  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("client_id", client_id);
    v("client_secret", client_secret);
    v("allow_from", allow_from);
  }
};

}  // namespace tavrel::channels::dingtalk
