// The duration of a reference video from its MP4 movie header, read box by box from the file.
// Any file, however truncated or hostile, gives a duration or nothing.
#include <cmath>

#include "fuzz_support.hpp"
#include "library/reference_preview_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static olv::fuzz::InputFile file;
  const auto duration =
      olv::library::read_mp4_duration_s(file.write(olv::fuzz::as_text(data, size)));
  if (duration) OLV_FUZZ_CHECK(std::isfinite(*duration) && *duration >= 0);
  return 0;
}
