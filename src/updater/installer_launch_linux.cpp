// The Linux form of the elevated installer launch: pkexec and the root-owned helper.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/self_process.hpp"
#include "updater/updater.hpp"

namespace olv::updater {

namespace fs = std::filesystem;

bool helper_trustworthy(const fs::path& helper) {
  struct stat st {};
  if (::lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0) return false;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
  return (st.st_mode & S_IXUSR) != 0;
}

namespace {

class PkexecLauncher final : public InstallerLauncher {
 public:
  explicit PkexecLauncher(PkexecSetup setup) : setup_(std::move(setup)) {}

  bool launch(const InstallRequest& request) override {
    core::Logger log("olvanta.update");
    // pkexec asks for the password through the session's authentication agent; without a
    // graphical session nobody could answer it.
    if (!setup_.graphical_session) {
      log.warning("No graphical session for the installer's authentication prompt");
      return false;
    }
    if (::access(setup_.pkexec.c_str(), X_OK) != 0) {
      log.warning("pkexec is not installed: " + setup_.pkexec.string());
      return false;
    }
    if (!helper_trustworthy(setup_.helper)) {
      log.warning("The update helper is missing or not owned by root: " + setup_.helper.string());
      return false;
    }
    // A shell stays as pkexec's parent while the operator answers the prompt, as the Studio
    // itself ends a few seconds after the launch.  The arguments reach pkexec as "$@", never as
    // part of the script text.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "\"$0\" \"$@\"",
                                     setup_.pkexec.string(),
                                     setup_.helper.string(),
                                     request.package.string(),
                                     request.signature.string(),
                                     request.sha256,
                                     std::to_string(setup_.studio_pid)};
    if (!setup_.programdata.empty()) argv.push_back(setup_.programdata);
    try {
      platform::start_detached(argv);
      return true;
    } catch (const std::exception& e) {
      log.warning(std::string("Cannot start pkexec: ") + e.what());
      return false;
    }
  }

 private:
  PkexecSetup setup_;
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_pkexec_launcher(PkexecSetup setup) {
  return std::make_unique<PkexecLauncher>(std::move(setup));
}

PkexecSetup pkexec_setup_for_this_process() {
  PkexecSetup s;
  // <prefix>/bin/olvanta-studio -> <prefix>/libexec/olvanta-update-helper
  s.helper =
      platform::executable_path().parent_path().parent_path() / "libexec" / "olvanta-update-helper";
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  s.graphical_session = set("DISPLAY") || set("WAYLAND_DISPLAY");
  s.studio_pid = static_cast<int>(::getpid());
  if (const char* pd = std::getenv("PROGRAMDATA"); pd && *pd == '/') s.programdata = pd;
  return s;
}

}  // namespace olv::updater
