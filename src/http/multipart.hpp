// multipart/form-data bodies stored on disk (RouteOptions::body_to_file): the parts are located
// by reading the file in pieces, so an upload of any size is never held in memory.  The caller
// copies a part's bytes from the reported offset and length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace olv::http {

// The framing of the body does not follow the multipart rules.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MultipartPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // as sent (filename* preferred), quotes undone
  std::string content_type;             // empty when the part has none
  std::uint64_t offset = 0;             // first content byte in the body file
  std::uint64_t length = 0;             // content bytes
};

// The boundary parameter of a "multipart/form-data" Content-Type, or nullopt for another type
// or a missing or unusable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Every part of the body in `body_file`, in order.  Throws MultipartError for broken framing
// (no closing delimiter, oversized part headers, more than max_parts parts) and
// std::runtime_error when the file cannot be read.
std::vector<MultipartPart> scan_multipart_file(const std::filesystem::path& body_file,
                                               std::string_view boundary,
                                               std::size_t max_parts = 64);

}  // namespace olv::http
