#include "text/fold.hpp"

#include <locale.h>
#include <wctype.h>

#include <optional>

#include "text/utf8.hpp"

namespace olv::text {

namespace {

// The Unicode character tables of the C library, independent of the process locale.
locale_t unicode_ctype() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l
                                         : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicode_ctype()));
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode_ctype()));
}

template <class Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) map(out, next_code_point(text, pos));
  return out;
}

}  // namespace

std::string trim_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t pos = 0;
  bool seen_content = false;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (is_unicode_space(cp)) {
      if (!seen_content) begin = pos;
    } else {
      seen_content = true;
      end = pos;
    }
  }
  if (!seen_content) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper(std::string_view text) {
  return map_code_points(text, [](std::string& out, char32_t cp) {
    if (cp == 0xDF) {  // ß has no single upper-case letter
      out += "SS";
      return;
    }
    append_utf8(out, simple_upper(cp));
  });
}

std::string case_fold(std::string_view text) {
  return map_code_points(text, [](std::string& out, char32_t cp) {
    if (cp == 0xDF || cp == 0x1E9E) {  // ß and ẞ fold to ss
      out += "ss";
      return;
    }
    // Lower of upper also folds the letters that have several lower-case forms (ſ, ς, ϐ …).
    append_utf8(out, simple_lower(simple_upper(cp)));
  });
}

}  // namespace olv::text
