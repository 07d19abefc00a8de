// Range and If-Range request headers.  The input is the Range value, then optionally a line feed
// and the If-Range value.  A resolved range must lie inside the representation.
#include <variant>

#include "fuzz_support.hpp"
#include "http/range.hpp"

namespace {

using namespace olv;

constexpr std::uint64_t SIZES[] = {0,   1,        2,
                                   100, 1u << 20, std::numeric_limits<std::uint64_t>::max()};

void check_outcome(const http::RangeOutcome& outcome, std::uint64_t size) {
  if (const auto* range = std::get_if<http::ByteRange>(&outcome)) {
    OLV_FUZZ_CHECK(range->first <= range->last);
    OLV_FUZZ_CHECK(range->last < size);
    OLV_FUZZ_CHECK(range->length() >= 1 && range->length() <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  const auto newline = input.find('\n');
  const auto range = input.substr(0, newline);
  const auto if_range =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const auto strict = http::parse_single_range(range, http::RangeOverflow::Invalid);
  const auto saturated = http::parse_single_range(range, http::RangeOverflow::Saturate);
  if (strict) OLV_FUZZ_CHECK(saturated.has_value());
  const bool multi = http::is_multi_range(range);
  OLV_FUZZ_CHECK(!(multi && strict));
  for (std::uint64_t representation : SIZES) {
    check_outcome(http::resolve_range(range, representation), representation);
    if (saturated) check_outcome(http::resolve_range(*saturated, representation), representation);
  }

  if (const auto tag = http::if_range_strong_tag(if_range)) {
    // A view into the value, never a copy that could outlive it.
    OLV_FUZZ_CHECK(tag->empty() ||
                   (tag->data() >= if_range.data() &&
                    tag->data() + tag->size() <= if_range.data() + if_range.size()));
  }
  return 0;
}
