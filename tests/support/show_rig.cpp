/*
 * Builds what a Studio show test runs beside. The constructor copies the bridge simulator into a
 * fresh numbered folder, takes a free UDP port, and opens a pseudo-terminal whose slave name
 * serves as the serial port. It also writes the seed marker and a media file under the root.
 * studio_env hands these to the Studio; remember_bridges gathers the pids listening on the port,
 * and end_bridges, also run by the destructor, sends SIGTERM to each gathered pid.
 */
#include "support/show_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "build_dirs.hpp"
#include "library/demo_seed.hpp"
#include "platform/udp.hpp"
#include "support/studio_process.hpp"

namespace olv::test {

namespace fs = std::filesystem;

ShowRig::ShowRig(const fs::path& root) {
  // Takes the first bridge-N folder that does not exist yet; with bridge-1 and bridge-2 present it
  // uses bridge-3.
  int n = 1;
  while (fs::exists(root / ("bridge-" + std::to_string(n)))) ++n;
  const fs::path bridge_dir = root / ("bridge-" + std::to_string(n));
  fs::create_directories(bridge_dir);
  bridge_exe_ = bridge_dir / "scent-bridge";
  fs::copy_file(fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim", bridge_exe_);
  udp_port_ = free_udp_port();
  pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
    throw std::runtime_error("no pseudo-terminal for the dongle's serial port");
  serial_port_ = ::ptsname(pty_master_);

  const fs::path config = root / "programdata" / "Olvanta" / "config";
  fs::create_directories(config);
  std::ofstream(config / std::string(library::DEMO_SEED_MARKER_FILE))
      << nlohmann::json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();
  media_ = root / "media" / "EN_Show.mp4";
  fs::create_directories(media_.parent_path());
  // An existing media file is kept as it is; only a missing one is written, with 1000 bytes.
  if (!fs::exists(media_)) std::ofstream(media_) << std::string(1000, 'v');
}

ShowRig::~ShowRig() {
  end_bridges();
  if (pty_master_ >= 0) ::close(pty_master_);
}

std::map<std::string, std::string> ShowRig::studio_env() const {
  return {{"OLVANTA_SCENT_BRIDGE_EXE", bridge_exe_.string()},
          {"OLVANTA_SCENT_UDP_PORT", std::to_string(udp_port_)},
          {"OLVANTA_SCENT_SERIAL_PORT", serial_port_},
          {"SCENT_BRIDGE_SIM_PORT", std::to_string(udp_port_)}};
}

void ShowRig::remember_bridges() {
  for (const auto& l : platform::find_udp_listeners("127.0.0.1", udp_port_))
    if (std::find(bridge_pids_.begin(), bridge_pids_.end(), l.pid) == bridge_pids_.end())
      bridge_pids_.push_back(l.pid);
}

void ShowRig::end_bridges() {
  remember_bridges();
  for (pid_t pid : bridge_pids_) ::kill(pid, SIGTERM);
  bridge_pids_.clear();
}

}  // namespace olv::test
