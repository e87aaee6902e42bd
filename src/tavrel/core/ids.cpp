/*
 * Makes random identifiers; short_id is the start of a full UUID.
 */
#include "tavrel/core/ids.hpp"

#include <array>
#include <cstdio>
#include <random>

namespace tavrel {

std::string uuid4() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::array<unsigned char, 16> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t r = rng();
    for (size_t j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
  }
  // Version and variant bits replace random ones: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF
  // below.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string short_id() { return uuid4().substr(0, 8); }

}  // namespace tavrel
