/*
 * Decides whether a certificate subject string names the required signer. parse_subject splits the
 * subject into upper-cased attribute names and unescaped values, and is_olvanta_signer compares
 * CN, O and C exactly.
 */
#include "updater/update_signer.hpp"

#include "text/ascii.hpp"

namespace olv::updater {

namespace {

std::string unescape_commas(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only a backslash directly before a comma is an escape, so "A\,B" becomes "A,B"; a lone or
    // trailing backslash is kept.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ',') {
      out += ',';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> parse_subject(std::string_view subject) {
  std::map<std::string, std::string> attributes;
  std::size_t start = 0;
  auto take = [&](std::string_view part) {
    part = text::trim_ascii(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return;
    auto name = text::ascii_upper(text::trim_ascii(part.substr(0, eq)));
    attributes[name] = unescape_commas(text::trim_ascii(part.substr(eq + 1)));
  };
  for (std::size_t i = 0; i < subject.size(); ++i) {
    // A comma that follows a backslash belongs to the value, so "CN=A\, B,O=X" splits into two
    // parts, not three.
    if (subject[i] == ',' && (i == 0 || subject[i - 1] != '\\')) {
      take(subject.substr(start, i - start));
      start = i + 1;
    }
  }
  take(subject.substr(start));
  return attributes;
}

bool is_olvanta_signer(const std::optional<std::string>& subject,
                       const SignerAttributes& required) {
  if (!subject) return false;
  const auto attributes = parse_subject(*subject);
  auto is = [&](const char* name, std::string_view value) {
    auto it = attributes.find(name);
    return it != attributes.end() && it->second == value;
  };
  return is("CN", required.common_name) && is("O", required.organization) &&
         is("C", required.country);
}

}  // namespace olv::updater
