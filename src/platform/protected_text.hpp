// Secrets kept in stored documents (the venue's Wi-Fi password) are protected with a per-machine
// key: AES-256-GCM, stored as a tagged base64 text, so that a copied data folder does not give
// the secret away.  The key lives outside the data folder, readable by its owner only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace olv::platform {

// Prefix of a protected text; what follows is base64 of nonce (12 bytes), ciphertext and tag
// (16 bytes).
inline constexpr std::string_view PROTECTED_TEXT_TAG = "olv-aesgcm:v1:";

// The per-machine key file: $OLVANTA_MACHINE_KEY_FILE when set; otherwise
// /etc/olvanta-studio/machine.key for root and $XDG_CONFIG_HOME/olvanta-studio/machine.key
// (default ~/.config) for anyone else.
std::filesystem::path machine_key_path();

// A protected text cannot be read back (wrong key, altered text, unreadable key).
class ProtectedTextError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// Protects the text with the machine key, creating the key (mode 0600, folder 0700) on first use.
// Throws ProtectedTextError when the key cannot be created or read.
std::string protect_text(std::string_view plain);

// Whether a stored text is in the protected form.
bool is_protected_text(std::string_view stored);

// The plain text of a protected text; a text without the tag is taken to be plain already and
// comes back as it is.  Throws ProtectedTextError when a protected text was altered, does not
// belong to this machine's key, or the key cannot be read.
std::string unprotect_text(std::string_view stored);

}  // namespace olv::platform
