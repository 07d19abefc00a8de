/*
 * Turns each byte into two lower-case hex digits, high nibble first, so the text is exactly twice
 * the count.
 */
#include "text/hex.hpp"

namespace olv::text {

std::string hex_lower(const unsigned char* bytes, std::size_t count) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace olv::text
