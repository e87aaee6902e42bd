#pragma once

// The two interactive flows by which the user authorises `lark-cli`: binding (set-up of the
// program's application on first use, then a sign-in by QR code) and scope authorisation (a sign-in
// asking for more permission scopes). Each step is told to the caller as a progress object that the
// main channel forwards to the desktop application unchanged:
//   {"type": "feishu_progress", "message"}
//   {"type": "feishu_qrcode", "url", "stage": "config" | "login" | "scope"}
//   {"type": "feishu_bound", "message", "user_name", "user_open_id"}
//   {"type": "feishu_scope_authorized", "message", "scopes", "user_name"}
// Failures throw LarkCliError with the text for the user; cancelling the caller kills the program
// that is running and passes `Cancelled` on.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/lark_cli/lark_cli.hpp"

namespace tavrel::lark_cli {

// Called on the loop for each progress object; must not block.
using Notify = std::function<void(const json::Json&)>;

struct FlowLimits {
  std::chrono::seconds login_request{30};      // "auth login --no-wait"
  std::chrono::seconds login_completion{600};  // "auth login --device-code"
};

// ~/.lark-cli/config.json: present once the program's application has been set up.
std::filesystem::path cli_config_file();

awaitable<json::Json> run_binding_flow(Notify notify);
awaitable<json::Json> run_binding_flow(Notify notify, FlowLimits limits);

awaitable<json::Json> run_scope_authorization_flow(std::vector<std::string> scopes, Notify notify);
awaitable<json::Json> run_scope_authorization_flow(std::vector<std::string> scopes, Notify notify, FlowLimits limits);

}  // namespace tavrel::lark_cli
