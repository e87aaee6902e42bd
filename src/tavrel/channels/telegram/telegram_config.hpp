#pragma once

// The Telegram channel's section of the configuration (`channels.telegram`).

#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::telegram {

using config::StringList;

struct TelegramConfig {
  bool enabled = false;
  std::string token;  // the bot token from @BotFather ("123456:ABC...")
  // Numeric user ids or user names (with or without "@").
  StringList allow_from;
  std::string api_base = "https://api.telegram.org";

  bool operator==(const TelegramConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("token", token);
    v("allow_from", allow_from);
    v("api_base", api_base);
  }
};

}  // namespace tavrel::channels::telegram
