// The root-owned update helper trusts nothing its caller says: what it refuses before it reads a
// byte as root, and which packages it would install at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "build_dirs.hpp"
#include "platform/run_command.hpp"
#include "support/temp_folder.hpp"
#include "updater/helper_protocol.hpp"

namespace olv::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only the newer release and the first installation are accepted; each other row changes the
// package name or a version.
TEST(UpdateHelper, InstallsOnlyTheVerifiedReleaseOfTheStudioNewerThanTheInstalledOne) {
  struct Case {
    const char* what;
    PackageFacts facts;
    bool refused;
  } cases[] = {
      {"newer release", {"olvanta-studio", "1.2.0", "1.2.0", "1.1.0", true}, false},
      {"first installation", {"olvanta-studio", "1.2.0", "1.2.0", std::nullopt, false}, false},
      {"another package", {"evil-tool", "1.2.0", "1.2.0", "1.1.0", true}, true},
      {"not what the Studio verified", {"olvanta-studio", "1.3.0", "1.2.0", "1.1.0", true}, true},
      {"the installed version again", {"olvanta-studio", "1.2.0", "1.2.0", "1.2.0", false}, true},
      {"an older version", {"olvanta-studio", "1.0.0", "1.0.0", "1.1.0", false}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_refusal(c.facts).has_value(), c.refused) << c.what;

  // Version text allows package-version punctuation such as ':', '~' and '+', but not empty text,
  // a leading letter or dash, a space, ';' or a newline.
  for (const char* v : {"1.2.0", "1:1.2.0~rc.1+b2", "9"}) EXPECT_TRUE(is_version_text(v)) << v;
  for (const char* v : {"", "v1.2", "1.2 ", "1.2;rm", "-1", "1.2.0\n"})
    EXPECT_FALSE(is_version_text(v)) << v;
}

TEST(UpdateHelper, SettingsPassedOnAreTheStudiosOwn) {
  struct Case {
    const char* setting;
    bool passed;
  } cases[] = {
      {"PROGRAMDATA=/srv/olvanta", true},   {"XDG_DATA_HOME=/home/op/.local/share", true},
      {"OLVANTA_HTTP_PORT=8765", true},     {"OLVANTA_RESTART_OF=1", false},
      {"LD_PRELOAD=/tmp/x.so", false},      {"PATH=/tmp", false},
      {"OLVANTA_X", false},                 {"OLVANTA_X=", false},
      {"OLVANTA_X=a\nb", false},            {"olvanta_x=1", false},
  };
  // Three settings pass. The rest are refused: a loader variable, PATH, a name without a value or
  // with an empty one, a value containing a newline, and a lowercase name.
  for (const auto& c : cases) EXPECT_EQ(is_restart_setting(c.setting), c.passed) << c.setting;
}

// The helper run as root, as pkexec would (its refusals come before any folder is made for the
// package, so nothing of the machine is touched).
class UpdateHelperRun : public ::testing::Test {
 protected:
  // Owner given to the updates folder and the files; run passes the same number as PKEXEC_UID, so
  // the caller matches them.
  static constexpr uid_t CALLER = 4321;

  void SetUp() override {
    // chown to another user needs root, so the whole fixture is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    updates = tmp.path() / "updates";
    fs::create_directories(updates);
    // The folder owned by the caller with mode 0700 is the accepted one; cases then loosen the
    // mode or change the owner.
    ASSERT_EQ(::chown(updates.c_str(), CALLER, CALLER), 0);
    ::chmod(updates.c_str(), 0700);
    package = updates / "Olvanta_Setup_pending.deb";
    signature = updates / "Olvanta_Setup_pending.deb.p7s";
    write_owned(package, "package bytes");
    write_owned(signature, "signature bytes");
  }

  // Removes first, so a symlink, pipe or device left by a previous case is replaced by a regular
  // file.
  void write_owned(const fs::path& path, const std::string& bytes, uid_t owner = CALLER) {
    fs::remove(path);
    test::write_bytes(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  }

  // The helper's answer and exit code.
  std::pair<std::string, int> run(const std::vector<std::string>& args,
                                  const char* caller = "4321") {
    // env -i starts the helper with an empty environment, so it sees only PKEXEC_UID when given;
    // nullptr leaves even that out.
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    if (caller) argv.push_back(std::string("PKEXEC_UID=") + caller);
    argv.push_back((fs::path(OLVANTA_BUILD_DIR) / "olvanta-update-helper").string());
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = platform::run_command(argv, 20s);
    if (!r) return {"(did not finish)", -1};
    return {r->output, r->exit_code};
  }
  std::vector<std::string> args(const fs::path& pkg, const fs::path& sig) const {
    // Every argument except the file paths is well formed: 64 'a' characters, a valid version and
    // a number, so each case breaks one thing only.
    return {pkg.string(), sig.string(), std::string(64, 'a'), "1.2.0", "999999"};
  }

  test::TempFolder tmp;
  fs::path updates, package, signature;
};

TEST_F(UpdateHelperRun, RefusesWhatItsCallerMustNotHandIt) {
  const fs::path elsewhere = tmp.path() / "other";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), CALLER, CALLER), 0);
  test::write_bytes(elsewhere / "Olvanta_Setup_pending.deb", "x");
  ASSERT_EQ(::chown((elsewhere / "Olvanta_Setup_pending.deb").c_str(), CALLER, CALLER), 0);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a link to a file of root's", [&] {
         fs::remove(package);
         // A symlink to a root-owned file must be refused before the helper reads anything through
         // it.
         fs::create_symlink("/etc/shadow", package);
       },
       args(package, signature), "failed: the package must be"},
      {"a pipe (opening it would wait forever)", [&] {
         fs::remove(package);
         // A pipe owned by the caller passes the owner check, so only the file-type check can
         // refuse it.
         ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
         ASSERT_EQ(::chown(package.c_str(), CALLER, CALLER), 0);
       },
       args(package, signature), "failed: the package must be a regular file"},
      {"a device", [&] {
         fs::remove(package);
         ASSERT_EQ(::mknod(package.c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);  // /dev/zero
         ASSERT_EQ(::chown(package.c_str(), CALLER, CALLER), 0);
       },
       args(package, signature), "failed: the package must be a regular file"},
      {"a file of another user", [&] { write_owned(package, "x", 0); }, args(package, signature),
       "failed: the package must be a regular file the caller owns"},
      {"a folder others may change", [&] { ::chmod(updates.c_str(), 0777); },
       args(package, signature), "failed: the updates folder must be the caller's own"},
      {"a folder of another user", [&] { ASSERT_EQ(::chown(updates.c_str(), 0, 0), 0); },
       args(package, signature), "failed: the updates folder must be the caller's own"},
      {"a file outside the updates folder", [] {},
       args(elsewhere / "Olvanta_Setup_pending.deb", signature),
       "failed: the package must be a file of the caller's updates folder"},
      {"a file of another name", [] {}, args(updates / "other.deb", signature),
       "failed: the package must be a file of the caller's updates folder"},
      {"a relative path", [] {}, args("updates/Olvanta_Setup_pending.deb", signature),
       "failed: the package must be a file of the caller's updates folder"},
      {"a version the tools would misread", [] {},
       {package.string(), signature.string(), std::string(64, 'a'), "1.2;x", "999999"},
       "failed: invalid version"},
      {"a setting that is not the Studio's", [] {},
       {package.string(), signature.string(), std::string(64, 'a'), "1.2.0", "999999",
        "LD_PRELOAD=/tmp/x.so"},
       "failed: invalid setting for the new Studio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs again for each case, so the folder, package and signature return to their valid
    // state before the next change.
    SetUp();
    c.arrange();
    const auto [said, code] = run(c.args);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(said.starts_with(c.says)) << said;
    EXPECT_EQ(said.find("verified"), std::string::npos);
  }
  // Without PKEXEC_UID the helper refuses even valid arguments.
  const auto [said, code] = run(args(package, signature), nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(said, "failed: must be started through pkexec\n");
}

TEST_F(UpdateHelperRun, ASecondRunRefusesWhileOneRuns) {
  // Takes the helper's exclusive lock first, without blocking, so the run below finds it held; the
  // assertion fails if a real helper holds it.
  const int fd = ::open("/run/olvanta-update-helper.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "a helper runs on this machine";
  const auto [said, code] = run(args(package, signature));
  ::close(fd);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(said, "failed: another update is being installed\n");
}

}  // namespace
}  // namespace olv::updater
