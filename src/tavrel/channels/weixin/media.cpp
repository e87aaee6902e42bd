/*
 * Moves media between the WeChat CDN and local files. On the way in, the key text becomes 16 raw
 * bytes, the body is fetched and decrypted, and the bytes can then be turned into WAV or stored
 * under a free name. On the way out, a file is hashed, a random key and filekey are drawn, the API
 * is asked for an upload parameter, and the ciphertext is posted to obtain the download parameter.
 * Most failures are thrown as MediaError, while silk_to_wav returns nothing instead. No state is
 * kept here between calls.
 */
#include "tavrel/channels/weixin/media.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tavrel/config/loader.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::channels::weixin {
namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Throws when OpenSSL cannot deliver, because the buffer starts zero-filled and would otherwise be
// used as a predictable key.
std::string random_bytes(int n) {
  std::string out(static_cast<size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) throw MediaError("secure random source failed");
  return out;
}

// Serves both directions. The input must be whole 16-byte blocks: decrypt_aes_ecb checks that and
// encrypt_aes_ecb pads to it. ECB takes no IV, hence the null argument at init.
std::string aes_ecb(std::string_view in, std::string_view key, bool encrypt) {
  // OpenSSL takes the key as a bare pointer and reads 16 bytes from it, so a shorter key would be
  // read past its end.
  if (key.size() != 16) throw MediaError("AES key must be 16 bytes, got " + std::to_string(key.size()));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw MediaError("cipher context unavailable");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1)
    throw MediaError("cipher init failed");
  // Padding is handled here: encryption pads below, decryption strips leniently afterwards.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block more than the input, the room EVP_CipherUpdate may need in general; the final resize
  // cuts it to the bytes really written.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    throw MediaError("cipher update failed");
  total = n;
  // With padding off this adds no bytes, but it fails if a partial block is left over.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &n) != 1)
    throw MediaError("cipher final failed");
  total += n;
  out.resize(static_cast<size_t>(total));
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after is_hex_digit: the last line takes anything else for an upper-case letter.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string cdn_base() { return config::settings().weixin_cdn_base_url; }

// MD5 fills 16 bytes of the buffer, so the result is 32 lower-case hex digits.
std::string md5_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) throw MediaError("MD5 failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Reads a file we are about to upload, refusing one over the media bound before reading it.
std::string read_upload_file(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  // A failed size query is not an error yet: the read below then decides, and reports a file it
  // cannot get.
  if (!ec && size > static_cast<uintmax_t>(MAX_MEDIA_SIZE))
    throw MediaError("file too large: " + std::to_string(size) + " bytes (limit " + std::to_string(MAX_MEDIA_SIZE) + ")");
  auto data = fs::read_file(path);
  if (!data) throw MediaError("No such file: " + path.string());
  // Checked again on the bytes in hand, since the file may have grown after the size query or the
  // query may have failed.
  if (static_cast<int64_t>(data->size()) > MAX_MEDIA_SIZE) throw MediaError("file too large");
  return std::move(*data);
}

// The error_code overload keeps cleanup from throwing, so it cannot replace the error being
// handled. A missing file or an empty path does nothing.
void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

}  // namespace

std::string build_cdn_download_url(std::string_view param) {
  // Encoding keeps characters such as "&" or "+" in the opaque parameter from being read as query
  // syntax.
  return cdn_base() + "/download?encrypted_query_param=" + text::percent_encode(param);
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: as a negative char, a byte from 0x80 up would index before the
  // digit table. 0xAB gives 10 and 11, so "ab".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> hex_key_bytes(std::string_view hex) {
  // The fixed length also keeps hex[i + 1] in range below. A pair such as "4f" gives 4 * 16 + 15 =
  // 79.
  if (hex.size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    if (!is_hex_digit(hex[i]) || !is_hex_digit(hex[i + 1])) return std::nullopt;
    out.push_back(static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  }
  return out;
}

// The decoded length tells the two encodings apart: 24 Base64 characters ending in "==" give the
// 16 raw bytes, while 44 ending in "=" give 32 bytes that must all be hex digits.
std::string parse_aes_key(std::string_view key_text, std::string_view label) {
  try {
    // Characters outside the Base64 alphabet, such as spaces and line breaks, are dropped first,
    // so the length check counts only what will be decoded.
    std::string alphabet_only;
    for (char c : key_text)
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')
        alphabet_only.push_back(c);
    // Padding must complete the last group of four: a key cut short is not read as another key.
    const auto pad_at = alphabet_only.find('=');
    // 22 characters fail because 22 % 4 is 2. With 24 characters and the first "=" at index 22,
    // two remain and pass; an "=" at index 20 leaves four and is refused.
    if (alphabet_only.size() % 4 != 0 ||
        (pad_at != std::string::npos && (alphabet_only.size() - pad_at > 2 ||
                                         alphabet_only.find_first_not_of('=', pad_at) != std::string::npos)))
      throw MediaError("Invalid base64 key: incorrect padding");
    std::string decoded;
    // The decoder's own exceptions are turned into MediaError so that the outer handler logs them
    // with the label too.
    try {
      decoded = base64::decode(alphabet_only);
    } catch (const std::exception& e) {
      throw MediaError(std::string("Invalid base64 key: ") + e.what());
    }
    if (decoded.size() == 16) return decoded;
    // 32 bytes that are not all hex digits fall through to the length error.
    if (decoded.size() == 32)
      if (auto key = hex_key_bytes(decoded)) return *key;
    throw MediaError("AES key must decode to 16 bytes, got " + std::to_string(decoded.size()));
  } catch (const MediaError& e) {
    log::error("{}: Failed to parse AES key: {}", label, e.what());
    throw;
  }
}

std::string decrypt_aes_ecb(std::string_view ciphertext, std::string_view key) {
  if (ciphertext.size() % 16 != 0)
    throw MediaError("ciphertext length " + std::to_string(ciphertext.size()) + " is not a multiple of 16");
  std::string plain = aes_ecb(ciphertext, key, false);
  // Empty ciphertext passes the length check, so this guards the back() call below.
  if (plain.empty()) {
    log::warning("Failed to remove padding: empty data, returning raw decrypted data");
    return plain;
  }
  // The last byte names the padding length. "hello" padded to 16 bytes ends in eleven bytes of
  // value 11, so n is 11 and 5 bytes remain. A value of 0 or above 16, or a run with a differing
  // byte, leaves the data as it is.
  const auto n = static_cast<unsigned char>(plain.back());
  if (n >= 1 && n <= 16 && plain.size() >= n) {
    bool ok = true;
    for (size_t i = plain.size() - n; i < plain.size(); ++i) ok = ok && static_cast<unsigned char>(plain[i]) == n;
    if (ok) plain.resize(plain.size() - n);
  }
  return plain;
}

std::string encrypt_aes_ecb(std::string_view plaintext, std::string_view key) {
  // Ranges from 1 to 16: 5 bytes get 11 more, and 16 bytes get a whole extra block, so there is
  // padding to strip even after a full block.
  const size_t pad = 16 - plaintext.size() % 16;
  std::string padded;
  padded.reserve(plaintext.size() + pad);
  padded.append(plaintext);
  padded.append(pad, static_cast<char>(pad));
  return aes_ecb(padded, key, true);
}

// Must agree with the length encrypt_aes_ecb produces, because it is announced to the API before
// anything is encrypted: 0 gives 16, 15 gives 16, 16 gives 32.
int64_t calculate_padded_size(int64_t size) { return size / 16 * 16 + 16; }

// Strings are taken by value, here and in the other coroutines, because a reference could dangle
// while the coroutine is suspended.
awaitable<std::string> download_from_cdn(std::string param, std::string label, std::chrono::milliseconds limit) {
  net::HttpRequest req;
  req.url = build_cdn_download_url(param);
  req.timeout = limit;
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = MAX_MEDIA_SIZE;
  auto resp = co_await net::HttpClient::instance().request(std::move(req));
  if (resp.status != 200) {
    // The body is made valid UTF-8 before it is cut, and only a short prefix goes into the log and
    // the exception.
    std::string msg =
        fmt::format("{}: CDN download failed {}: {}", label, resp.status, text::prefix(text::sanitize_utf8(resp.body), 200));
    log::error("{}", msg);
    throw MediaError(msg);
  }
  co_return std::move(resp.body);
}

awaitable<std::string> download_from_cdn(std::string param, std::string label) {
  co_return co_await download_from_cdn(std::move(param), std::move(label), DOWNLOAD_TIMEOUT);
}

awaitable<std::string> download_and_decrypt_media(std::string param, std::string key_text, std::string label,
                                                  std::chrono::milliseconds limit) {
  const std::string key = parse_aes_key(key_text, label);
  std::string body = co_await download_from_cdn(std::move(param), label, limit);
  co_return decrypt_aes_ecb(body, key);
}

awaitable<std::string> download_and_decrypt_media(std::string param, std::string key_text, std::string label) {
  co_return co_await download_and_decrypt_media(std::move(param), std::move(key_text), std::move(label), DOWNLOAD_TIMEOUT);
}

awaitable<std::string> download_plain_cdn(std::string param, std::string label, std::chrono::milliseconds limit) {
  co_return co_await download_from_cdn(std::move(param), std::move(label), limit);
}

awaitable<std::string> download_plain_cdn(std::string param, std::string label) {
  co_return co_await download_from_cdn(std::move(param), std::move(label), DOWNLOAD_TIMEOUT);
}

// Works in stages: look for ffmpeg in PATH, run it once with "-version", then convert through two
// temporary files that are removed on every way out once they are named.
awaitable<std::optional<std::string>> silk_to_wav(std::string silk, std::optional<stdfs::path> output) {
  ProcessOptions probe;
  probe.timeout = std::chrono::seconds(10);
  // Keeps at most 64 KiB of each output stream in this part of the limit; the conversion reuses
  // these options with a longer timeout.
  probe.out_limit = CaptureLimit{size_t{64} << 10, 0};
  probe.err_limit = CaptureLimit{size_t{64} << 10, 0};
  if (!find_executable("ffmpeg")) {
    log::warning("ffmpeg not found, skipping SILK transcoding");
    co_return std::nullopt;
  }
  // Declared outside the try block so that the cleanup can see them. They stay empty until a
  // temporary file exists.
  stdfs::path silk_path;
  stdfs::path wav_path;
  std::optional<std::string> result;
  std::string failure;
  try {
    std::vector<std::string> version_argv{"ffmpeg", "-version"};
    ProcessResult version = co_await run_process(std::move(version_argv), probe);
    if (version.exit_code != 0) {
      log::warning("ffmpeg not available, skipping SILK transcoding");
      co_return std::nullopt;
    }
    std::string tmpl = (stdfs::temp_directory_path() / "tavrel-voice-XXXXXX.silk").string();
    // Replaces the X's in place and creates the file, which reserves the name. The 5 is the length
    // of ".silk", the suffix that must stay untouched.
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "temporary file");
    ::close(fd);
    silk_path = tmpl;
    wav_path = silk_path;
    wav_path.replace_extension(".wav");
    fs::write_file_atomic(silk_path, silk, fs::Access::owner_only, false);
    // "-y" makes ffmpeg overwrite without asking, as nobody is there to answer. "-ac 1" asks for
    // one channel.
    std::vector<std::string> argv{"ffmpeg", "-y",  "-f", "silk", "-i", silk_path.string(), "-ar",
                                  std::to_string(SILK_SAMPLE_RATE), "-ac", "1", wav_path.string()};
    ProcessOptions run = probe;
    run.timeout = std::chrono::seconds(60);
    ProcessResult conv = co_await run_process(std::move(argv), run);
    if (conv.exit_code != 0) {
      log::warning("ffmpeg failed: {}", text::rstrip(text::sanitize_utf8(conv.err)));
    } else {
      auto wav = fs::read_file(wav_path);
      // An exit code of 0 is not enough: without a readable WAV the call counts as failed and is
      // logged below.
      if (!wav) throw MediaError("converter wrote no WAV file");
      log::info("Successfully transcoded SILK to WAV: {} bytes", wav->size());
      // Saving comes before the result is set, so if the copy cannot be written the caller gets
      // nothing, even though the conversion worked.
      if (output) {
        fs::ensure_dir(output->parent_path());
        fs::write_file_atomic(*output, *wav, fs::Access::owner_only, false);
        log::info("Saved WAV to: {}", output->string());
      }
      result = std::move(*wav);
    }
  } catch (const Cancelled&) {
    // Cancellation must reach the caller rather than become a logged failure, so the files are
    // removed here before it is rethrown.
    remove_quietly(silk_path);
    remove_quietly(wav_path);
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::warning("SILK transcoding failed: {}", failure);
  if (!silk_path.empty()) remove_quietly(silk_path);
  if (!wav_path.empty()) remove_quietly(wav_path);
  co_return result;
}

Json base_info() {
  Json info = Json::object();
  info["channel_version"] = "1.0.0";
  return info;
}

// Bytes 00 00 01 02 make the number 258, and Base64 of the text "258" is "MjU4".
std::string random_wechat_uin() {
  const std::string b = random_bytes(4);
  uint32_t v = 0;
  // The cast stops a negative char from being sign-extended, which would set the bits of the
  // earlier bytes.
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return base64::encode(std::to_string(v));
}

// Build the headers anew for each request, since every call draws another X-WECHAT-UIN.
std::vector<std::pair<std::string, std::string>> ilink_auth_headers(const std::string& bot_token) {
  return {{"Content-Type", "application/json"},
          {"AuthorizationType", "ilink_bot_token"},
          {"Authorization", "Bearer " + bot_token},
          {"X-WECHAT-UIN", random_wechat_uin()}};
}

// Here rawsize and rawfilemd5 describe the plaintext, while filesize is the padded ciphertext
// length. The returned object is known to hold a non-empty string "upload_param", so the caller
// reads it without checking again.
awaitable<Json> get_upload_url(std::string api_base, std::string bot_token, std::string filekey, int media_type,
                               std::string to_user_id, int64_t rawsize, std::string rawfilemd5, int64_t filesize,
                               std::string aeskey_hex) {
  Json body = Json::object();
  body["filekey"] = filekey;
  body["media_type"] = media_type;
  body["to_user_id"] = to_user_id;
  body["rawsize"] = rawsize;
  body["rawfilemd5"] = rawfilemd5;
  body["filesize"] = filesize;
  body["no_need_thumb"] = true;
  body["aeskey"] = aeskey_hex;
  body["base_info"] = base_info();
  net::HttpRequest req;
  req.method = "POST";
  req.url = api_base + "/ilink/bot/getuploadurl";
  req.headers = ilink_auth_headers(bot_token);
  req.body = json::dumps(body);
  req.timeout = std::chrono::seconds(15);
  req.connect_timeout = kConnectTimeout;
  req.max_body_bytes = int64_t{1} << 20;
  auto resp = co_await net::HttpClient::instance().request(std::move(req));
  if (resp.status != 200)
    throw MediaError(fmt::format("getUploadUrl failed: HTTP {} {}", resp.status, text::sanitize_utf8(resp.body)));
  Json data = resp.json();
  if (!data.is_object()) throw MediaError("getUploadUrl returned no upload_param");
  auto param = data.find("upload_param");
  // A usable parameter is accepted whatever "ret" says. Only when it is absent does "ret" choose
  // the message: a numeric 0 or no "ret" gives the plain text, anything else is quoted with the
  // whole answer.
  if (param == data.end() || !param->is_string() || param->get<std::string>().empty()) {
    auto ret = data.find("ret");
    if (ret != data.end() && !(ret->is_number() && ret->get<double>() == 0))
      throw MediaError(fmt::format("getUploadUrl returned ret={}: {}", json::dumps(*ret), json::dumps(data)));
    throw MediaError("getUploadUrl returned no upload_param");
  }
  co_return data;
}

awaitable<std::string> upload_to_cdn(stdfs::path path, std::string upload_param, std::string filekey, std::string key) {
  // Encrypted once, before the loop, so that every attempt sends the same bytes.
  const std::string ciphertext = encrypt_aes_ecb(read_upload_file(path), key);
  const std::string url = cdn_base() + "/upload?encrypted_query_param=" + text::percent_encode(upload_param) +
                          "&filekey=" + text::percent_encode(filekey);
  constexpr int kAttempts = 3;
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Built afresh each time because the request is moved into the client; the ciphertext is
    // therefore copied, not moved, into it.
    net::HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    req.body = ciphertext;
    req.timeout = std::chrono::seconds(60);
    req.connect_timeout = kConnectTimeout;
    req.max_body_bytes = int64_t{1} << 20;
    // C++ forbids co_await inside a catch handler, so the handler only sets this flag and the
    // pause before the next attempt happens after it.
    bool timed_out = false;
    net::HttpResponse resp;
    try {
      resp = co_await net::HttpClient::instance().request(std::move(req));
    } catch (const net::HttpError& e) {
      // Only timeouts are retried; other transport errors end the upload at once.
      if (e.kind() != net::HttpErrorKind::timeout) throw;
      timed_out = true;
    }
    if (timed_out) {
      log::warning("CDN upload attempt {} timeout", attempt);
      if (attempt == kAttempts) throw MediaError(fmt::format("CDN upload timeout after {} attempts", kAttempts));
      co_await sleep_for(std::chrono::seconds(1));
      continue;
    }
    // A refusal of the request itself would meet the same bytes again on a retry, so it is final.
    // The header's message is preferred over the body.
    if (resp.status >= 400 && resp.status <= 499) {
      const std::string text = resp.header("x-error-message").value_or(text::sanitize_utf8(resp.body));
      log::error("CDN client error: HTTP {} - {}", resp.status, text);
      throw MediaError("CDN upload failed: " + text);
    }
    // Any other status than 200 is retried, including redirects and other 2xx codes. The last
    // attempt throws before the pause.
    if (resp.status != 200) {
      last_error = resp.header("x-error-message").value_or("HTTP " + std::to_string(resp.status));
      log::warning("CDN upload attempt {} failed: {}", attempt, last_error);
      if (attempt == kAttempts)
        throw MediaError(fmt::format("CDN upload failed after {} attempts: {}", kAttempts, last_error));
      co_await sleep_for(std::chrono::seconds(1));
      continue;
    }
    // The download parameter comes in a header, not in the body. An answer of 200 without it is
    // not tried again.
    auto param = resp.header("x-encrypted-param");
    if (!param) throw MediaError("CDN response missing x-encrypted-param header");
    log::info("CDN upload successful: {} bytes", ciphertext.size());
    co_return *param;
  }
  throw MediaError("CDN upload failed");
}

// The order is fixed by the API: sizes, MD5 and key must be known before the upload parameter is
// requested, and that parameter is needed to post. The file must stay unchanged meanwhile, because
// upload_to_cdn reads it again while the announced values come from the first read.
awaitable<UploadResult> upload_media_to_weixin(std::string api_base, stdfs::path path, std::string to_user_id,
                                               std::string bot_token, int media_type) {
  const std::string data = read_upload_file(path);
  UploadResult r;
  r.filesize = static_cast<int64_t>(data.size());
  const std::string md5 = md5_hex(data);
  // The raw key goes to the cipher and its hex form to the API and the result. The filekey is
  // drawn separately and reveals nothing of the key.
  const std::string key = random_bytes(16);
  r.filekey = to_hex(random_bytes(16));
  r.aeskey_hex = to_hex(key);
  r.filesize_ciphertext = calculate_padded_size(r.filesize);
  Json resp = co_await get_upload_url(api_base, bot_token, r.filekey, media_type, to_user_id, r.filesize, md5,
                                      r.filesize_ciphertext, r.aeskey_hex);
  const std::string upload_param = resp["upload_param"].get<std::string>();
  r.download_encrypted_query_param = co_await upload_to_cdn(path, upload_param, r.filekey, key);
  co_return r;
}

// "../../a/b.ogg" gives "b.ogg", while "dir/" has an empty last component and gives the fallback.
// The fallback is returned unchecked, so pass a valid name.
std::string safe_file_name(std::string_view name, std::string_view fallback) {
  std::string_view last = name;
  if (auto slash = last.find_last_of('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string out(last);
  // Done before the comparison with "." and "..", as a NUL between two dots would otherwise hide
  // "..".
  out.erase(std::remove(out.begin(), out.end(), '\0'), out.end());
  if (out.empty() || out == "." || out == "..") return std::string(fallback);
  // A name longer than the file system allows cannot be saved: keep its end (the extension).
  if (out.size() > 200) out = out.substr(out.size() - 200);
  return out;
}

// "a/b@c" becomes "b_c", and an empty id goes to "unknown".
stdfs::path sender_media_dir(std::string_view user_id) {
  const std::string id = text::replace_all(safe_file_name(user_id, "unknown"), "@", "_");
  return media_root() / id;
}

stdfs::path media_root() { return config::get_config_path().parent_path() / "media"; }

namespace {
// Shared by save_media_file and the sweep, which recognises leftovers by this prefix and the exact
// name length, so both must change together.
constexpr std::string_view kUnfinishedPrefix = ".media.tmp";
}  // namespace

// Looks exactly one level below the root. A root that cannot be listed yields 0.
size_t sweep_unfinished_media(const stdfs::path& media_root) {
  size_t removed = 0;
  std::error_code ec;
  for (stdfs::directory_iterator sender(media_root, ec), end; !ec && sender != end; sender.increment(ec)) {
    // Sender directories only: a link in the media directory is not followed.
    if (!sender->is_directory(ec) || sender->is_symlink(ec)) continue;
    // Separate from the outer code, so a sender directory that cannot be read is skipped without
    // ending the whole sweep.
    std::error_code inner;
    for (stdfs::directory_iterator f(sender->path(), inner); !inner && f != end; f.increment(inner)) {
      const std::string name = f->path().filename().string();
      // mkstemp's six characters follow the prefix.
      if (name.size() != kUnfinishedPrefix.size() + 6 || !name.starts_with(kUnfinishedPrefix)) continue;
      std::error_code gone;
      if (stdfs::remove(f->path(), gone)) {
        ++removed;
        log::info("Removed unfinished media file {}", f->path().string());
      }
    }
  }
  return removed;
}

// Writes everything to a temporary file first, then gives it the first free name. The temporary
// file lies in the target directory because a rename or hard link cannot cross file systems.
stdfs::path save_media_file(const stdfs::path& dir, const std::string& name, std::string_view data) {
  const stdfs::path target_dir = fs::ensure_dir(dir);
  std::string tmpl = (target_dir / (std::string(kUnfinishedPrefix) + "XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + target_dir.string());
  const stdfs::path tmp = tmpl;
  try {
    size_t done = 0;
    // write() may take fewer bytes than offered or be interrupted by a signal, so it continues
    // from what is done. Empty data skips the loop and yields an empty file.
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write " + tmp.string());
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + tmp.string());
  } catch (...) {
    ::close(fd);
    remove_quietly(tmp);
    throw;
  }
  // Only the last extension is split off: "a.tar.gz" becomes "a.tar_1.gz" when the name is taken.
  const stdfs::path base = name;
  const std::string stem = base.stem().string();
  const std::string ext = base.extension().string();
  // Tries the plain name, then the suffixes _1 to _9999, before giving up.
  for (int n = 0; n < 10000; ++n) {
    const stdfs::path candidate = target_dir / (n == 0 ? name : stem + "_" + std::to_string(n) + ext);
    // The name is claimed and filled in one step, and never over an existing file.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return candidate;
    if (errno == EEXIST) continue;
    // The kernel or file system may not support RENAME_NOREPLACE. A hard link also fails with
    // EEXIST on a taken name, so nothing is overwritten; dropping the temporary name then leaves
    // the file under its final one.
    if (errno == EINVAL || errno == ENOSYS) {
      if (::link(tmp.c_str(), candidate.c_str()) == 0) {
        remove_quietly(tmp);
        return candidate;
      }
      if (errno == EEXIST) continue;
    }
    // Kept before the cleanup, which may change errno.
    const int err = errno;
    remove_quietly(tmp);
    throw std::system_error(err, std::generic_category(), "cannot save " + candidate.string());
  }
  remove_quietly(tmp);
  throw MediaError("no free name for " + name + " in " + target_dir.string());
}

}  // namespace tavrel::channels::weixin
