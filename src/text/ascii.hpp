// ASCII-only text helpers for protocol tokens (header names, units, file extensions, hex
// digests): bytes outside A-Z / a-z are left as they are, whatever the process locale.
#pragma once

#include <string>
#include <string_view>

namespace olv::text {

char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Equal apart from the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// Without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii(std::string_view text);
// Without spaces and tabs at either end: the optional white space around HTTP header values.
std::string_view trim_blanks(std::string_view text);

}  // namespace olv::text
