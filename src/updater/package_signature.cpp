#include "updater/package_signature.hpp"

// pem.h first: cms.h declares the PEM functions of CMS only when it sees pem.h.
// clang-format off
#include <openssl/pem.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
// clang-format on
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "updater/update_signer.hpp"

namespace olv::updater {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Free<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Free<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;

void free_cert_stack(STACK_OF(X509) * s) {
  sk_X509_free(s);  // the certificates belong to the CMS structure
}

CmsPtr read_signature(std::string_view signature) {
  BioPtr pem(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  if (!pem) return nullptr;
  if (CMS_ContentInfo* cms = PEM_read_bio_CMS(pem.get(), nullptr, nullptr, nullptr))
    return CmsPtr(cms);
  ERR_clear_error();
  BioPtr der(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
  if (!der) return nullptr;
  return CmsPtr(d2i_CMS_bio(der.get(), nullptr));
}

StorePtr trust_store(std::string_view root_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  BioPtr bio(BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())));
  if (!bio) return nullptr;
  int roots = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    if (X509_STORE_add_cert(store.get(), cert) != 1) return nullptr;
    ++roots;
  }
  ERR_clear_error();
  if (roots == 0) return nullptr;
  // The chain is checked for any purpose; code signing is required of the signer below (the
  // S/MIME purpose CMS verification uses by default would ask for e-mail protection instead).
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

bool meant_for_code_signing(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  if (flags & EXFLAG_INVALID) return false;
  if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
    return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE)) return false;
  return true;
}

std::optional<std::string> subject_text(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return std::nullopt;
  // RFC 2253 form (commas inside values escaped), with UTF-8 left as it is.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  if (X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, flags) < 0) return std::nullopt;
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Whether one of the root certificates issued (and signed) the certificate itself.
bool issued_by_a_root(X509* cert, std::string_view root_pem) {
  BioPtr bio(BIO_new_mem_buf(root_pem.data(), static_cast<int>(root_pem.size())));
  if (!bio) return false;
  bool issued = false;
  while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(root);
    if (X509_cmp(root, cert) == 0) continue;  // a root never signs for itself here
    EVP_PKEY* key = X509_get0_pubkey(root);
    if (X509_check_issued(root, cert) == X509_V_OK && key && X509_verify(cert, key) == 1)
      issued = true;
  }
  ERR_clear_error();
  return issued;
}

}  // namespace

SignatureCheck verify_package_signature(const std::filesystem::path& package,
                                        std::string_view signature, std::string_view root_pem) {
  SignatureCheck failed;
  auto cms = read_signature(signature);
  auto store = trust_store(root_pem);
  BioPtr content(BIO_new_file(package.c_str(), "rb"));
  if (!cms || !store || !content) {
    ERR_clear_error();
    return failed;
  }
  // Detached: the signature must not carry the content itself.
  if (CMS_is_detached(cms.get()) != 1) return failed;
  const int ok = CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY);
  if (ok != 1) {
    ERR_clear_error();
    return failed;
  }
  std::unique_ptr<STACK_OF(X509), decltype(&free_cert_stack)> signers(CMS_get0_signers(cms.get()),
                                                                      &free_cert_stack);
  if (!signers || sk_X509_num(signers.get()) != 1) return failed;
  X509* signer = sk_X509_value(signers.get(), 0);
  if (!meant_for_code_signing(signer)) return failed;
  // The vendor's root certifies its signers itself: a certificate under an intermediate (which
  // the root may have delegated for other ends) does not speak for the vendor.
  if (!issued_by_a_root(signer, root_pem)) return failed;
  auto subject = subject_text(signer);
  if (!subject) return failed;
  return {true, std::move(subject)};
}

InstallerVerdict judge_installer_signature(const SignatureCheck& check) {
  if (!check.valid) return {false, "invalid_signature"};
  if (!is_olvanta_signer(check.subject)) return {false, "wrong_signer"};
  return {true, std::nullopt};
}

}  // namespace olv::updater
