// olvanta-update-helper: the only part of an update that runs as root.  Started by pkexec from
// the Studio once the Studio has verified a downloaded package; trusts nothing the Studio did:
// it runs one at a time, reads only regular files of the caller's own updates folder, copies
// them into a fresh folder only root can reach, checks the SHA-256 and the signature (vendor
// root compiled in, code signing, the vendor as signer) again on those copies, makes sure the
// package is the Studio's at the version the Studio verified and newer than the installed one,
// installs it, and starts the new Studio for the user who asked (whichever version is then
// installed).
//
// The Studio waits for the helper's word on its standard output ("verified", or "failed: why")
// before it ends; after "verified" nothing more goes there, so the helper's work never depends
// on a Studio that has ended.
//
//   pkexec olvanta-update-helper PACKAGE SIGNATURE SHA256 VERSION STUDIO_PID [NAME=VALUE...]
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/hex.hpp"
#include "updater/helper_protocol.hpp"
#include "updater/package_signature.hpp"

namespace fs = std::filesystem;

namespace {

// Root's own folder for the copies: each run gets a fresh private folder inside it.
constexpr const char* WORK_PARENT = "/var/lib/olvanta-studio";
// One run at a time.
constexpr const char* LOCK_PATH = "/run/olvanta-update-helper.lock";
constexpr std::uint64_t MAX_PACKAGE_BYTES = 8ull << 30;
constexpr std::uint64_t MAX_SIGNATURE_BYTES = 256u << 10;

std::string last_failure;

int fail(const std::string& message) {
  last_failure = message;
  std::printf("%.*s%s\n", static_cast<int>(olv::updater::HELPER_FAILED_PREFIX.size()),
              olv::updater::HELPER_FAILED_PREFIX.data(), message.c_str());
  std::fflush(stdout);
  return 1;
}

// Tells the Studio the package passed every check; false when nobody hears it any more (the
// Studio gave up waiting), and then nothing is installed.
bool say_verified() {
  std::string line(olv::updater::HELPER_VERIFIED_LINE);
  line += '\n';
  std::fflush(stdout);
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// From here on the Studio ends: output goes to the update log instead of its pipe.
void detach_output() {
  int log = ::open("/var/log/olvanta-studio-update.log",
                   O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(log, 1);
  ::dup2(log, 2);
  if (log > 2) ::close(log);
}

// Opens a file of the caller's own updates folder for reading.  Nothing but a regular file is
// ever opened: the folder and the file are first taken as O_PATH handles (which open no device
// and wait on no pipe) without following links, checked, and only then is that very file
// opened through its handle.  -1 with the reason when refused.
int open_caller_file(const std::string& path, uid_t uid, std::string_view expected_name,
                     std::string& why) {
  const fs::path p(path);
  why = "the package must be a file of the caller's updates folder";
  if (!p.is_absolute() || p.filename().string() != expected_name ||
      p.parent_path().filename().string() != olv::updater::UPDATES_FOLDER_NAME)
    return -1;
  const int dir = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -1;
  struct stat ds {};
  if (::fstat(dir, &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != uid ||
      (ds.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "the updates folder must be the caller's own";
    ::close(dir);
    return -1;
  }
  const int handle = ::openat(dir, p.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (handle < 0) return -1;
  struct stat hs {};
  if (::fstat(handle, &hs) != 0 || !S_ISREG(hs.st_mode) || hs.st_uid != uid) {
    why = "the package must be a regular file the caller owns";
    ::close(handle);
    return -1;
  }
  const std::string via = "/proc/self/fd/" + std::to_string(handle);
  const int fd = ::open(via.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  ::close(handle);
  struct stat fs_ {};
  if (fd < 0 || ::fstat(fd, &fs_) != 0 || fs_.st_dev != hs.st_dev || fs_.st_ino != hs.st_ino) {
    if (fd >= 0) ::close(fd);
    why = "the package changed while it was opened";
    return -1;
  }
  return fd;
}

// Copies an opened file into a new root-only file; returns the SHA-256 of what was copied, or
// an empty text on failure.  Closes `in`.
std::string copy_and_hash(int in, const fs::path& to, std::uint64_t max_bytes) {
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
void start_studio_for_user(uid_t uid, const std::string& old_pid,
                           const std::vector<std::string>& settings) {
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
  // The same data folder and settings as the Studio that asked for the update.
  for (const auto& s : settings)
    if (olv::updater::is_restart_setting(s)) env.push_back(s);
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

// The outcome for the Studio that starts next, replacing the last one whole.
void keep_outcome(const std::string& version, bool installed, const std::string& reason) {
  const nlohmann::json record = {{"version", version},
                                 {"installed", installed},
                                 {"reason", reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason)}};
  const std::string path(olv::updater::LAST_INSTALL_RECORD);
  const std::string part = path + ".part";
  ::unlink(part.c_str());
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = record.dump() + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0644);
  ::close(fd);
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) ::unlink(part.c_str());
}

// One run at a time: a second waits for none and refuses.  The lock file is root's own.
bool take_run_lock(std::string& why) {
  const int fd = ::open(LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
    why = "cannot take " + std::string(LOCK_PATH);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = "another update is being installed";
    return false;
  }
  return true;  // held until the helper ends
}

// A fresh private folder under root's own parent, whose owner and mode are checked first.
std::optional<fs::path> make_work_dir(std::string& why) {
  ::mkdir(WORK_PARENT, 0755);
  struct stat st {};
  if (::lstat(WORK_PARENT, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = std::string(WORK_PARENT) + " must be a folder only root may change";
    return std::nullopt;
  }
  std::string pattern = std::string(WORK_PARENT) + "/update.XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    why = "cannot prepare a folder in " + std::string(WORK_PARENT);
    return std::nullopt;
  }
  return fs::path(pattern);
}

// The package's name and version, the installed version, and whether it is newer.
olv::updater::PackageFacts package_facts(const fs::path& package, const std::string& expected) {
  olv::updater::PackageFacts f;
  f.expected_version = expected;
  std::string name, version, installed;
  if (run({"/usr/bin/dpkg-deb", "-f", package.string(), "Package"}, &name) == 0)
    f.name = std::string(olv::text::trim_ascii(name));
  if (run({"/usr/bin/dpkg-deb", "-f", package.string(), "Version"}, &version) == 0)
    f.version = std::string(olv::text::trim_ascii(version));
  if (run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", f.name.empty() ? "-" : f.name},
          &installed) == 0 &&
      !olv::text::trim_ascii(installed).empty())
    f.installed_version = std::string(olv::text::trim_ascii(installed));
  f.newer_than_installed =
      olv::updater::is_version_text(f.version) && f.installed_version &&
      olv::updater::is_version_text(*f.installed_version) &&
      run({"/usr/bin/dpkg", "--compare-versions", f.version, "gt", *f.installed_version}) == 0;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A Studio that stopped listening must not end the helper half-way through: writes to it
  // fail instead.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 6) return fail("usage: PACKAGE SIGNATURE SHA256 VERSION STUDIO_PID [NAME=VALUE...]");
  const char* caller = std::getenv("PKEXEC_UID");
  if (::geteuid() != 0 || !caller || !digits_only(caller))
    return fail("must be started through pkexec");
  const uid_t uid = static_cast<uid_t>(std::stoul(caller));
  const std::string expected = olv::text::ascii_lower(argv[3]);
  const std::string version = argv[4];
  const std::string old_pid = argv[5];
  std::vector<std::string> settings;
  for (int i = 6; i < argc; ++i) {
    std::string s = argv[i];
    if (!olv::updater::is_restart_setting(s)) return fail("invalid setting for the new Studio");
    settings.push_back(std::move(s));
  }
  if (expected.size() != 64 || expected.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("invalid SHA-256");
  if (!olv::updater::is_version_text(version)) return fail("invalid version");
  if (!digits_only(old_pid)) return fail("invalid process id");

  // The caller's files are opened (and checked) before anything is made for them.
  std::string why;
  const std::string package_name(olv::updater::INSTALLER_FILE_NAME);
  const int package_in = open_caller_file(argv[1], uid, package_name, why);
  if (package_in < 0) return fail(why);
  const int signature_in = open_caller_file(
      argv[2], uid, package_name + std::string(olv::updater::SIGNATURE_SUFFIX), why);
  if (signature_in < 0) return fail(why);
  if (!take_run_lock(why)) return fail(why);

  // A fresh root-only folder: nothing the user can reach is read again after the copy.
  ::umask(022);  // the outcome record is for the user's Studio to read
  const auto work = make_work_dir(why);
  if (!work) return fail(why);
  const fs::path package = *work / "olvanta-studio.deb";
  const fs::path signature = *work / "olvanta-studio.deb.p7s";
  std::error_code ec;

  const std::string digest = copy_and_hash(package_in, package, MAX_PACKAGE_BYTES);
  const std::string sig_digest = copy_and_hash(signature_in, signature, MAX_SIGNATURE_BYTES);
  int status = 1;
  bool studio_ending = false;
  if (digest.empty() || sig_digest.empty()) {
    fail("cannot copy the package");
  } else if (digest != expected) {
    fail("SHA-256 mismatch");
  } else if (auto verdict =
                 olv::updater::judge_installer_signature(olv::updater::verify_package_signature(
                     package, read_all(signature), olv::updater::vendor_root_certificate_pem()));
             !verdict.ok) {
    fail("signature check failed: " + verdict.reason.value_or("?"));
  } else if (auto refusal = olv::updater::release_refusal(package_facts(package, version))) {
    fail(*refusal);
  } else if (!say_verified()) {
    status = 1;  // the Studio no longer waits: it stays as it is, and nothing is installed
  } else {
    studio_ending = true;
    detach_output();
    if (run({"/usr/bin/apt-get", "install", "-y", "--no-install-recommends", package.string()}) !=
        0)
      fail("the package manager could not install the update");
    else
      status = 0;
  }
  fs::remove_all(*work, ec);
  if (studio_ending) keep_outcome(version, status == 0, status == 0 ? "" : last_failure);
  // A Studio that heard "verified" has ended itself by now; whichever version is installed
  // starts again, so a failed installation never leaves the venue without its Studio.  One that
  // heard a refusal is still running and starts nothing.
  if (studio_ending) start_studio_for_user(uid, old_pid, settings);
  return status;
}
