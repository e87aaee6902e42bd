// File digests as the downloads check them: known vectors across the read-piece boundary, a stop
// between pieces, unreadable files.

#include <gtest/gtest.h>

#include <fstream>
#include <stop_token>
#include <string>
#include <system_error>

#include "support/temp_home.hpp"
#include "tavrel/core/digest.hpp"

namespace {

using tavrel::digest::sha256_file_hex;

TEST(Digest, Sha256OfFilesMatchesKnownVectors) {
  tavrel::testing::TempHome home;
  struct Case {
    std::string content;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // One million bytes: fifteen whole 64 KiB pieces and a partial one.
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    const auto path = home.path() / "file";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(sha256_file_hex(path), c.hex) << c.content.size() << " bytes";
  }
}

TEST(Digest, AStopEndsTheReadingAndUnreadableFilesThrow) {
  tavrel::testing::TempHome home;
  const auto path = home.path() / "big";
  std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(sha256_file_hex(path, stop.get_token()), std::nullopt);

  EXPECT_THROW(sha256_file_hex(home.path() / "missing"), std::system_error);
  EXPECT_THROW(sha256_file_hex(home.path()), std::system_error);  // a directory cannot be read
}

}  // namespace
