// Percent-encoding of URL parts (RFC 3986): request paths and query parameters on the way in,
// path segments of the URLs the Studio and the headset simulator build.
#pragma once

#include <string>
#include <string_view>

namespace olv::text {

// "%XY" with two hex digits (either case) becomes that byte; a '%' without two hex digits after
// it stays as it is.  With plus_as_space, '+' becomes a space (form and query encoding).
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Every byte but the RFC 3986 unreserved characters (A-Z a-z 0-9 - _ . ~) as "%XY", upper-case
// hex: safe as one path segment or query value.
std::string percent_encode(std::string_view text);

}  // namespace olv::text
