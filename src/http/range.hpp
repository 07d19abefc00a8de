// Byte ranges of the Range header, parsed into a value and resolved against a file size.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace olv::http {

struct ByteRange {  // inclusive, resolved against the representation's size
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

struct RangeSpec {  // one range as written
  enum Kind { FirstLast, From, Suffix } kind = FirstLast;
  std::uint64_t first = 0;   // FirstLast, From
  std::uint64_t last = 0;    // FirstLast
  std::uint64_t suffix = 0;  // Suffix: the last N bytes
};

// Outcome of a Range header against a size:
//  - std::monostate: no usable single range (absent, malformed, other unit, several ranges):
//    serve the whole representation with 200;
//  - ByteRange: serve 206 with that range;
//  - Unsatisfiable: answer 416 with "bytes */size".
struct Unsatisfiable {};
using RangeOutcome = std::variant<std::monostate, ByteRange, Unsatisfiable>;

// What a digit run too long for 64 bits means: the file server treats the header as invalid;
// headset media serving takes it as "very large" (past the end, or up to the end).
enum class RangeOverflow { Invalid, Saturate };

// Parses "bytes=a-b", "bytes=a-", "bytes=-n" (unit in any case, white space around the parts
// allowed).  Returns nullopt for anything that is not exactly one well-formed range.
std::optional<RangeSpec> parse_single_range(std::string_view header,
                                            RangeOverflow overflow = RangeOverflow::Invalid);
// True when the header is a well-formed list of more than one range.
bool is_multi_range(std::string_view header);
RangeOutcome resolve_range(std::string_view header, std::uint64_t size);
RangeOutcome resolve_range(const RangeSpec& spec, std::uint64_t size);

// The entity tag of an If-Range value, white space dropped and quotes kept; nullopt for a weak
// tag, which never allows a range.
std::optional<std::string_view> if_range_strong_tag(std::string_view value);

}  // namespace olv::http
