// The signature check of a downloaded update package: a detached CMS (PKCS#7) signature over the
// package's bytes, verified against the vendor's root certificate (built into the program, not
// the system's certificate store), whose signing certificate must be meant for code signing.
// Fails closed: any error is an invalid signature.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olv::updater {

struct SignatureCheck {
  bool valid = false;
  // The signing certificate's subject as "CN=…,O=…,C=…" (commas inside values escaped as "\,"),
  // only for a valid signature.
  std::optional<std::string> subject;
};

// `signature`: the detached signature in DER or PEM form.  `root_pem`: the trusted root
// certificate(s) in PEM form.  Never throws.
SignatureCheck verify_package_signature(const std::filesystem::path& package,
                                        std::string_view signature, std::string_view root_pem);

// What the install checks before anything is launched: a valid signature from the vendor.
struct InstallerVerdict {
  bool ok = false;
  std::optional<std::string> reason;  // "invalid_signature" or "wrong_signer"; never the subject
};
InstallerVerdict judge_installer_signature(const SignatureCheck& check);

// The vendor's root certificate compiled into this build (PEM).
std::string_view vendor_root_certificate_pem();

}  // namespace olv::updater
