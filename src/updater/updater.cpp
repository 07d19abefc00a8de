/*
 * Runs the update flow: background manifest checks, whose latest outcome is kept for the status
 * endpoint, and a blocking install that downloads, verifies and hands the package to an elevated
 * installer. request_check and run_checks share state guarded by mutex_, so at most one check
 * thread runs and a request made during a check triggers one rerun. install refuses concurrent
 * runs with an atomic flag. install_verified then downloads into a private file and checks its
 * SHA-256, signature, signer and package identity. Only after all of that does it rename the file
 * to the fixed name given to the launcher.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "library/media_hashing.hpp"
#include "platform/run_command.hpp"
#include "text/ascii.hpp"
#include "text/json_input.hpp"
#include "updater/update_version.hpp"

namespace olv::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Maps an empty optional to JSON null, so the status always carries the key.
json opt(const std::optional<std::string>& v) {
  return v ? json(*v) : json(nullptr);
}

// Partial downloads carry this prefix until every check has passed.
constexpr std::string_view PARTIAL_PREFIX = ".download-";

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A fresh file only this user can read, in the updates folder; never an existing one.
std::pair<fs::path, int> create_partial_file(const fs::path& dir) {
  // mkostemp replaces the six X characters with a unique suffix and creates the file exclusively,
  // so an existing file is never reused; O_CLOEXEC keeps the descriptor out of launched processes.
  std::string pattern = (dir / (std::string(PARTIAL_PREFIX) + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create a download file");
  ::fchmod(fd, 0600);
  return {fs::path(pattern), fd};
}

void write_whole(const fs::path& path, std::string_view bytes) {
  // O_EXCL fails when the file already exists, so callers must remove any old signature first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the signature");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "cannot write the signature");
    }
    done += static_cast<std::size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

CheckResult evaluate_manifest(const UpdateManifest& m, std::string_view current_version) {
  CheckResult r;
  r.latest_version = m.latest_version;
  r.mandatory = m.mandatory;
  // When nothing newer is offered, the result still reports latest_version and mandatory, but
  // available stays false and no download details are copied.
  if (!is_newer_version(m.latest_version, current_version)) return r;
  r.available = true;
  r.download_url = m.download_url;
  r.sha256 = m.sha256;
  r.release_notes_url = m.release_notes_url;
  return r;
}

bool check_due(bool forced, double now_s, std::optional<double> last_began_s) {
  // A check is due when forced, when none has started yet, or when CHECK_INTERVAL_S have passed
  // since the last one began (measured from its start, not its end).
  return forced || !last_began_s || now_s - *last_began_s >= CHECK_INTERVAL_S;
}

UpdateManifest fetch_manifest(const std::string& url, bool allow_insecure_manifest_url,
                              const FetchOptions& options) {
  // Checked here as well as in transfer, so a disallowed manifest address fails as ManifestInvalid
  // with the fixed message before any network use.
  if (!is_allowed_fetch_url(url, allow_insecure_manifest_url))
    throw ManifestInvalid(MANIFEST_URL_NOT_ALLOWED);
  FetchOptions o = options;
  o.allow_insecure_local = allow_insecure_manifest_url;
  const std::string body = fetch_bytes(url, o);
  // Outside JSON: bounded in depth, and refused when it is not UTF-8.
  return parse_manifest(text::parse_json_input(body), allow_insecure_manifest_url);
}

CheckResult check_for_update(std::string_view current_version, const std::string& manifest_url,
                             bool allow_insecure_manifest_url, const FetchOptions& options) {
  // Every failure, whether network, JSON or validation, is logged and becomes an empty
  // CheckResult, so a failed check reads as no update available.
  try {
    return evaluate_manifest(fetch_manifest(manifest_url, allow_insecure_manifest_url, options),
                             current_version);
  } catch (const std::exception& e) {
    core::Logger("olvanta.update")
        .info(std::string("Update check failed (continuing normally): ") + e.what());
    return {};
  }
}

UpdaterSettings updater_settings(std::string current_version, fs::path updates_dir,
                                 const char* manifest_url_env) {
  UpdaterSettings s;
  s.current_version = std::move(current_version);
  s.updates_dir = std::move(updates_dir);
  const std::string default_url(default_manifest_url());
  // A null or empty environment value falls back to the build's default address.
  s.manifest_url = manifest_url_env && *manifest_url_env ? manifest_url_env : default_url;
  // Derived once from the final address, and later reused for the download in install.
  s.allow_insecure_local = local_development_allowance(s.manifest_url, default_url);
  s.root_pem = std::string(vendor_root_certificate_pem());
  s.package_identity = read_package_identity;
  s.last_install_record = std::string(LAST_INSTALL_RECORD);
  return s;
}

std::optional<PackageIdentity> read_package_identity(const fs::path& package) {
  const auto name = platform::run_command({"dpkg-deb", "-f", package.string(), "Package"},
                                          std::chrono::seconds(30));
  const auto version = platform::run_command({"dpkg-deb", "-f", package.string(), "Version"},
                                             std::chrono::seconds(30));
  // If either query cannot run or exits non-zero, the file is not treated as a package.
  if (!name || !version || name->exit_code != 0 || version->exit_code != 0) return std::nullopt;
  return PackageIdentity{std::string(text::trim_blanks(text::trim_ascii(name->output))),
                         std::string(text::trim_blanks(text::trim_ascii(version->output)))};
}

// ---- checks

json last_install_from_record(std::string_view text) {
  // The non-throwing parse returns a discarded value on bad input, which fails is_object, so a
  // damaged record gives null.
  const json r = json::parse(text, nullptr, false);
  if (!r.is_object() || !r.contains("version") || !r["version"].is_string() ||
      !r.contains("installed") || !r["installed"].is_boolean())
    return nullptr;
  const json reason = r.contains("reason") && r["reason"].is_string() ? r["reason"] : json();
  return {{"version", r["version"]}, {"installed", r["installed"]}, {"reason", reason}};
}

Updater::Updater(UpdaterSettings settings, UpdaterDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {
  // What became of the update that ended the Studio before this one, as its helper kept it.
  if (!settings_.last_install_record.empty()) {
    std::ifstream in(settings_.last_install_record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the first 4096 bytes are parsed; a read error other than reaching the end leaves
    // last_install_ unset.
    if (in || in.eof()) last_install_ = last_install_from_record(text.substr(0, 4096));
  }
  if (!deps_.now) {
    deps_.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// cancel_ is set first so that a running transfer aborts through on_progress. The thread is moved
// out under the lock and joined outside it, because run_checks needs the lock to finish.
Updater::~Updater() {
  cancel_ = true;
  std::thread finishing;
  {
    std::lock_guard lock(mutex_);
    check_waiting_ = false;
    finishing = std::move(check_thread_);
  }
  if (finishing.joinable()) finishing.join();
}

void Updater::request_check(bool forced) {
  std::lock_guard lock(mutex_);
  if (cancel_) return;
  // The interval applies even to a call that would only mark check_waiting_, unless the call is
  // forced.
  if (!check_due(forced, deps_.now(), last_check_began_)) return;
  if (check_running_) {
    check_waiting_ = true;
    return;
  }
  check_running_ = true;
  // The previous thread has finished its last step under this lock already.
  if (check_thread_.joinable()) check_thread_.join();
  check_thread_ = std::thread([this] { run_checks(); });
}

void Updater::run_checks() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      // Set again for each rerun, so a queued request also moves the interval forward.
      last_check_began_ = deps_.now();
    }
    CheckResult outcome;
    // An empty manifest address skips the network, and an empty result is stored.
    if (!settings_.manifest_url.empty()) {
      FetchOptions o;
      o.total_timeout = settings_.manifest_timeout;
      o.connect_timeout = settings_.manifest_timeout;
      o.max_bytes = MANIFEST_MAX_BYTES;
      o.cancel = &cancel_;
      outcome = check_for_update(settings_.current_version, settings_.manifest_url,
                                 settings_.allow_insecure_local, o);
    }
    if (outcome.available) log_.info("Update available: " + *outcome.latest_version);
    std::lock_guard lock(mutex_);
    // Once cancellation has begun, the kept result stays as it was and no rerun starts.
    if (!cancel_) result_ = outcome;
    if (check_waiting_ && !cancel_) {
      check_waiting_ = false;
      continue;
    }
    check_running_ = false;
    // Wakes the wait_idle callers now that no check is running.
    idle_cv_.notify_all();
    return;
  }
}

void Updater::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] { return !check_running_; });
}

CheckResult Updater::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

json Updater::status() const {
  const auto r = result();
  json s = {{"available", r.available},
            {"latest_version", opt(r.latest_version)},
            {"release_notes_url", opt(r.release_notes_url)}};
  std::lock_guard lock(mutex_);
  // Only once an install got as far as the installer: what it is doing, or why it stopped.
  if (!install_state_.empty()) {
    s["install_state"] = install_state_;
    s["install_reason"] = install_reason_.empty() ? json(nullptr) : json(install_reason_);
  }
  if (!last_install_.is_null()) s["last_install"] = last_install_;
  return s;
}

InstallerOutcome judge_helper_run(const std::vector<std::string>& lines,
                                  std::optional<int> exit_status) {
  std::string last;
  for (const auto& line : lines) {
    // A line with the helper's failure prefix outranks any exit status; otherwise the last
    // non-blank line becomes the explanation.
    if (line.starts_with(HELPER_FAILED_PREFIX))
      return InstallerOutcome::failed(
          "verification_failed",
          "verification failed: " + line.substr(HELPER_FAILED_PREFIX.size()));
    if (!text::trim_blanks(line).empty()) last = std::string(text::trim_blanks(line));
  }
  // For example, exit 127 with a last line "denied" gives not_authorised with "not authorised:
  // denied"; no status and no output gives "installer failed: ended without an answer".
  if (exit_status == 126)
    return InstallerOutcome::failed("authorisation_cancelled", "authorisation cancelled");
  if (exit_status == 127)
    return InstallerOutcome::failed("not_authorised",
                                    last.empty() ? "not authorised" : "not authorised: " + last);
  std::string why = !last.empty()        ? last
                    : exit_status        ? "exit status " + std::to_string(*exit_status)
                                         : std::string("ended without an answer");
  return InstallerOutcome::failed("installer_failed", "installer failed: " + why);
}

std::vector<std::string> restart_settings(const std::vector<std::string>& environment,
                                          const fs::path& cwd) {
  static const char* const PATHS[] = {"PROGRAMDATA", "XDG_DATA_HOME", "OLVANTA_MACHINE_KEY_FILE",
                                      "OLVANTA_SCENT_BRIDGE_EXE"};
  std::vector<std::string> out;
  for (const auto& entry : environment) {
    if (!is_restart_setting(entry)) continue;
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    // Relative paths in these variables are made absolute against cwd, so "data" with cwd /srv
    // becomes "/srv/data" and no longer depends on the working directory.
    for (const char* p : PATHS)
      if (name == p && !value.empty() && value.front() != '/')
        value = (cwd / value).lexically_normal().string();
    out.push_back(name + "=" + value);
  }
  // Sorted so that the same environment always gives the same list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- install

void Updater::set_install_state(std::string state, std::string reason) {
  std::lock_guard lock(mutex_);
  install_state_ = std::move(state);
  install_reason_ = std::move(reason);
}

FetchOptions Updater::download_options(std::uint64_t max_bytes) const {
  FetchOptions o;
  o.allow_insecure_local = settings_.allow_insecure_local;
  o.connect_timeout = settings_.download_timeout;
  o.stall_timeout = settings_.download_timeout;
  o.max_bytes = max_bytes;
  o.cancel = &cancel_;
  return o;
}

json Updater::install() {
  // exchange returns the previous value, so a second concurrent call is refused; the Release guard
  // clears the flag on every return from install_verified and on any exception.
  if (install_running_.exchange(true)) return {{"ok", false}, {"error", "install_in_progress"}};
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{install_running_};
  return install_verified();
}

json Updater::install_verified() {
  auto refuse = [](const char* error) { return json{{"ok", false}, {"error", error}}; };
  const CheckResult offer = result();
  // Uses the kept check result; install never fetches the manifest itself.
  if (!offer.available || !offer.download_url || !offer.sha256)
    return refuse("no_update_available");
  // A show must never end because some device on the venue network asked for an install.
  if (deps_.program_busy && deps_.program_busy()) return refuse("program_running");

  const fs::path dir = settings_.updates_dir;
  const fs::path final_package = dir / INSTALLER_FILE_NAME;
  const fs::path final_signature =
      dir / (std::string(INSTALLER_FILE_NAME) + std::string(SIGNATURE_SUFFIX));

  // 1. Download into a fresh file and compare its SHA-256 with the manifest's.
  fs::path partial;
  try {
    fs::create_directories(dir);
    // Replacing the permissions gives the folder owner-only access on every install, even when it
    // already existed.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    // Leftover partial downloads from earlier attempts are removed before a new one is created.
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.path().filename().string().starts_with(PARTIAL_PREFIX))
        remove_quietly(entry.path());
    auto [path, fd] = create_partial_file(dir);
    partial = path;
    // The descriptor is closed on failure as well, and the outer handler then removes the partial
    // file.
    try {
      download_to_fd(*offer.download_url, fd, download_options(settings_.max_package_bytes));
      // Flushed before hashing and renaming, so the verified bytes are the ones on disk.
      if (::fsync(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot flush the download");
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    const auto digest = library::hash_file_streaming(partial, HASH_READ_BYTES).sha256;
    // Compared ignoring case; a mismatch throws, and the catch below deletes the file.
    if (!text::iequals(digest, *offer.sha256))
      throw std::runtime_error("downloaded file's SHA-256 did not match the manifest");
  } catch (const std::exception& e) {
    if (!partial.empty()) remove_quietly(partial);
    log_.warning(std::string("Update download/verification failed: ") + e.what());
    return refuse("download_failed");
  }

  // 2. The detached signature beside the package, its chain to the vendor's root, the signer.
  std::string reason;
  std::string signature;
  try {
    FetchOptions o = download_options(SIGNATURE_MAX_BYTES);
    // The signature is fetched from the download address plus SIGNATURE_SUFFIX under its own size
    // cap; a failed fetch is reported as missing_signature.
    signature = fetch_bytes(*offer.download_url + std::string(SIGNATURE_SUFFIX), o);
    auto verdict =
        judge_installer_signature(verify_package_signature(partial, signature, settings_.root_pem));
    // The detailed reason is only logged; the caller sees just verification_failed.
    if (!verdict.ok) reason = *verdict.reason;
  } catch (const std::exception& e) {
    reason = std::string("missing_signature (") + e.what() + ")";
  }
  // The helper installs only the Studio's own package at the version the manifest named; so is
  // it checked here, before anyone is asked for a password.
  if (reason.empty() && settings_.package_identity) {
    // Reached only when the signature passed; for example, a package whose Version is 1.2.0, under
    // a manifest that names 1.2.1, gets "wrong_version (1.2.0)".
    const auto id = settings_.package_identity(partial);
    if (!id)
      reason = "not_a_package";
    else if (id->name != STUDIO_PACKAGE_NAME)
      reason = "wrong_package (" + id->name + ")";
    else if (id->version != offer.latest_version.value_or(""))
      reason = "wrong_version (" + id->version + ")";
  }
  if (!reason.empty()) {
    remove_quietly(partial);
    log_.warning("Update installer failed verification: " + reason);
    return refuse("verification_failed");
  }

  // A show may have started while the package was on its way.
  if (deps_.program_busy && deps_.program_busy()) {
    remove_quietly(partial);
    return refuse("program_running");
  }

  // 3. Only a package that passed every check gets the fixed name the installer is given.
  try {
    // The old signature is removed first because write_whole refuses an existing file; the rename
    // stays within one folder and replaces any earlier package.
    remove_quietly(final_signature);
    write_whole(final_signature, signature);
    fs::rename(partial, final_package);
  } catch (const std::exception& e) {
    remove_quietly(partial);
    log_.warning(std::string("Update download/verification failed: ") + e.what());
    return refuse("download_failed");
  }

  // 4. The elevated installer.  No show may begin while the administrator answers the prompt;
  // the Studio ends only once the helper was authorised and verified the package, so a
  // cancelled prompt, a wrong password or a missing authentication agent leaves it running.
  set_install_state("authorising", "");
  // Stops new shows from starting while the prompt is open; they are allowed again below if the
  // installer does not report the package verified.
  if (deps_.close_starts) deps_.close_starts(true);
  log_.info("Update installer started for version " + offer.latest_version.value_or("?") +
            "; waiting for authorisation");
  // Blocks until the launcher returns; the package, its signature, the expected digest and the
  // expected version are passed to it.
  const InstallerOutcome outcome =
      deps_.launcher.launch({final_package, final_signature, *offer.sha256,
                             offer.latest_version.value_or("")});
  if (!outcome.verified) {
    if (deps_.close_starts) deps_.close_starts(false);
    set_install_state("failed", outcome.reason);
    if (outcome.error == "could_not_launch_installer")
      log_.warning("Could not launch the update installer: " + outcome.reason);
    else
      log_.warning("Update not installed: " + outcome.reason);
    return {{"ok", false}, {"error", outcome.error}, {"message", outcome.reason}};
  }
  set_install_state("ending", "");
  log_.info("Update authorised and verified; the Studio ends for the installation");
  // The program ends only after the launcher has reported the package verified, and only when an
  // end_studio callback is set.
  if (deps_.end_studio) deps_.end_studio();
  return {{"ok", true}, {"message", "Installing update..."}};
}

}  // namespace olv::updater
