#pragma once

// The desktop application's WeChat binding requests on the main channel: fetch a login QR code,
// poll its state (saving the token once confirmed), tell whether WeChat is bound, unbind.

#include <optional>
#include <string>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::weixin {

// The reply to a "weixin_*" request, or nothing when `type` is not one of them. Failures become an
// "error" payload with a message.
awaitable<std::optional<json::Json>> handle_desktop_request(std::string type, json::Json data);

}  // namespace tavrel::channels::weixin
