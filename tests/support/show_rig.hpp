// What a show needs around the Studio under test: the scent bridge simulator copied where the
// Studio starts its bridge, a free loopback port for it, a pseudo-terminal as the dongle's serial
// port, a data folder whose demo clip counts as seeded (so clip numbers are the test's own) and an
// EN media file.  The bridge outlives the Studio by design: the rig ends the bridges its Studio
// started, found by their port, and only those.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace olv::test {

class ShowRig {
 public:
  // Prepares under `root` (the test's temporary folder); the bridge goes into a folder of its own
  // each time, since a bridge still being ended may hold the previous copy open.
  explicit ShowRig(const std::filesystem::path& root);
  ~ShowRig();  // ends this rig's bridges, closes the terminal
  ShowRig(const ShowRig&) = delete;
  ShowRig& operator=(const ShowRig&) = delete;

  // The Studio's settings that point it at this rig's bridge and serial port.
  std::map<std::string, std::string> studio_env() const;
  // Remembers the bridges listening on the rig's port now (one that stops listening before the
  // end is still ended).
  void remember_bridges();
  // Ends every bridge remembered or listening on the rig's port.
  void end_bridges();

  std::filesystem::path bridge_exe() const { return bridge_exe_; }
  std::uint16_t udp_port() const { return udp_port_; }
  const std::string& serial_port() const { return serial_port_; }
  std::filesystem::path media() const { return media_; }  // EN_Show.mp4, 1000 bytes

 private:
  std::filesystem::path bridge_exe_;
  std::filesystem::path media_;
  std::uint16_t udp_port_ = 0;
  int pty_master_ = -1;
  std::string serial_port_;
  std::vector<pid_t> bridge_pids_;
};

}  // namespace olv::test
