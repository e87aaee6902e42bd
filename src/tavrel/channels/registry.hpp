#pragma once

// The channels this program knows, in the order they are built and logged. Each channel folder
// provides its row (`<folder>/registration.hpp`): how it is built, its `channels status` row, its
// lines of the start-up summary and a cheap credential check. Its configuration section (with the
// secret keys) is listed apart, in sections.cpp, so that reading the configuration links none of
// the channels. Adding a channel is that folder plus one line in registry.cpp and one in
// sections.cpp. A row without a factory names a channel that is not part of this build.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::session {
class SessionManager;
}
namespace tavrel::agent::permissions {
class PermissionChecker;
}

namespace tavrel::channels {

using ChannelFactory =
    std::function<std::unique_ptr<BaseChannel>(const config::Config&, bus::MessageBus&, session::SessionManager*)>;

// What the gateway hands the channels it built, once the agent exists.
struct GatewayServices {
  agent::permissions::PermissionChecker* permissions = nullptr;  // answers to permission questions
};

// A channel's row of `channels status`. `configured` false: the channel is enabled but cannot run
// as configured (shown as such, and listed apart in the start-up summary with `configuration`).
struct StatusRow {
  std::string channel;  // "Feishu"
  bool enabled = false;
  bool configured = true;
  std::string configuration;  // plain text, never a secret
  std::string problem;        // why it cannot run: "not configured: set appSecret"

  // The channel is enabled but cannot run: shown as "enabled, {problem}".
  void unable(std::string why) {
    configured = false;
    problem = std::move(why);
    configuration = "enabled, " + problem;
  }
};

// The outcome of a credential check: `detail` says what was found, `what_to_do` how to fix it.
struct CheckResult {
  bool ok = false;
  std::string detail;
  std::string what_to_do;
  // Not ok, yet nothing is broken: the channel runs and waits (WeChat before its first login).
  bool advisory = false;
};
// Credentials present, then one cheap authenticated call with a short time limit. Never throws
// except Cancelled.
using ChannelCheck = std::function<awaitable<CheckResult>(const config::Config&)>;

struct ChannelRegistration {
  std::string name;   // the bus name ("main" for the desktop)
  std::string label;  // as logged: "Main channel (web)"
  // Its section of the configuration (with the section's secret keys), from channels/sections.cpp.
  const config::ChannelSectionType* section = nullptr;
  std::function<bool(const config::Config&)> enabled;
  ChannelFactory factory;  // empty: not built into this program
  // Connects a built channel of this row to the gateway's services (the desktop's permission answers).
  std::function<void(BaseChannel&, const GatewayServices&)> attach;
  std::function<StatusRow(const config::Config&)> status;
  // Lines the start-up summary adds once the channel has started (the chat page's address).
  std::function<std::vector<std::string>(const config::Config&)> summary;
  // Appended to the reason of a failed start ("(ws://127.0.0.1:8765)").
  std::function<std::string(const config::Config&)> failure_note;
  ChannelCheck check;
};

// A row for the section type `Section` (which has an `enabled` field).
template <class Section>
ChannelRegistration registration_for(std::string name, std::string label) {
  ChannelRegistration row;
  row.name = std::move(name);
  row.label = std::move(label);
  row.section = &config::channel_section_type(typeid(Section));
  row.enabled = [](const config::Config& c) { return c.channels.get<Section>().enabled; };
  return row;
}

const std::vector<ChannelRegistration>& channel_registry();
// The row of the channel registered under `name`, or nullptr.
const ChannelRegistration* find_registration(const std::string& name);

// Key names as the file writes them, for messages: {"app_id", "app_secret"} -> "appId and appSecret".
std::string file_keys(const std::vector<std::string>& snake_keys);
// The keys of `required` whose text is empty, as (snake_case name, value) pairs are given.
std::vector<std::string> missing_keys(const std::vector<std::pair<const char*, const std::string*>>& required);
// The first 10 characters of a value and "...", for status rows.
std::string value_head(const std::string& value);

}  // namespace tavrel::channels
