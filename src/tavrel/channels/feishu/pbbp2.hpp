#pragma once

// The binary frames of the Feishu long connection: a small protobuf message (proto2) with a
// repeated key/value header. Only these few fields exist, so they are encoded and decoded here by
// hand instead of pulling in a protobuf runtime. Decoding is strict: every length is checked
// against what is left of the input and against the limits, known fields must carry their wire
// type, unknown fields are skipped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::channels::feishu {

// Frame.method
inline constexpr int32_t FRAME_CONTROL = 0;
inline constexpr int32_t FRAME_DATA = 1;

struct FrameHeader {
  std::string key;
  std::string value;
  bool operator==(const FrameHeader&) const = default;
};

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = 0;
  std::vector<FrameHeader> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::optional<std::string> payload;
  std::string log_id_new;

  bool operator==(const Frame&) const = default;

  // The first header of that key.
  std::optional<std::string> header(std::string_view key) const;
};

// A frame that cannot be read (truncated, oversized, a field of the wrong wire type, ...).
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FrameLimits {
  std::size_t max_frame_bytes = std::size_t{4} << 20;
  std::size_t max_headers = 64;
};

std::string encode_frame(const Frame& frame);

// Throws FrameError.
Frame decode_frame(std::string_view data, const FrameLimits& limits);
Frame decode_frame(std::string_view data);

}  // namespace tavrel::channels::feishu
