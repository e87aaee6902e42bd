#pragma once

// Media on the WeChat CDN: every file lies there encrypted with AES-128-ECB (PKCS#7) under its own
// key, and a message carries only an opaque CDN parameter and that key. These functions build CDN
// addresses, read the key encodings, encrypt and decrypt, download, convert voice clips, upload, and
// store received files in a sender's media directory without ever overwriting one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::channels::weixin {

inline constexpr int UPLOAD_MEDIA_TYPE_IMAGE = 1;
inline constexpr int UPLOAD_MEDIA_TYPE_VIDEO = 2;
inline constexpr int UPLOAD_MEDIA_TYPE_FILE = 3;
inline constexpr int SILK_SAMPLE_RATE = 24000;
// Bound of every CDN body we hold in memory and of every file we upload.
inline constexpr int64_t MAX_MEDIA_SIZE = int64_t{100} << 20;

// A failed media step; what() is the text the channel logs.
class MediaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};


// "{cdn}/download?encrypted_query_param={param}" with the CDN base of the settings.
std::string build_cdn_download_url(std::string_view param);

// The 16-byte key from Base64 of the raw bytes or Base64 of their 32 hex digits. Throws MediaError
// ("AES key must decode to 16 bytes, got {n}") after logging "{label}: Failed to parse AES key: ...".
std::string parse_aes_key(std::string_view key_text, std::string_view label);

// AES-128-ECB. Decryption strips PKCS#7 padding only when it is well formed, else keeps the bytes;
// a length that is not a multiple of 16 throws MediaError. Encryption always pads.
std::string decrypt_aes_ecb(std::string_view ciphertext, std::string_view key);
std::string encrypt_aes_ecb(std::string_view plaintext, std::string_view key);

// Ciphertext size of a plaintext of `size` bytes: rounded down to 16, plus 16.
int64_t calculate_padded_size(int64_t size);

std::string to_hex(std::string_view bytes);
// 32 hex digits (either case) to 16 bytes; nullopt for anything else.
std::optional<std::string> hex_key_bytes(std::string_view hex);

// Body of the CDN download of `param` (status 200 only; bounded by MAX_MEDIA_SIZE).
awaitable<std::string> download_from_cdn(std::string param, std::string label, std::chrono::milliseconds limit);
awaitable<std::string> download_from_cdn(std::string param, std::string label);
// Reads the key first (a bad key fails before any download), downloads, decrypts. Without `limit`, a
// download may take DOWNLOAD_TIMEOUT.
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
awaitable<std::string> download_and_decrypt_media(std::string param, std::string key_text, std::string label,
                                                  std::chrono::milliseconds limit);
awaitable<std::string> download_and_decrypt_media(std::string param, std::string key_text, std::string label);
awaitable<std::string> download_plain_cdn(std::string param, std::string label, std::chrono::milliseconds limit);
awaitable<std::string> download_plain_cdn(std::string param, std::string label);

// SILK to a mono 24 kHz WAV with ffmpeg from PATH; nothing when ffmpeg is missing or cannot read it.
// With `output`, the WAV is also written there. Never throws (except on cancellation).
awaitable<std::optional<std::string>> silk_to_wav(std::string silk, std::optional<std::filesystem::path> output);

// The authenticated ilink headers, with a fresh X-WECHAT-UIN.
json::Json base_info();
std::vector<std::pair<std::string, std::string>> ilink_auth_headers(const std::string& bot_token);
// Base64 of the decimal text of four random bytes read as a big-endian unsigned integer.
std::string random_wechat_uin();

struct UploadResult {
  std::string filekey;
  std::string download_encrypted_query_param;
  std::string aeskey_hex;
  int64_t filesize = 0;
  int64_t filesize_ciphertext = 0;
};

awaitable<json::Json> get_upload_url(std::string api_base, std::string bot_token, std::string filekey, int media_type,
                                     std::string to_user_id, int64_t rawsize, std::string rawfilemd5,
                                     int64_t filesize, std::string aeskey_hex);
// Up to three attempts, one second apart; a 4xx answer ends at once. Yields the download parameter.
awaitable<std::string> upload_to_cdn(std::filesystem::path path, std::string upload_param, std::string filekey,
                                     std::string key);
awaitable<UploadResult> upload_media_to_weixin(std::string api_base, std::filesystem::path path, std::string to_user_id,
                                               std::string bot_token, int media_type);

// The directory received media of `user_id` go to: "media/{id}" beside the configuration file, where
// the id keeps only its last path component (so no id can point elsewhere) and "@" becomes "_".
std::filesystem::path sender_media_dir(std::string_view user_id);
// "media" beside the configuration file: the parent of every sender's directory.
std::filesystem::path media_root();
// A safe file name: the last component of `name`, or `fallback` when that is empty, "." or "..".
std::string safe_file_name(std::string_view name, std::string_view fallback);
// Writes `data` as `dir/name` (dir created), or as "stem_1.ext", "stem_2.ext", ... when that name is
// taken: an existing file is never replaced. The file appears whole or not at all. Returns its path.
std::filesystem::path save_media_file(const std::filesystem::path& dir, const std::string& name, std::string_view data);
// Removes the temporary files a save cut short by a crash left in the senders' directories under
// `media_root`; returns how many. Call before any save can be running.
size_t sweep_unfinished_media(const std::filesystem::path& media_root);

}  // namespace tavrel::channels::weixin
