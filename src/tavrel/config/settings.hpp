#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::config {

// Addresses of the outside services, read once from the environment at first use. They are not
// configuration keys: tests and private deployments point them elsewhere.
struct Settings {
  std::string cloud_api_base;          // TAVREL_CLOUD_API_BASE
  std::string relay_url;               // TAVREL_RELAY_URL
  std::string resources_base_url;      // TAVREL_RESOURCES_BASE_URL
  std::optional<std::string> resources_dir;  // TAVREL_RESOURCES_DIR
  std::string resources_sha256;        // TAVREL_RESOURCES_SHA256: "name=hex,name=hex" digest overrides
  std::string weixin_cdn_base_url;     // TAVREL_WEIXIN_CDN_BASE_URL
  std::string feishu_base_url;         // TAVREL_FEISHU_BASE_URL
  std::string dingtalk_api_base;       // TAVREL_DINGTALK_API_BASE
  std::string qq_api_base;             // TAVREL_QQ_API_BASE
  std::string qq_token_url;            // TAVREL_QQ_TOKEN_URL
  std::string tts_url;                 // TAVREL_TTS_URL
  std::string tts_client_token;        // TAVREL_TTS_CLIENT_TOKEN
  std::string lark_cli_releases_base;  // TAVREL_LARK_CLI_RELEASES_BASE
  std::optional<std::string> auth_token;  // TAVREL_AUTH_TOKEN: a login token given in the environment
};

// Settings that hold secrets. No child process and no run_python snippet may see them, so main
// withdraws them from the environment before anything else runs.
inline constexpr std::string_view SECRET_SETTINGS[] = {"TAVREL_TTS_CLIENT_TOKEN", "TAVREL_AUTH_TOKEN"};
// Configuration keys holding secrets, besides those each channel's registration names: an environment
// override naming one of them (TAVREL_CHANNELS__QQ__SECRET, in any letter case) is a secret setting too.
inline constexpr std::string_view SECRET_CONFIG_KEYS[] = {"api_key", "mcp_servers"};
// The secret keys the channels register (filled by the channel registry).
std::vector<std::string> channel_secret_keys();
// A configuration key (snake_case, any section) whose value is a secret.
bool is_secret_config_key(std::string_view key);
bool is_secret_setting(std::string_view variable);

// Reads the settings once, then removes every secret setting from the process environment; the
// values stay available to settings() and to the configuration's environment overrides. Call it
// before any thread, child process or interpreter starts (setenv and unsetenv are not thread-safe).
void withdraw_secret_settings();

// A variable of the environment, or the value withdrawn from it; nullopt when neither.
std::optional<std::string> setting_variable(std::string_view name);
// Every TAVREL_ variable (any letter case) of the environment, then those withdrawn from it and not
// set again since, as (name, value).
std::vector<std::pair<std::string, std::string>> tavrel_variables();

const Settings& settings();

// Reads them from the environment without caching.
Settings read_settings();

// Reads them again into the cached copy (tests that point services at local fakes).
void reload_settings();

}  // namespace tavrel::config
