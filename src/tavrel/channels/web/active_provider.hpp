#pragma once

// The answer to a window's "get_active_provider": the saved model choice as the settings show it,
// with whether a key is stored but never the key.

#include "tavrel/core/json.hpp"

namespace tavrel::channels::web {

// {"type": "active_provider", "provider": {"type": "cloud"|"custom", "model", "api_base", "name"?,
// "has_key"}} for the stored choice (null or anything unusable reads as the cloud's default).
json::Json active_provider_reply(const json::Json& stored);

}  // namespace tavrel::channels::web
