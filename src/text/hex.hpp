// Lower-case hexadecimal text of raw bytes: digests, random names and ids.
#pragma once

#include <cstddef>
#include <string>

namespace olv::text {

std::string hex_lower(const unsigned char* bytes, std::size_t count);

}  // namespace olv::text
