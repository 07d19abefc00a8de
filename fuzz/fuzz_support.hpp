// Shared pieces of the fuzz targets: an independent look at the shape of a JSON text (so a target
// can tell which inputs the Studio's reader must refuse), a temporary file for readers that take
// a path, and a check that stops the run when a property of a reader does not hold.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace olv::fuzz {

using json = nlohmann::json;

// What the JSON library makes of a text, found with its event parser so that no tree is built
// (the text may nest thousands of levels deep): whether it is one well-formed JSON value with
// every number inside the range of a double, how deep it nests, and whether it is an object.
struct JsonShape {
  bool well_formed = false;
  std::size_t depth = 0;
  bool object = false;
};

namespace detail {

class ShapeProbe : public nlohmann::json_sax<json> {
 public:
  explicit ShapeProbe(JsonShape& shape) : shape_(shape) {}
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Malformed text and a number beyond a double (out_of_range) both end up here.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    started_ = true;
    return true;
  }
  bool open(bool object) {
    if (!started_) shape_.object = object;
    started_ = true;
    if (++level_ > shape_.depth) shape_.depth = level_;
    return true;
  }
  bool close() {
    --level_;
    return true;
  }

  JsonShape& shape_;
  std::size_t level_ = 0;
  bool started_ = false;
};

}  // namespace detail

// The library stops reading at a NUL byte as if the text ended there; JSON text never holds one,
// so a text with one is not well formed whatever comes before it.
inline JsonShape json_shape(std::string_view text) {
  JsonShape shape;
  detail::ShapeProbe probe(shape);
  shape.well_formed = json::sax_parse(text, &probe) && text.find('\0') == std::string_view::npos;
  return shape;
}

// The nesting depth of a parsed value (0 for a scalar).
template <class Json>
std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& item : value) {
    const std::size_t d = depth_of(item);
    if (d > deepest) deepest = d;
  }
  return deepest + 1;
}

// One file per fuzzing process and name, rewritten for every input.
class InputFile {
 public:
  explicit InputFile(std::string_view name = "in") {
    const char* shm = "/dev/shm";
    const std::filesystem::path dir =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    path_ = dir / ("olvanta-fuzz-" + std::to_string(::getpid()) + "-" + std::string(name) +
                   ".bin");
  }
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  const std::filesystem::path& write(std::string_view bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
    return path_;
  }

 private:
  std::filesystem::path path_;
};

// A property that must hold for every input; a failure is a finding.
#define OLV_FUZZ_CHECK(condition)                                                        \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace olv::fuzz
