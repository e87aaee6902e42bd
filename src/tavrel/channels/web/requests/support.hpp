#pragma once

// What the request handlers of a desktop connection share: reading a frame's members the way the
// desktop application sends them, the error payload, the standing login token, and warnings that
// a window sending bad frames in a loop cannot turn into a flood.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/log_limiter.hpp"

namespace tavrel::channels::web::requests {

using json::Json;

// Python's truth value of a JSON member.
bool truthy(const Json& v);
// The member, or null when it is absent.
Json member(const Json& data, const char* name);
// A string member as it is, any other value as JSON text, `fallback` when absent or null.
std::string text_member(const Json& data, const char* name, std::string fallback = {});
// How a request member is shown in a log line (Python's str of the value).
std::string shown(const Json& v);
// {"type": "error", "content": message, "timestamp": now}.
Json error_content(const std::string& message);

// The login token given at start (TAVREL_AUTH_TOKEN): where the desktop protocol clears the token,
// it falls back to this one, so that a window opening does not log out every other channel.
std::optional<std::string> standing_auth_token();

// A warning or error about one connection, at most one of a kind a second (see Connection::warnings).
template <class... A>
void limited(std::map<std::string_view, net::LogLimiter>& limiters, log::Level level, fmt::format_string<A...> f,
             A&&... a) {
  const fmt::string_view kind = f;
  const auto held = limiters[std::string_view(kind.data(), kind.size())].admit();
  if (!held || !log::enabled(level)) return;
  // Values in the line may come from the peer (a path, an error naming it): a line stays a line.
  std::string line = fmt::format(f, std::forward<A>(a)...);
  if (line.size() > 2000) line = text::prefix(line, 500) + fmt::format("... ({} bytes)", line.size());
  log::write(level, line + net::LogLimiter::note(*held));
}

}  // namespace tavrel::channels::web::requests
