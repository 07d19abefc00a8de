// Command line of the headset simulator.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "player.hpp"
#include "sync_client.hpp"

namespace olv::sim {

struct Options {
  std::string studio_host = "127.0.0.1";
  std::string studio_port = "8765";
  int count = 1;
  std::string id_prefix = "sim";
  std::vector<double> clock_offsets_ms{0.0};  // repeats over the headsets
  int report_ms = 1000;
  // Each report waits a random time in [first, second] ms before it is sent (a busy network);
  // its clock reading is taken when it is made, before the wait.
  std::pair<double, double> report_jitter_ms{0, 0};
  std::string language = "EN";
  std::string storage_dir;             // empty: no inventory or storage reports
  std::string events_file;             // empty: no event record
  std::optional<double> duration_s;    // exit after this long
  std::vector<std::string> hostnames;  // the i-th headset announces the i-th name
  // After this long every headset keeps its socket open but reads, answers and reports nothing
  // (a headset that dropped off the network without closing).
  std::optional<double> unresponsive_after_ms;

  // Playback.  Lists repeat over the headsets; sets and maps name headsets by id.
  double buffer_ms = 300;
  double clip_s = 30;
  std::vector<double> drift_rates{0.0};
  // Reported battery levels (percent), one per headset, repeating; empty: 100 less a few per index.
  std::vector<double> battery_pct;
  std::vector<double> seek_delays_ms{200.0};
  std::set<std::string> no_seek_v2;
  std::map<std::string, std::string> seek_fail;  // id -> reason of its seek_failed
  std::set<std::string> seek_silent;
  std::set<std::string> cannot_open;
  std::map<std::string, double> crash_after_s;  // id -> seconds of playing before the crash
  // Content sync downloads.
  SyncOptions sync;

  // "sim-01" ... "sim-NN" (at least two digits).
  std::string headset_id(int index) const;
  double clock_offset_ms(int index) const;
  std::optional<std::string> hostname(int index) const;
  PlayerSettings player_settings(int index) const;
};

// Thrown by parse_options for --help.
struct HelpRequested {};

// Parses the arguments (without the program name).  Throws std::invalid_argument with a message
// for the user, HelpRequested for --help.
Options parse_options(const std::vector<std::string>& args);
std::string usage();

}  // namespace olv::sim
