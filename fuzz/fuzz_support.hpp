// Shared pieces of the fuzz targets: the filters for faults already known and being mended (so
// the fuzzer keeps looking for others), a temporary file for parsers that read from disk, and a
// check that stops the run when a property of a parser does not hold.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace olv::fuzz {

using json = nlohmann::json;

// Deeper nesting is set aside: recursive copy and dump of such values run out of stack (known).
inline constexpr int MAX_NESTING = 64;

// True when brackets or braces anywhere in the text (strings included, to stay on the safe side)
// open deeper than `limit`.
inline bool nests_deeper_than(std::string_view text, int limit = MAX_NESTING) {
  int depth = 0;
  for (char c : text) {
    if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// True when the value holds an integer above the signed 64-bit range, which some readers still
// take as a signed value (known).
inline bool holds_wide_unsigned(const json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_structured())
    for (const auto& item : value)
      if (holds_wide_unsigned(item)) return true;
  return false;
}

// A number beyond the range of a double makes the parser throw out_of_range (known).
inline bool is_number_overflow(const json::exception& e) {
  return e.id == 406;
}

// The parsed value, or nothing when the text is not JSON or is set aside by a filter above.
inline std::optional<json> parse_for_fuzzing(std::string_view text) {
  if (nests_deeper_than(text)) return std::nullopt;
  try {
    json value = json::parse(text);
    if (holds_wide_unsigned(value)) return std::nullopt;
    return value;
  } catch (const json::parse_error&) {
  } catch (const json::out_of_range& e) {
    if (!is_number_overflow(e)) throw;
  }
  return std::nullopt;
}

// One file per fuzzing process, rewritten for every input.
class InputFile {
 public:
  InputFile() {
    const char* shm = "/dev/shm";
    const std::filesystem::path dir =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    path_ = dir / ("olvanta-fuzz-" + std::to_string(::getpid()) + ".bin");
  }
  ~InputFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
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
