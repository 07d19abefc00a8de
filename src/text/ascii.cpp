/*
 * Locale-independent ASCII case mapping, case-insensitive comparison and trimming. The trims
 * return views into the caller's text, so those views are valid only while that text lives.
 */
#include "text/ascii.hpp"

namespace olv::text {

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Drops from the front first, then from the back; input made only of dropped characters ends as an
// empty view.
template <class Pred>
std::string_view trim_if(std::string_view text, Pred drop) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

char ascii_lower(char c) {
  // Only 'A' to 'Z' shift; every other byte, including those above 127 whether char is signed or
  // not, comes back unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  // Texts of different lengths can never match, because this case mapping never changes length.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  return trim_if(text, is_ascii_space);
}

std::string_view trim_blanks(std::string_view text) {
  return trim_if(text, is_blank);
}

}  // namespace olv::text
