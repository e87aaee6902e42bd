#pragma once

// Undoes the Content-Encoding of a response body (gzip, deflate; identity passes through) with
// zlib, piece by piece as the body arrives. "deflate" is taken both as the zlib stream the
// standard means and as the raw deflate some servers send.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel::net::http {

// A body that is not what its Content-Encoding says (curl's wording).
class ContentDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ContentDecoder {
 public:
  // `encoding` is the header's value ("gzip", "x-gzip", "deflate", "identity", ...); an encoding
  // this decoder does not know leaves the body as it came.
  explicit ContentDecoder(std::string_view encoding);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  bool active() const { return mode_ != Mode::identity; }

  // Hands the decoded bytes of `data` to `out`, in pieces of at most 16 KiB. Throws
  // ContentDecodeError for a body that is not what its encoding says. `out` returning false stops
  // the decoding (the call then returns false).
  bool feed(std::string_view data, const std::function<bool(std::string_view)>& out);

 private:
  enum class Mode { identity, gzip, deflate };
  struct Stream;
  Mode mode_ = Mode::identity;
  std::unique_ptr<Stream> stream_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace tavrel::net::http
