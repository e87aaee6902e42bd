/*
 * Reads service addresses and secrets from the environment and decides which variables are secret.
 * Lookups go through setting_variable, which tries the live environment first and then a
 * mutex-guarded map of values withdrawn from it. Withdrawing moves secrets from the environment to
 * that map, so child processes no longer inherit them while this process can still read them. The
 * parsed Settings live in one cached object, filled at first use and replaced on reload.
 */
#include "tavrel/config/settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "tavrel/core/text.hpp"

namespace tavrel::config {
namespace {

struct Withdrawn {
  std::mutex mu;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
};

Withdrawn& withdrawn() {
  static Withdrawn* w = new Withdrawn;  // read by threads that may outlive static destruction
  return *w;
}


// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, const char* fallback) {
  const auto v = setting_variable(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

}  // namespace

bool is_secret_setting(std::string_view variable) {
  // These names must match exactly, while the overrides below are compared in lower case.
  for (std::string_view name : SECRET_SETTINGS)
    if (variable == name) return true;
  const std::string lowered = text::lower_ascii(variable);
  if (!lowered.starts_with("tavrel_")) return false;
  // The configuration's overrides: the key is the last "__"-separated level.
  const size_t sep = lowered.rfind("__");
  // TAVREL_CHANNELS__QQ__SECRET is lowered and cut after its last "__", leaving "secret" for the
  // key check. A name without "__" addresses no configuration key.
  if (sep == std::string::npos) return false;
  return is_secret_config_key(std::string_view(lowered).substr(sep + 2));
}

bool is_secret_config_key(std::string_view key) {
  if (std::find(std::begin(SECRET_CONFIG_KEYS), std::end(SECRET_CONFIG_KEYS), key) != std::end(SECRET_CONFIG_KEYS))
    return true;
  // Built at the first call that gets this far and kept, so the channels' keys must be available
  // by then.
  static const std::vector<std::string> registered = channel_secret_keys();
  return std::find(registered.begin(), registered.end(), key) != registered.end();
}

std::optional<std::string> setting_variable(std::string_view name) {
  const std::string n(name);
  // The live environment wins, so a variable set again after its withdrawal overrides the stored
  // value.
  if (const char* v = std::getenv(n.c_str())) return std::string(v);
  Withdrawn& w = withdrawn();
  std::lock_guard lock(w.mu);
  if (auto it = w.values.find(name); it != w.values.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> tavrel_variables() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    // "tavrel_" has 7 characters: only that much of the name is lowered, and a shorter name can't
    // match.
    if (eq == std::string_view::npos || !text::lower_ascii(entry.substr(0, std::min<size_t>(eq, 7))).starts_with("tavrel_"))
      continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  Withdrawn& w = withdrawn();
  std::lock_guard lock(w.mu);
  // A withdrawn name that is set again was already listed by the loop above, so it is skipped here
  // and appears once.
  for (const auto& [name, value] : w.values)
    if (!std::getenv(name.c_str())) out.emplace_back(name, value);
  return out;
}

void withdraw_secret_settings() {
  (void)settings();
  // Names are collected first because unsetenv changes the array that environ walks. The lock is
  // taken only after settings() has returned, since filling the cache locks the same non-recursive
  // mutex through setting_variable.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos && is_secret_setting(entry.substr(0, eq))) names.emplace_back(entry.substr(0, eq));
  }
  Withdrawn& w = withdrawn();
  std::lock_guard lock(w.mu);
  for (const std::string& name : names) {
    // The value is copied before unsetenv, which may invalidate the pointer. A name listed twice
    // in environ finds nothing the second time and keeps its stored value.
    if (const char* v = std::getenv(name.c_str())) w.values[name] = v;
    ::unsetenv(name.c_str());
  }
}

Settings read_settings() {
  Settings s;
  s.cloud_api_base = env_or("TAVREL_CLOUD_API_BASE", "https://api.tavrel.ai");
  s.relay_url = env_or("TAVREL_RELAY_URL", "wss://relay.tavrel.ai/ws");
  s.resources_base_url = env_or("TAVREL_RESOURCES_BASE_URL", "https://dl.tavrel.ai/resources");
  // An empty value leaves the optional unset, so callers see either no directory or a non-empty
  // one.
  if (auto dir = setting_variable("TAVREL_RESOURCES_DIR"); dir && !dir->empty()) s.resources_dir = std::move(dir);
  s.resources_sha256 = env_or("TAVREL_RESOURCES_SHA256", "");
  s.weixin_cdn_base_url = env_or("TAVREL_WEIXIN_CDN_BASE_URL", "https://novac2c.cdn.weixin.qq.com/c2c");
  s.feishu_base_url = env_or("TAVREL_FEISHU_BASE_URL", "https://open.feishu.cn");
  s.dingtalk_api_base = env_or("TAVREL_DINGTALK_API_BASE", "https://api.dingtalk.com");
  s.qq_api_base = env_or("TAVREL_QQ_API_BASE", "https://api.sgroup.qq.com");
  s.qq_token_url = env_or("TAVREL_QQ_TOKEN_URL", "https://bots.qq.com/app/getAppAccessToken");
  s.tts_url = env_or("TAVREL_TTS_URL", "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
  s.tts_client_token = env_or("TAVREL_TTS_CLIENT_TOKEN", "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
  s.lark_cli_releases_base = env_or("TAVREL_LARK_CLI_RELEASES_BASE", "https://github.com");
  if (auto token = setting_variable("TAVREL_AUTH_TOKEN"); token && !token->empty()) s.auth_token = std::move(token);
  return s;
}

namespace {
Settings& cached() {
  static Settings s = read_settings();
  return s;
}
}  // namespace

const Settings& settings() { return cached(); }

// Assigns into the same object, so a reference obtained earlier from settings() shows the new
// values.
void reload_settings() { cached() = read_settings(); }

}  // namespace tavrel::config
