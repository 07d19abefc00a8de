// Software update: checks the vendor's manifest for a newer release, tells the pages whether one
// is available, and on request downloads the package, verifies it three ways (SHA-256 against
// the manifest, a valid signature chained to the vendor's root, the vendor as signer) and hands
// it to the system's installer with elevation.  Nothing that failed a check is ever launched.
//
// Threads: checks run on the updater's own background thread, at most one at a time with at most
// one more waiting; the status is read from any thread; an install blocks its caller (a worker)
// until it has been answered, and only one install runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "http/http.hpp"
#include "updater/helper_protocol.hpp"
#include "updater/package_signature.hpp"
#include "updater/update_manifest.hpp"
#include "updater/update_transport.hpp"

namespace olv::updater {

inline constexpr double CHECK_INTERVAL_S = 14400.0;  // least time between two checks not forced
inline constexpr std::chrono::milliseconds MANIFEST_FETCH_TIMEOUT{5000};
inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 1u << 20;
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{120};  // connection, and each read
inline constexpr std::uint64_t SIGNATURE_MAX_BYTES = 256u << 10;
inline constexpr std::size_t HASH_READ_BYTES = 1u << 20;
// The package and its detached signature, once every check passed: INSTALLER_FILE_NAME and
// SIGNATURE_SUFFIX of the helper's protocol.

// The vendor's manifest address compiled into this build; empty in a development build, which
// then checks only when OLVANTA_UPDATE_MANIFEST_URL names an address.
std::string_view default_manifest_url();

// The kept outcome of the last check.
struct CheckResult {
  bool available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::string> release_notes_url;
  bool mandatory = false;
};

// Pure: the check result of a valid manifest against the running version.
CheckResult evaluate_manifest(const UpdateManifest& manifest, std::string_view current_version);

// Pure: whether a check asked for at `now_s` starts, given when the last one began.
bool check_due(bool forced, double now_s, std::optional<double> last_began_s);

// The manifest address checked (MANIFEST_URL_NOT_ALLOWED), fetched, decoded and validated.
// Throws ManifestInvalid, TransportError or a JSON parse error.
UpdateManifest fetch_manifest(const std::string& url, bool allow_insecure_manifest_url,
                              const FetchOptions& options);

// Never throws: any failure is the empty result.
CheckResult check_for_update(std::string_view current_version, const std::string& manifest_url,
                             bool allow_insecure_manifest_url, const FetchOptions& options);

// What the elevated installer is handed: the verified package and its signature, at their fixed
// names, and the package's SHA-256 for the installer's own re-check.
struct InstallRequest {
  std::filesystem::path package;
  std::filesystem::path signature;
  std::string sha256;
  std::string version;  // the package's own version, as the manifest named it
};

// A Debian package's own name and version.
struct PackageIdentity {
  std::string name;
  std::string version;
};
// Asks dpkg-deb; nullopt when the file is no package it can read.
std::optional<PackageIdentity> read_package_identity(const std::filesystem::path& package);


// What became of the elevated installer before the Studio may end: either the administrator
// authorised it and the helper verified the package (the Studio then ends and the helper
// installs), or it ended without that and the Studio stays, saying why.
struct InstallerOutcome {
  bool verified = false;
  std::string error;   // short code when not verified
  std::string reason;  // for the operator: "authorisation cancelled", "verification failed: …"

  static InstallerOutcome ok() { return {true, {}, {}}; }
  static InstallerOutcome failed(std::string error, std::string reason) {
    return {false, std::move(error), std::move(reason)};
  }
};

// Starts the system's installer with elevation and waits until it has been authorised and has
// verified the package, or has ended without that.  Never throws.
class InstallerLauncher {
 public:
  virtual ~InstallerLauncher() = default;
  virtual InstallerOutcome launch(const InstallRequest& request) = 0;
};

// Pure: the outcome of an elevated run that ended without "verified", from what it wrote
// (standard output and error, in order) and its exit status (pkexec: 126 the administrator
// dismissed the prompt, 127 not authorised or no authentication agent).
InstallerOutcome judge_helper_run(const std::vector<std::string>& lines,
                                  std::optional<int> exit_status);

struct UpdaterSettings {
  std::string current_version;
  std::string manifest_url;  // empty: no checks
  bool allow_insecure_local = false;
  std::filesystem::path updates_dir;
  std::string root_pem;  // the trusted root of package signatures
  std::chrono::milliseconds manifest_timeout = MANIFEST_FETCH_TIMEOUT;
  std::chrono::seconds download_timeout = DOWNLOAD_TIMEOUT;
  std::uint64_t max_package_bytes = 8ull << 30;
  // Reads a verified package's name and version, which must be the Studio's and the manifest's;
  // unset: not read (tests of other steps).
  std::function<std::optional<PackageIdentity>(const std::filesystem::path&)> package_identity;
  // The helper's record of the last installation it went through with; empty: none.
  std::filesystem::path last_install_record;
};

// Pure: the record's fields the status shows as `last_install` (version, installed, reason),
// or null when the text is no such record.
nlohmann::json last_install_from_record(std::string_view text);

// The settings of this build: the running version, OLVANTA_UPDATE_MANIFEST_URL (else the
// build's default), the allowance, the updates folder and the compiled vendor root.
UpdaterSettings updater_settings(std::string current_version, std::filesystem::path updates_dir,
                                 const char* manifest_url_env);

struct UpdaterDeps {
  InstallerLauncher& launcher;
  // True while a program runs, is paused or is held in the waiting room.
  std::function<bool()> program_busy;
  // After the installer was authorised and verified the package: the Studio's pre-exit
  // sequence and its delayed end.
  std::function<void()> end_studio;
  // Epoch seconds.
  std::function<double()> now;
  // Closes (true) or reopens (false) program starts: while the administrator answers the
  // prompt no show may begin that the Studio's end would cut off.
  std::function<void(bool closed)> close_starts;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, UpdaterDeps deps);
  // Abandons a running check and joins its thread.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Never blocks.  A check not forced is skipped within CHECK_INTERVAL_S of the last check's
  // beginning; while one runs, requests fold into one waiting check.
  void request_check(bool forced);
  CheckResult result() const;
  // GET /api/update/status: available, latest_version, release_notes_url.  Never the hash or
  // the download address, and never a network request.
  nlohmann::json status() const;
  // POST /api/update/install, blocking until it is answered.
  nlohmann::json install();
  // Until no check runs or waits (tests and shutdown).
  void wait_idle();
  // Abandons every transfer under way and refuses new checks (the service is stopping).
  void stop() { cancel_ = true; }

 private:
  void run_checks();
  nlohmann::json install_verified();
  void set_install_state(std::string state, std::string reason);
  FetchOptions download_options(std::uint64_t max_bytes) const;

  UpdaterSettings settings_;
  UpdaterDeps deps_;
  core::Logger log_{"olvanta.update"};

  mutable std::mutex mutex_;
  std::condition_variable idle_cv_;
  CheckResult result_;
  std::optional<double> last_check_began_;
  bool check_running_ = false;
  bool check_waiting_ = false;
  std::thread check_thread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> install_running_{false};
  // The last install's fate, for the status: "authorising", "ending" or "failed", and why.
  std::string install_state_;
  std::string install_reason_;
  nlohmann::json last_install_;  // read once at start; null when none
};

// The Linux installer launch: pkexec runs the root-owned helper installed with the program,
// which copies the package to a root-only folder, checks its SHA-256 and signature again, says
// "verified" on its standard output, installs it and starts the new Studio for the user.  Fails
// when the helper or pkexec is missing; pkexec itself fails without an authentication agent.
struct PkexecSetup {
  std::filesystem::path helper;  // <program>/libexec/olvanta-update-helper
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  int studio_pid = 0;
  // NAME=VALUE settings the new Studio starts with (restart_settings).
  std::vector<std::string> settings;
  // How long the administrator has to answer the prompt before it is withdrawn.
  std::chrono::milliseconds authorisation_timeout{std::chrono::minutes(10)};
};
std::unique_ptr<InstallerLauncher> make_pkexec_launcher(PkexecSetup setup);
// The setup of this process: its program folder, its pid, its settings.  OLVANTA_PKEXEC and
// OLVANTA_UPDATE_HELPER name other programs in their place (tests).
PkexecSetup pkexec_setup_for_this_process();

// Pure: the settings a Studio started in place of this one needs to be the same Studio: the
// data folder (PROGRAMDATA, XDG_DATA_HOME) and every OLVANTA_ setting, as NAME=VALUE, with the
// relative paths among them made absolute against `cwd` (the new Studio starts elsewhere).
// OLVANTA_RESTART_OF is the starter's own.
std::vector<std::string> restart_settings(const std::vector<std::string>& environment,
                                          const std::filesystem::path& cwd);
// Whether the helper may be run as root: a regular file owned by root that only root may change.
bool helper_trustworthy(const std::filesystem::path& helper);

// GET /api/update/status, POST /api/update/check, POST /api/update/install.
void register_update_routes(http::Router& router, Updater& updater);

}  // namespace olv::updater
