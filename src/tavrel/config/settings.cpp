#include "tavrel/config/settings.hpp"

#include <cstdlib>

namespace tavrel::config {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

Settings read_settings() {
  Settings s;
  s.cloud_api_base = env_or("TAVREL_CLOUD_API_BASE", "https://api.tavrel.ai");
  s.relay_url = env_or("TAVREL_RELAY_URL", "wss://relay.tavrel.ai/ws");
  s.resources_base_url = env_or("TAVREL_RESOURCES_BASE_URL", "https://dl.tavrel.ai/resources");
  if (const char* dir = std::getenv("TAVREL_RESOURCES_DIR"); dir && *dir) s.resources_dir = dir;
  s.resources_sha256 = env_or("TAVREL_RESOURCES_SHA256", "");
  s.weixin_cdn_base_url = env_or("TAVREL_WEIXIN_CDN_BASE_URL", "https://novac2c.cdn.weixin.qq.com/c2c");
  s.qr_image_base_url = env_or("TAVREL_QR_IMAGE_BASE_URL", "https://api.qrserver.com");
  s.feishu_base_url = env_or("TAVREL_FEISHU_BASE_URL", "https://open.feishu.cn");
  s.dingtalk_api_base = env_or("TAVREL_DINGTALK_API_BASE", "https://api.dingtalk.com");
  s.qq_api_base = env_or("TAVREL_QQ_API_BASE", "https://api.sgroup.qq.com");
  s.qq_token_url = env_or("TAVREL_QQ_TOKEN_URL", "https://bots.qq.com/app/getAppAccessToken");
  s.tts_url = env_or("TAVREL_TTS_URL", "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1");
  s.tts_client_token = env_or("TAVREL_TTS_CLIENT_TOKEN", "6A5AA1D4EAFF4E9FB37E23D68491D6F4");
  s.lark_cli_releases_base = env_or("TAVREL_LARK_CLI_RELEASES_BASE", "https://github.com");
  return s;
}

namespace {
Settings& cached() {
  static Settings s = read_settings();
  return s;
}
}  // namespace

const Settings& settings() { return cached(); }

void reload_settings() { cached() = read_settings(); }

}  // namespace tavrel::config
