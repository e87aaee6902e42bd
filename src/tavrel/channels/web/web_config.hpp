#pragma once

// The main (desktop) channel's section of the configuration (`channels.web`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::web {

using config::StringList;

struct WebConfig {
  bool enabled = true;
  std::string host = "127.0.0.1";
  int64_t port = 8765;
  StringList allow_from;
  bool tts_enabled = false;
  // Page origins (besides none and "file://") that may open the desktop WebSocket, compared exactly:
  // a desktop build that loads its interface from a custom scheme lists that scheme's origin here.
  StringList allowed_origins;
  // The browser chat page served on the same port (http://127.0.0.1:PORT/).
  bool chat_page = true;
  // Serve peers from other machines when `host` is not a loopback address (SSH forwarding is safer).
  bool allow_remote = false;

  bool operator==(const WebConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("host", host);
    v("port", port);
    v("allow_from", allow_from);
    v("tts_enabled", tts_enabled);
    v("allowed_origins", allowed_origins);
    v("chat_page", chat_page);
    v("allow_remote", allow_remote);
  }
};

}  // namespace tavrel::channels::web
