// Whose signature an update carries: the subject of the signing certificate, read as
// comma-separated name=value attributes, must name the vendor in CN, O and C.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace olv::updater {

// The vendor's identity in its code-signing certificate (CN and O the vendor's name, C its
// country).  Constants of the build: a release build signs with a certificate carrying these.
struct SignerAttributes {
  std::string_view common_name;
  std::string_view organization;
  std::string_view country;
};
inline constexpr SignerAttributes REQUIRED_SIGNER_ATTRIBUTES{"Olvanta Studio Ltd",
                                                             "Olvanta Studio Ltd", "GB"};

// Splits at every comma not preceded by a backslash; parts without "=" are skipped; names are
// trimmed and upper-cased, values trimmed with "\," turned into ","; a later duplicate wins.
std::map<std::string, std::string> parse_subject(std::string_view subject);

// True only when CN, O and C each equal the required value exactly (case-sensitive); other
// attributes, in any position, are ignored.  No subject never matches.
bool is_olvanta_signer(const std::optional<std::string>& subject,
                       const SignerAttributes& required = REQUIRED_SIGNER_ATTRIBUTES);

}  // namespace olv::updater
