// multipart/form-data: the boundary of a Content-Type (the whole input), and the framing of a
// body stored on disk (the whole input, scanned with a fixed boundary).  Every part reported
// must lie inside the body and end where a delimiter begins.
#include "fuzz_support.hpp"
#include "http/multipart.hpp"

namespace {

using namespace olv;

constexpr std::string_view BOUNDARY = "OlvFuzzB0undary";
constexpr std::size_t MAX_PARTS = 8;

void check_content_type(std::string_view content_type) {
  const auto boundary = http::multipart_boundary(content_type);
  if (!boundary) return;
  OLV_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 200);
  OLV_FUZZ_CHECK(boundary->find_first_of("\r\n") == std::string::npos);
}

void check_parts(std::string_view body, const std::vector<http::MultipartPart>& parts) {
  OLV_FUZZ_CHECK(parts.size() <= MAX_PARTS);
  const std::string delimiter = "\r\n--" + std::string(BOUNDARY);
  for (const auto& part : parts) {
    OLV_FUZZ_CHECK(part.offset <= body.size() && part.length <= body.size() - part.offset);
    const auto content = body.substr(part.offset, part.length);
    OLV_FUZZ_CHECK(content.find(delimiter) == std::string_view::npos);
    OLV_FUZZ_CHECK(body.substr(part.offset + part.length).starts_with(delimiter));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::InputFile file;
  const auto body = fuzz::as_text(data, size);
  check_content_type(body);
  try {
    check_parts(body, http::scan_multipart_file(file.write(body), BOUNDARY, MAX_PARTS));
  } catch (const http::MultipartError&) {
  }
  return 0;
}
