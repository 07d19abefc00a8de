// olvanta-update-helper: the only part of an update that runs as root.  Started by pkexec from
// the Studio once the Studio has verified a downloaded package; trusts nothing the Studio did:
// it copies the package and its signature into a folder only root can reach, checks the SHA-256
// and the signature (vendor root compiled in, code signing, the vendor as signer) again on those
// copies, makes sure the package is the Studio's, installs it, and starts the new Studio for the
// user who asked (the installed version, whether or not the update went through).
//
//   pkexec olvanta-update-helper PACKAGE SIGNATURE SHA256 STUDIO_PID [PROGRAMDATA]
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "updater/package_signature.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* WORK_DIR = "/var/lib/olvanta-studio/update";
constexpr const char* PACKAGE_NAME = "olvanta-studio";
constexpr std::uint64_t MAX_PACKAGE_BYTES = 8ull << 30;
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 256u << 10;

int fail(const std::string& message) {
  std::fprintf(stderr, "olvanta-update-helper: %s\n", message.c_str());
  return 1;
}

// Copies a regular file (never a link, device or pipe) into a new root-only file; returns the
// SHA-256 of what was copied, or an empty text on failure.
std::string copy_and_hash(const std::string& from, const fs::path& to, std::uint64_t max_bytes) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return {};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(in);
    return {};
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return {};
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1u << 20);
  std::uint64_t total = 0;
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > max_bytes) ok = false;
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
    for (ssize_t done = 0; ok && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        ok = false;
      else
        done += w;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md, digest, &length);
  EVP_MD_CTX_free(md);
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  ::close(out);
  return ok ? olv::text::hex_lower(digest, length) : std::string();
}

// Runs a program as root with a fixed, minimal environment; its exit status, or -1.
int run(const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipefd[2] = {-1, -1};
  if (output && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (output) ::dup2(pipefd[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                   const_cast<char*>("DEBIAN_FRONTEND=noninteractive"),
                   const_cast<char*>("LC_ALL=C"), nullptr};
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  if (output) {
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0)
      output->append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const fs::path& path) {
  std::string data;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    std::fclose(f);
  }
  return data;
}

// The new Studio, started as the user who authorised the update, in that user's session.
void start_studio_for_user(uid_t uid, const std::string& old_pid, const std::string& programdata) {
  const struct passwd* pw = ::getpwuid(uid);
  if (!pw) return;
  const fs::path studio =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "olvanta-studio";
  pid_t pid = ::fork();
  if (pid != 0) return;
  ::setsid();
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
      ::setuid(uid) != 0 || ::getuid() != uid || ::geteuid() != uid)
    ::_exit(1);
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
  const std::string uid_text = std::to_string(uid);
  std::vector<std::string> env = {
      std::string("HOME=") + pw->pw_dir, std::string("USER=") + pw->pw_name,
      std::string("LOGNAME=") + pw->pw_name, "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=/run/user/" + uid_text,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid_text + "/bus",
      // The old Studio may still hold its instance lock for a moment: wait for it.
      "OLVANTA_RESTART_OF=" + old_pid};
  // pkexec keeps these two for a policy that allows a graphical helper.
  for (const char* name : {"DISPLAY", "XAUTHORITY"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  if (!programdata.empty()) env.push_back("PROGRAMDATA=" + programdata);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::chdir(pw->pw_dir) != 0) (void)::chdir("/");
  std::string exe = studio.string();
  char* argv[] = {exe.data(), nullptr};
  ::execve(exe.c_str(), argv, envp.data());
  ::_exit(127);
}

bool digits_only(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6)
    return fail("usage: PACKAGE SIGNATURE SHA256 STUDIO_PID [PROGRAMDATA]");
  const char* caller = std::getenv("PKEXEC_UID");
  if (::geteuid() != 0 || !caller || !digits_only(caller))
    return fail("must be started through pkexec");
  const uid_t uid = static_cast<uid_t>(std::stoul(caller));
  const std::string expected = olv::text::ascii_lower(argv[3]);
  const std::string old_pid = argv[4];
  const std::string programdata = argc == 6 ? argv[5] : "";
  if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("invalid SHA-256");
  if (!digits_only(old_pid)) return fail("invalid process id");
  if (!programdata.empty() && programdata.front() != '/') return fail("invalid data folder");

  // A fresh root-only folder: nothing the user can reach is read again after the copy.
  ::umask(077);
  std::error_code ec;
  fs::remove_all(WORK_DIR, ec);
  fs::create_directories(WORK_DIR, ec);
  struct stat st {};
  if (::lstat(WORK_DIR, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0)
    return fail("cannot prepare " + std::string(WORK_DIR));
  ::chmod(WORK_DIR, 0700);
  const fs::path package = fs::path(WORK_DIR) / "olvanta-studio.deb";
  const fs::path signature = fs::path(WORK_DIR) / "olvanta-studio.deb.p7s";

  const std::string digest = copy_and_hash(argv[1], package, MAX_PACKAGE_BYTES);
  if (digest.empty() || copy_and_hash(argv[2], signature, MAX_SIGNATURE_BYTES).empty())
    return fail("cannot copy the package");
  int status = 1;
  if (digest != expected) {
    fail("SHA-256 mismatch");
  } else if (auto verdict =
                 olv::updater::judge_installer_signature(olv::updater::verify_package_signature(
                     package, read_all(signature), olv::updater::vendor_root_certificate_pem()));
             !verdict.ok) {
    fail("signature check failed: " + verdict.reason.value_or("?"));
  } else {
    std::string name;
    if (run({"/usr/bin/dpkg-deb", "-f", package.string(), "Package"}, &name) != 0 ||
        std::string(olv::text::trim_ascii(name)) != PACKAGE_NAME) {
      fail("not a package of the Studio");
    } else if (run({"/usr/bin/apt-get", "install", "-y", "--no-install-recommends",
                    package.string()}) != 0) {
      fail("the package manager could not install the update");
    } else {
      status = 0;
    }
  }
  fs::remove_all(WORK_DIR, ec);
  // The old Studio has ended itself by now; whichever version is installed starts again, so a
  // failed update never leaves the venue without its Studio.
  start_studio_for_user(uid, old_pid, programdata);
  return status;
}
