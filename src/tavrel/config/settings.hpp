#pragma once

#include <optional>
#include <string>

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
  std::string qr_image_base_url;       // TAVREL_QR_IMAGE_BASE_URL
  std::string feishu_base_url;         // TAVREL_FEISHU_BASE_URL
  std::string dingtalk_api_base;       // TAVREL_DINGTALK_API_BASE
  std::string qq_api_base;             // TAVREL_QQ_API_BASE
  std::string qq_token_url;            // TAVREL_QQ_TOKEN_URL
  std::string tts_url;                 // TAVREL_TTS_URL
  std::string tts_client_token;        // TAVREL_TTS_CLIENT_TOKEN
  std::string lark_cli_releases_base;  // TAVREL_LARK_CLI_RELEASES_BASE
};

const Settings& settings();

// Reads them from the environment without caching.
Settings read_settings();

// Reads them again into the cached copy (tests that point services at local fakes).
void reload_settings();

}  // namespace tavrel::config
