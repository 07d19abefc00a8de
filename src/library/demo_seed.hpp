// The Intro demo clip: turning the installed template into a library clip once per machine, and
// the one rule by which the rest of the system recognises the demo's headset media that the
// headset player carries itself (never copied, never synced, reported as "builtin").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "content/media.hpp"
#include "core/paths.hpp"
#include "library/cms_library.hpp"

namespace olv::core {
class Logger;
}  // namespace olv::core

namespace olv::library {

inline constexpr std::string_view DEMO_CLIP_ID = "dc9e7791-5334-4af9-932b-099876938c79";
inline constexpr std::string_view DEMO_TEMPLATE_NAME = "dc9e7791-5334-4af9-932b-099876938c79.ovm";
inline constexpr std::array<std::string_view, 4> DEMO_LANGUAGES = {"EN", "ES", "FR", "NL"};
inline constexpr std::string_view PLAYER_BUILTIN_DEMO_WIRE_FILENAME = "Olvanta_Intro.mp4";
inline constexpr std::array<std::string_view, 4> PLAYER_BUILTIN_DEMO_ASSETS = {
    "EN_Olvanta_Intro.mp4", "ES_Olvanta_Intro.mp4", "FR_Olvanta_Intro.mp4", "NL_Olvanta_Intro.mp4"};
inline constexpr std::string_view DEMO_REFERENCE_FILENAME = "Olvanta_Intro_Reference.mp4";
inline constexpr std::string_view DEMO_SEED_MARKER_FILE = "demo_seed.json";  // in config/

// The player's built-in file name of a demo language (trimmed, upper-cased), else nothing.
std::optional<std::string> player_builtin_filename(std::string_view language);

// True exactly for the demo clip's asset whose file name is the built-in name of its language.
// Operator media is never built in, whatever it is called.
bool is_player_builtin_asset(std::string_view clip_id, std::string_view language,
                             std::string_view filename);

// One verification row per template asset (document order), then one per demo language the
// template lacks.
struct BuiltinAssetCheck {
  std::string language;
  std::string filename;
  bool ok = false;
  std::optional<std::uint64_t> size_bytes;  // when ok
  std::optional<std::string> sha256;        // when ok
  std::optional<std::string> error;         // when not ok

  nlohmann::json to_json() const;
  bool operator==(const BuiltinAssetCheck&) const = default;
};

std::vector<BuiltinAssetCheck> verify_builtin_assets(const content::MediaClip& template_clip);

// "present", "already_seeded", "no_payload", "template_invalid", "payload_invalid", "seeded" or
// "error", with the members that status carries.
struct DemoSeedResult {
  std::string clip_id{DEMO_CLIP_ID};
  std::string status;
  std::optional<std::string> error;
  std::optional<std::vector<BuiltinAssetCheck>> media;
  std::optional<bool> reference_present;
  std::optional<std::int64_t> clip_number;
  std::optional<std::string> path;

  nlohmann::json to_json() const;
};

using NextClipNumber = std::function<std::int64_t(std::span<const content::MediaClip>)>;
using PersistClipNumberCounter = std::function<void(std::int64_t next_clip_number)>;
using ScanLibrary = std::function<std::vector<content::MediaClip>()>;

// Seeds the demo clip from payload_dir/<DEMO_TEMPLATE_NAME> unless it is in the library already
// or was seeded on this machine before (marker).  Numbers it like any new clip through the given
// allocation functions; the caller holds the library's creation lock around the call.  Never
// overwrites a clip file and never throws.
DemoSeedResult seed_demo_if_needed(
    const std::filesystem::path& payload_dir, const std::filesystem::path& clips_dir,
    const std::filesystem::path& reference_clips_dir, const std::filesystem::path& marker_path,
    const NextClipNumber& next_clip_number,
    const PersistClipNumberCounter& persist_clip_number_counter, const ScanLibrary& scan_library,
    std::string_view studio_version, const core::Logger& logger,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What the installation places in the data folder, done by the program on this platform: when
// the data folder has no demo template yet, copies the template from the program folder's demo/
// into the data folder's demo/ and the reference video into reference_clips/ (an existing file is
// never replaced).  Quiet when the program folder has no demo.
void install_demo_payload(const std::filesystem::path& program_demo_dir,
                          const std::filesystem::path& data_demo_dir,
                          const std::filesystem::path& reference_clips_dir);

// The start-up step of the demo: installs the payload, then runs the seeding on the background
// thread "olvanta-demo-seed" under the clip library's creation lock and logs its status.  The
// owner joins the thread (at the latest when it is destroyed).
class DemoSeeding {
 public:
  DemoSeeding(core::Paths paths, ClipLibrary library, std::string studio_version);
  ~DemoSeeding();
  DemoSeeding(const DemoSeeding&) = delete;
  DemoSeeding& operator=(const DemoSeeding&) = delete;

  // Returns at once; a second call does nothing.
  void start();
  // Waits for the seeding to end, if it was started.
  void join();

 private:
  void run() const;

  core::Paths paths_;
  ClipLibrary library_;
  std::string version_;
  std::thread thread_;
};

}  // namespace olv::library
