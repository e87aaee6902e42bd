#include "tavrel/net/http/content_decoder.hpp"

#include <zlib.h>

#include <cctype>
#include <stdexcept>

namespace tavrel::net::http {

struct ContentDecoder::Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

ContentDecoder::ContentDecoder(std::string_view encoding) {
  std::string e;
  for (char c : encoding)
    if (c != ' ' && c != '\t') e.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (e == "gzip" || e == "x-gzip") mode_ = Mode::gzip;
  else if (e == "deflate") mode_ = Mode::deflate;
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::feed(std::string_view data, const std::function<bool(std::string_view)>& out) {
  if (!active()) return data.empty() || out(data);
  if (!started_) {
    if (data.empty()) return true;
    started_ = true;
    stream_ = std::make_unique<Stream>();
    int bits = 15 + 16;  // gzip
    if (mode_ == Mode::deflate) {
      // A zlib header: CMF says deflate (low nibble 8) and CMF*256+FLG is a multiple of 31.
      const auto cmf = static_cast<unsigned char>(data[0]);
      const bool zlib = (cmf & 0x0f) == 8 && (data.size() < 2 || ((cmf << 8) | static_cast<unsigned char>(data[1])) % 31 == 0);
      bits = zlib ? 15 : -15;
    }
    if (inflateInit2(&stream_->z, bits) != Z_OK) throw ContentDecodeError("cannot start the body decoder");
    stream_->open = true;
  }
  if (finished_) return true;  // bytes after the end of the compressed stream are ignored
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      throw ContentDecodeError(std::string("Error while processing content unencoding: ") + (z.msg ? z.msg : "invalid data"));
    const size_t produced = sizeof buf - z.avail_out;
    if (produced > 0 && !out(std::string_view(buf, produced))) return false;
    if (rc == Z_STREAM_END) {
      finished_ = true;
      break;
    }
    // More may be pending while the output was filled; otherwise all input is used.
    if (z.avail_out != 0 && z.avail_in == 0) break;
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  return true;
}

}  // namespace tavrel::net::http
