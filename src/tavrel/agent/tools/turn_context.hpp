#pragma once

// What a tool is told about the turn that calls it. The caller builds one per turn (the agent loop
// per message, a sub-agent per run, a cron or heartbeat turn its own) and hands it to every call;
// no tool keeps any of it between calls, so a call still running for an older turn goes on with
// that turn's chat and login while a newer turn runs with its own.

#include <optional>
#include <string>

namespace tavrel::agent::tools {

struct TurnContext {
  // The conversation whose turn runs ("main" and "desktop", "weixin" and a user id, ...). Tools that
  // act on a conversation of the model's choosing default to it; empty when the caller has none.
  std::string channel;
  std::string chat_id;
  // The session the turn is stored in; absent when the caller keeps none (a sub-agent's run).
  std::optional<std::string> session_key;
  // The login token of the message being answered; the tools that call the maker's services on the
  // user's behalf send it. Absent or empty: not logged in.
  std::optional<std::string> auth_token;
  // The model the turn asks.
  std::string model;
  // What started the turn when no user message did: "subagent:{task id}", "cron:{job id}",
  // "heartbeat", "system:{sender}" for the announcement of a background task; empty for a user's
  // message.
  std::string origin;
  // Whether the call is confined to the workspace (file tools, the command guard, the "auto" kernel
  // sandbox of exec and run_python): the permission mode of the moment, which the desktop
  // application may change while the gateway runs. Absent: the setting the tools were installed with.
  std::optional<bool> restrict_to_workspace;
};

}  // namespace tavrel::agent::tools
