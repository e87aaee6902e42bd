/*
 * Hashes a file in a loop of fixed-size reads, feeding each piece to an OpenSSL digest context and
 * turning the final sum into hex. The file and the context are held by owning pointers, so the
 * early return on a stop request and the throws release both.
 */
#include "tavrel/core/digest.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tavrel::digest {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<std::string> sha256_file_hex(const std::filesystem::path& path, const std::stop_token& stop) {
  std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    // Checked before each read, the first included, so a stop requested beforehand gives nullopt
    // even for an empty file.
    if (stop.stop_requested()) return std::nullopt;
    const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) throw std::runtime_error("SHA-256 failed");
    // A short count from fread means end of file or an error, and ferror tells which.
    if (n < buf.size()) {
      if (std::ferror(in.get())) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
      break;
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[sum[i] >> 4];
    hex += kHex[sum[i] & 15];
  }
  return hex;
}

}  // namespace tavrel::digest
