// The hand-written frame codec of the Feishu long connection: exact bytes of a ping, round trips of
// every field, unknown fields skipped, and input that must be refused without reading past the end.

#include "tavrel/channels/feishu/pbbp2.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavrel::channels::feishu {
namespace {

// Takes ints so that values above 0x7f can be listed without a cast at each one. Appending byte by
// byte keeps zeros, which a C string would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(Pbbp2Test, PingEncodesToTheProtobufBytes) {
  Frame ping;
  ping.service = 42;
  ping.headers.push_back({"type", "ping"});
  // A tag is the field number shifted left by three, plus the wire type: service is field 3, so
  // 0x18, then 42 as 0x2a. The header entry is 12 bytes (0x0c), a tag, a length and four letters
  // for both key and value. Zero numbers and empty strings are written out too; only the unset
  // payload, tag 0x42, is left out.
  const std::string want = bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x2a, 0x20, 0x00, 0x2a, 0x0c,
                                  0x0a, 0x04, 't', 'y', 'p', 'e', 0x12, 0x04, 'p', 'i', 'n', 'g',
                                  0x32, 0x00, 0x3a, 0x00, 0x4a, 0x00});
  EXPECT_EQ(encode_frame(ping), want);
  EXPECT_EQ(decode_frame(want), ping);
}

TEST(Pbbp2Test, RoundTripsEveryField) {
  std::vector<Frame> cases;
  {
    // The encoder must write required fields even at their default values, or the decoder would
    // refuse this frame for missing them.
    Frame f;  // required fields only, no payload at all
    cases.push_back(f);
  }
  {
    Frame f;
    // The largest value needs all ten varint bytes: nine carry 63 bits and the tenth carries the
    // last one.
    f.seq_id = std::numeric_limits<uint64_t>::max();
    f.log_id = 1234567890123ull;
    f.service = -7;  // negative int32: a ten-byte varint on the wire
    f.method = FRAME_DATA;
    // Headers are an ordered list and not a map, so the second "type" and the empty value must
    // both come back in place.
    f.headers = {{"type", "event"}, {"message_id", "m-1"}, {"sum", "3"}, {"seq", "2"}, {"empty", ""}, {"type", "dup"}};
    f.payload_encoding = "gzip";
    f.payload_type = "json";
    // The explicit length is needed because the payload holds a NUL byte, where construction from
    // a plain C string would stop. The 0xff byte shows that payloads are not checked as UTF-8.
    f.payload = std::string("{\"a\":\"\xe4\xbd\xa0\"}\0\xff", 14);
    f.log_id_new = "log-new";
    cases.push_back(f);
  }
  {
    Frame f;
    f.method = FRAME_DATA;
    f.payload = "";  // present but empty differs from absent
    // A length of 300 takes two varint bytes and 70000 takes three, as does the length of the
    // entry around them.
    f.headers = {{std::string(300, 'k'), std::string(70000, 'v')}};  // multi-byte lengths
    cases.push_back(f);
  }
  for (const Frame& f : cases) {
    const Frame back = decode_frame(encode_frame(f));
    EXPECT_EQ(back, f);
  }
  Frame dup;
  dup.headers = {{"type", "a"}, {"type", "b"}};
  // With repeated keys the lookup returns the first one in wire order.
  EXPECT_EQ(decode_frame(encode_frame(dup)).header("type"), "a");
  EXPECT_EQ(decode_frame(encode_frame(dup)).header("missing"), std::nullopt);
}

TEST(Pbbp2Test, SkipsUnknownFieldsOfEveryWireType) {
  Frame f;
  f.method = FRAME_DATA;
  f.payload = "p";
  // Unknown fields are appended to a valid frame, so the decoder has to step over each one by
  // exactly its size to reach the header that comes last.
  std::string data = encode_frame(f);
  data += bytes({0x78, 0x96, 0x01});                                      // field 15, varint 150
  // From field 16 on the tag itself needs two bytes: 16 * 8 + 1 is 129, written 0x81 0x01.
  data += bytes({0x81, 0x01, 1, 2, 3, 4, 5, 6, 7, 8});                   // field 16, fixed64
  data += bytes({0x8d, 0x01, 1, 2, 3, 4});                               // field 17, fixed32
  data += bytes({0xa2, 0x01, 0x03, 'x', 'y', 'z'});                      // field 20, bytes
  // An unknown field inside a header too.
  data += bytes({0x2a, 0x0b, 0x0a, 0x01, 'k', 0x12, 0x01, 'v', 0x1a, 0x03, 'u', 'n', 'k'});
  const Frame back = decode_frame(data);
  EXPECT_EQ(back.payload, "p");
  // The frame was encoded without headers, so the single one is the appended entry. Its 11 bytes
  // are 3 for the key, 3 for the value and 5 for the unknown field.
  ASSERT_EQ(back.headers.size(), 1u);
  EXPECT_EQ(back.headers[0], (FrameHeader{"k", "v"}));
}

TEST(Pbbp2Test, RefusesBadInput) {
  // This prefix is a complete frame by itself, so a case that starts with it can fail only because
  // of the bytes added after it.
  const std::string req = bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0x20, 0x01});  // the four required fields
  struct Case {
    const char* what;
    std::string data;
  };
  // Two cases guard the arithmetic. In a tenth varint byte only the lowest bit still fits into 64,
  // so 0x02 overflows. A payload length of 2^64 - 1 would wrap if added to the read position and
  // could then pass a bounds check, so it has to be compared with the bytes that remain.
  const std::vector<Case> cases = {
      {"empty frame (required fields missing)", ""},
      {"method missing", bytes({0x08, 0x01, 0x10, 0x02, 0x18, 0x03})},
      {"varint cut short", bytes({0x08, 0x81})},
      {"varint longer than ten bytes", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
      {"varint over 64 bits in the tenth byte", bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02})},
      {"payload longer than the frame", req + bytes({0x42, 0x05, 'a', 'b'})},
      {"payload length near 2^64", req + bytes({0x42, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"length missing", req + bytes({0x42})},
      {"fixed64 cut short", req + bytes({0x81, 0x01, 1, 2, 3})},
      {"SeqID sent as bytes", bytes({0x0a, 0x01, 'x', 0x10, 0x02, 0x18, 0x03, 0x20, 0x01})},
      {"headers sent as a varint", req + bytes({0x28, 0x01})},
      {"payload sent as fixed32", req + bytes({0x45, 1, 2, 3, 4})},
      {"group wire type", req + bytes({0x7b})},
      {"field number zero", req + bytes({0x00, 0x01})},
      {"header without value", req + bytes({0x2a, 0x03, 0x0a, 0x01, 'k'})},
      {"header key as varint", req + bytes({0x2a, 0x04, 0x08, 0x01, 0x12, 0x00})},
      {"header running past its message", req + bytes({0x2a, 0x04, 0x0a, 0x05, 'k', 'e'})},
  };
  // The exception type matters: a std::bad_alloc from trusting a huge length would fail the case.
  for (const Case& c : cases) EXPECT_THROW(decode_frame(c.data), FrameError) << c.what;
}

TEST(Pbbp2Test, EnforcesSizeAndHeaderLimits) {
  Frame f;
  f.payload = std::string(1000, 'x');
  FrameLimits small;
  small.max_frame_bytes = 500;
  // Limits apply to decoding only; encode_frame takes none and produces the oversized frame. The
  // 1000-byte payload breaks the limit of 500, and with its few bytes of overhead it fits into
  // 2000.
  EXPECT_THROW(decode_frame(encode_frame(f), small), FrameError);
  small.max_frame_bytes = 2000;
  EXPECT_NO_THROW(decode_frame(encode_frame(f), small));

  Frame many;
  for (int i = 0; i < 5; ++i) many.headers.push_back({"k", std::to_string(i)});
  FrameLimits few;
  few.max_headers = 4;
  EXPECT_THROW(decode_frame(encode_frame(many), few), FrameError);
  // The limit is inclusive: five headers pass with a maximum of five.
  few.max_headers = 5;
  EXPECT_EQ(decode_frame(encode_frame(many), few).headers.size(), 5u);
}

TEST(Pbbp2Test, EveryTruncationIsRefusedOrReadWithinBounds) {
  Frame f;
  // 300 needs a two-byte varint, as does the payload length of 200, so some cuts fall inside a
  // number and not only between fields.
  f.seq_id = 300;
  f.method = FRAME_DATA;
  f.headers = {{"type", "event"}, {"message_id", "abc"}};
  f.payload = std::string(200, 'p');
  const std::string whole = encode_frame(f);
  for (size_t n = 0; n < whole.size(); ++n) {
    // Both outcomes are accepted, since a cut may fall on a field boundary. Any exception other
    // than FrameError escapes the handler and fails the test.
    try {
      const Frame part = decode_frame(std::string_view(whole).substr(0, n));
      // A cut at a field boundary leaves a shorter valid frame; its fields come from the prefix.
      EXPECT_LE(encode_frame(part).size(), whole.size()) << n;
    } catch (const FrameError&) {
    }
  }
}

}  // namespace
}  // namespace tavrel::channels::feishu
