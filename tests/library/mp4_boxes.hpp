// Builds ISO base media boxes byte by byte, for MP4 files made inside the tests.
#pragma once

#include <cstdint>
#include <string>

namespace olv::library::test {

inline std::string be(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return out;
}

// A box with a 32-bit size.
inline std::string box(const std::string& type, const std::string& payload) {
  return be(8 + payload.size(), 4) + type + payload;
}

// A box with size 1 and a 64-bit largesize; `claimed` overrides the real size when set.
inline std::string box64(const std::string& type, const std::string& payload,
                         std::uint64_t claimed = 0) {
  return be(1, 4) + type + be(claimed ? claimed : 16 + payload.size(), 8) + payload;
}

// A box header that claims `size` without its payload being written here.
inline std::string header(const std::string& type, std::uint32_t size) {
  return be(size, 4) + type;
}

// Movie headers as a real writer lays them out (100 bytes of content for version 0).
inline std::string mvhd_v0(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", be(0, 4) + be(0, 4) + be(0, 4) + be(timescale, 4) + be(duration, 4) +
                         std::string(80, '\0'));
}

inline std::string mvhd_v1(std::uint32_t timescale, std::uint64_t duration) {
  return box("mvhd", be(0x01000000, 4) + be(0, 8) + be(0, 8) + be(timescale, 4) + be(duration, 8) +
                         std::string(80, '\0'));
}

inline std::string ftyp() {
  return box("ftyp", "isom" + be(512, 4) + "isomiso2mp41");
}

}  // namespace olv::library::test
