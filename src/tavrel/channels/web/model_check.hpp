#pragma once

// The one-token request that tells whether a custom OpenAI-compatible API answers with the given
// base, key and model. Shared by the desktop's model test and `tavrel model test`.

#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::web {

// {"success": true} or {"success": false, "error": text}; never throws but for cancellation.
awaitable<json::Json> check_custom_model(std::string api_base, std::string api_key, std::string model);

}  // namespace tavrel::channels::web
