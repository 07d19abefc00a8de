/*
 * Encrypts short texts with AES-256-GCM under a 32-byte key stored in a file on this machine, and
 * opens them again. The result is PROTECTED_TEXT_TAG followed by base64 of nonce, ciphertext and
 * tag. protect_text creates the key file if needed; unprotect_text only reads it. machine_key_path
 * chooses the file, and machine_key serialises reading and creating the key within the process.
 * Texts without the tag pass through unprotect_text unchanged.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/protected_text.hpp"

namespace olv::platform {

namespace fs = std::filesystem;

namespace {

// The sizes of the AES-256 key, the GCM nonce and the GCM tag. A protected text therefore decodes
// to at least 12 + 16 = 28 bytes.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Binds a protected text to its use: a text protected for something else does not open here.
constexpr std::string_view ASSOCIATED_DATA = "olvanta-studio protected text";

using Key = std::array<unsigned char, KEY_BYTES>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key creation is serialised within the process; between processes the link() below decides.
std::mutex key_mutex;

std::string errno_text() {
  return std::strerror(errno);
}

// Fills out with exactly n bytes, retrying on EINTR and on short reads. It fails on an early end
// of file, on an error, or when the file holds more than n bytes.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  unsigned char extra;
  return ::read(fd, &extra, 1) == 0;  // a key file holds the key and nothing else
}

// nullopt only when the file does not exist. Any other open failure, or a file of the wrong size,
// throws.
std::optional<Key> read_key(const fs::path& path) {
  // O_NOFOLLOW refuses a key path that is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ProtectedTextError("could not open the machine key " + path.string() + ": " +
                             errno_text());
  }
  Key key;
  bool ok = read_exact(fd, key.data(), key.size());
  ::close(fd);
  if (!ok) throw ProtectedTextError("the machine key " + path.string() + " is damaged");
  return key;
}

// Writes a fresh key beside its final name and links it into place, so that a reader never sees a
// half-written key and two processes creating it at once agree on one.
Key create_key(const fs::path& path) {
  std::error_code ec;
  fs::path dir = path.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) throw ProtectedTextError("could not create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    throw ProtectedTextError("the secure random source failed");
  // mkostemp replaces the six X characters with a unique suffix, so the key is first written to a
  // private file beside its final name.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    throw ProtectedTextError("could not create the machine key in " + dir.string() + ": " +
                             errno_text());
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  // link fails with EEXIST if another process placed its key first. The temporary name is unlinked
  // in every case, leaving only the linked key, if any.
  int linked = ok ? ::link(temp.c_str(), path.c_str()) : -1;
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (!ok) throw ProtectedTextError("could not write the machine key " + path.string());
  if (linked != 0) {
    if (link_errno == EEXIST) {
      // The key that won is used instead of the one just made, so both processes encrypt with the
      // same key.
      if (auto existing = read_key(path)) return *existing;
    }
    throw ProtectedTextError("could not store the machine key " + path.string() + ": " +
                             std::strerror(link_errno));
  }
  return key;
}

// With create false, a missing key is an error rather than a reason to make a new one. A new key
// could never open texts protected earlier.
Key machine_key(bool create) {
  std::lock_guard lock(key_mutex);
  fs::path path = machine_key_path();
  if (auto key = read_key(path)) return *key;
  if (!create) throw ProtectedTextError("the machine key " + path.string() + " does not exist");
  return create_key(path);
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  // Four characters per started group of three bytes. For example, 28 bytes give 4 × 10 = 40
  // characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  // EVP_DecodeBlock writes three bytes per four characters, padding included, so this size is
  // always enough.
  std::vector<unsigned char> out(3 * text.size() / 4);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for; they are not data.
  std::size_t padding = 0;
  // Up to two trailing "=" characters are counted. For example, a four-character text ending in
  // one "=" decodes to 3 − 1 = 2 bytes.
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

// The key file is looked up in this order: a non-empty override variable, a system-wide path when
// running as root, the XDG config folder, then ~/.config. If HOME is unset, /tmp stands in for it.
fs::path machine_key_path() {
  if (const char* p = std::getenv("OLVANTA_MACHINE_KEY_FILE"); p && *p) return p;
  if (::geteuid() == 0) return "/etc/olvanta-studio/machine.key";
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return fs::path(x) / "olvanta-studio" / "machine.key";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".config" / "olvanta-studio" / "machine.key";
}

bool is_protected_text(std::string_view stored) {
  return stored.starts_with(PROTECTED_TEXT_TAG);
}

std::string protect_text(std::string_view plain) {
  Key key = machine_key(true);
  // Layout: 12-byte nonce, ciphertext of the same length as plain, then the 16-byte tag. The
  // random nonce at the front also serves as the GCM IV.
  std::vector<unsigned char> out(NONCE_BYTES + plain.size() + TAG_BYTES);
  if (RAND_bytes(out.data(), NONCE_BYTES) != 1)
    throw ProtectedTextError("the secure random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  int total = 0;
  bool ok = ctx &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data()),
                              static_cast<int>(ASSOCIATED_DATA.size())) &&
            EVP_EncryptUpdate(ctx.get(), out.data() + NONCE_BYTES, &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size()));
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + NONCE_BYTES + total, &len);
  total += len;
  // GCM adds no padding, so exactly plain.size() bytes must have come out before the tag is
  // appended.
  ok = ok && static_cast<std::size_t>(total) == plain.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES,
                           out.data() + NONCE_BYTES + total);
  // The key copy is wiped whether or not encryption succeeded.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw ProtectedTextError("the text could not be protected");
  return std::string(PROTECTED_TEXT_TAG) + base64_encode(out);
}

std::string unprotect_text(std::string_view stored) {
  // Text without the tag is returned as-is, so stored values that were never protected still read
  // back.
  if (!is_protected_text(stored)) return std::string(stored);
  auto bytes = base64_decode(stored.substr(PROTECTED_TEXT_TAG.size()));
  if (!bytes || bytes->size() < NONCE_BYTES + TAG_BYTES)
    throw ProtectedTextError("the protected text is damaged");
  Key key = machine_key(false);
  // For example, 40 decoded bytes leave 40 − 12 − 16 = 12 bytes of ciphertext, and the tag is
  // taken from the last 16.
  const std::size_t cipher_bytes = bytes->size() - NONCE_BYTES - TAG_BYTES;
  std::string plain(cipher_bytes, '\0');
  unsigned char* tag = bytes->data() + NONCE_BYTES + cipher_bytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data()),
                              static_cast<int>(ASSOCIATED_DATA.size())) &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              bytes->data() + NONCE_BYTES, static_cast<int>(cipher_bytes)) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag);
  // The tag check happens here: an altered text or another machine's key fails it.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                 &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Output decrypted before the failed tag check is wiped, so no unverified plain text leaves
    // this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw ProtectedTextError(
        "the protected text could not be opened (altered, or protected with another key)");
  }
  return plain;
}

}  // namespace olv::platform
