/*
 * Translates a Frame to protobuf wire bytes and back. Encoding appends tag and value pairs to a
 * string through the put_ helpers. Decoding moves a Reader over the input and copies what it keeps
 * into the Frame. Both directions spell out the same field numbers, with each header nested as its
 * own message under field 5, so a change on one side needs its match on the other. Malformed input
 * leaves as a FrameError, so the caller never receives a half-filled Frame.
 */
#include "tavrel/channels/feishu/pbbp2.hpp"

namespace tavrel::channels::feishu {
namespace {

// The low three bits of a tag. Values 3 and 4 are absent, so Reader::skip() throws on them.
enum WireType : uint32_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

// Seven bits per byte, lowest group first, with the high bit set on every byte but the last. 300
// is written as 0xAC 0x02: 300 & 0x7f is 0x2C, plus the continuation bit, then 300 >> 7 is 2.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Field 5 with type LENGTH gives 5 << 3 | 2 = 0x2A. The field is widened before the shift so that
// its high bits are not lost.
void put_tag(std::string& out, uint32_t field, WireType type) { put_varint(out, (uint64_t{field} << 3) | type); }

void put_bytes(std::string& out, uint32_t field, std::string_view bytes) {
  put_tag(out, field, LENGTH);
  put_varint(out, bytes.size());
  out.append(bytes);
}

void put_uint(std::string& out, uint32_t field, uint64_t v) {
  put_tag(out, field, VARINT);
  put_varint(out, v);
}

// A negative int32 goes on the wire sign-extended to 64 bits, as protobuf does.
void put_int32(std::string& out, uint32_t field, int32_t v) {
  // Widening through int64_t first copies the sign bit upwards, so -1 takes ten bytes. A direct
  // cast from uint32_t would give a different, five-byte encoding.
  put_uint(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

// A forward-only cursor over borrowed bytes; the input must outlive the Reader and the views it
// returns. pos_ never passes data_.size(), which keeps the subtraction data_.size() - pos_ from
// wrapping.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }

  uint64_t varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) throw FrameError("truncated varint");
      const auto byte = static_cast<uint8_t>(data_[pos_++]);
      // Nine bytes have already supplied 63 bits, so the tenth may add just one more and may not
      // ask for another byte.
      if (i == 9 && byte > 1) throw FrameError("varint longer than 64 bits");
      v |= uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) return v;
    }
    throw FrameError("varint longer than 64 bits");
  }

  std::string_view bytes() {
    const uint64_t n = varint();
    // Compared with what is left rather than as pos_ + n, which could wrap around for a huge n and
    // pass the test.
    if (n > data_.size() - pos_) throw FrameError("length-delimited field runs past the end of the frame");
    std::string_view out = data_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  // Goes through the same checked reads as known fields, so a truncated unknown field still
  // throws.
  void skip(uint32_t type) {
    switch (type) {
      case VARINT:
        varint();
        return;
      case FIXED64:
        advance(8);
        return;
      case FIXED32:
        advance(4);
        return;
      case LENGTH:
        bytes();
        return;
      default:
        throw FrameError("unsupported wire type " + std::to_string(type));
    }
  }

  // (field number, wire type)
  std::pair<uint32_t, uint32_t> tag() {
    const uint64_t t = varint();
    const uint64_t field = t >> 3;
    // 0x1fffffff is 2^29 - 1, the largest protobuf field number. The test comes before the
    // narrowing to 32 bits, which could otherwise turn an oversized number into a valid one.
    if (field == 0 || field > 0x1fffffff) throw FrameError("invalid field number");
    return {static_cast<uint32_t>(field), static_cast<uint32_t>(t & 7)};
  }

 private:
  void advance(std::size_t n) {
    if (n > data_.size() - pos_) throw FrameError("truncated fixed-width field");
    pos_ += n;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

void expect_type(uint32_t field, uint32_t got, WireType want) {
  if (got != want)
    throw FrameError("field " + std::to_string(field) + " has wire type " + std::to_string(got) + ", expected " +
                     std::to_string(want));
}

// Key and value may come in either order and may be empty, but both must be present. If one is
// repeated, the last wins.
FrameHeader decode_header(std::string_view data) {
  Reader r(data);
  FrameHeader h;
  bool has_key = false;
  bool has_value = false;
  while (!r.done()) {
    auto [field, type] = r.tag();
    if (field == 1 || field == 2) {
      expect_type(field, type, LENGTH);
      std::string_view s = r.bytes();
      (field == 1 ? h.key : h.value).assign(s);
      (field == 1 ? has_key : has_value) = true;
    } else {
      r.skip(type);
    }
  }
  if (!has_key || !has_value) throw FrameError("header without key or value");
  return h;
}

}  // namespace

std::optional<std::string> Frame::header(std::string_view key) const {
  for (const FrameHeader& h : headers)
    if (h.key == key) return h.value;
  return std::nullopt;
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  // The first four fields are written even when zero, because decode_frame() rejects a frame that
  // lacks one.
  put_uint(out, 1, frame.seq_id);
  put_uint(out, 2, frame.log_id);
  put_int32(out, 3, frame.service);
  put_int32(out, 4, frame.method);
  for (const FrameHeader& h : frame.headers) {
    std::string inner;
    put_bytes(inner, 1, h.key);
    put_bytes(inner, 2, h.value);
    put_bytes(out, 5, inner);
  }
  put_bytes(out, 6, frame.payload_encoding);
  put_bytes(out, 7, frame.payload_type);
  // Left out when unset, so that a missing payload and an empty one stay distinct across a round
  // trip. The other strings are written even when empty.
  if (frame.payload) put_bytes(out, 8, *frame.payload);
  put_bytes(out, 9, frame.log_id_new);
  return out;
}

Frame decode_frame(std::string_view data) { return decode_frame(data, FrameLimits{}); }

Frame decode_frame(std::string_view data, const FrameLimits& limits) {
  if (data.size() > limits.max_frame_bytes)
    throw FrameError("frame of " + std::to_string(data.size()) + " bytes exceeds " +
                     std::to_string(limits.max_frame_bytes));
  Reader r(data);
  Frame f;
  // Field n sets bit n - 1, so service (field 3) sets 0x4 and all four together make 0xf. A
  // repeated field sets the same bit again and its last value stays.
  unsigned required = 0;  // bits 0..3: fields 1..4
  while (!r.done()) {
    auto [field, type] = r.tag();
    switch (field) {
      case 1:
      case 2:
      case 3:
      case 4: {
        expect_type(field, type, VARINT);
        const uint64_t v = r.varint();
        if (field == 1) f.seq_id = v;
        if (field == 2) f.log_id = v;
        // int32 fields keep the low 32 bits, as protobuf readers do.
        if (field == 3) f.service = static_cast<int32_t>(static_cast<uint32_t>(v));
        if (field == 4) f.method = static_cast<int32_t>(static_cast<uint32_t>(v));
        required |= 1u << (field - 1);
        break;
      }
      case 5:
        expect_type(field, type, LENGTH);
        // Tested before the header is decoded: with the default limit of 64, the 65th header
        // throws.
        if (f.headers.size() >= limits.max_headers)
          throw FrameError("more than " + std::to_string(limits.max_headers) + " headers");
        f.headers.push_back(decode_header(r.bytes()));
        break;
      case 6:
        expect_type(field, type, LENGTH);
        f.payload_encoding.assign(r.bytes());
        break;
      case 7:
        expect_type(field, type, LENGTH);
        f.payload_type.assign(r.bytes());
        break;
      case 8:
        expect_type(field, type, LENGTH);
        f.payload.emplace(r.bytes());
        break;
      case 9:
        expect_type(field, type, LENGTH);
        f.log_id_new.assign(r.bytes());
        break;
      default:
        r.skip(type);
    }
  }
  if (required != 0xf) throw FrameError("frame lacks one of SeqID, LogID, service, method");
  return f;
}

}  // namespace tavrel::channels::feishu
