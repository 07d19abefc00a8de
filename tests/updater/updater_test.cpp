// The updater against a loopback update server (the local-development allowance): checks, the
// status, the throttle, the signature check and every answer of the install.
#include "updater/updater.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "library/media_hashing.hpp"
#include "updater/update_fixture.hpp"
#include "updater/update_signer.hpp"

namespace olv::updater {
namespace {

using nlohmann::json;
using olv::test::read_bytes;
using olv::test::TempFolder;
using olv::test::write_bytes;
using test::SigningKit;
using test::UpdateServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Made once: key generation is the slow part.
SigningKit& kit() {
  // A function-local static is built on its first call and lives until exit, so every test signs
  // against the same root and signer certificates.
  static SigningKit k;
  return k;
}

// verify_package_signature reports whether the detached signature covers the file and chains to
// the given root, returning a subject only when valid; judge_installer_signature turns that into a
// verdict. A good signature from another organisation is valid but judged wrong_signer. Every
// failure of the signature or of the certificate checks is invalid_signature.
TEST(PackageSignature, VerifiesOnlyTheVendorsCodeSigningChain) {
  TempFolder tmp;
  const fs::path package = tmp / "olvanta.deb";
  // The altered file differs from the package only in its last byte, so a signature over the
  // package must not verify it.
  write_bytes(package, std::string(300000, 'p'));
  const fs::path altered = tmp / "altered.deb";
  write_bytes(altered, std::string(299999, 'p') + "q");

  struct Case {
    const char* what;
    fs::path file;
    std::string signature;
    std::string root;
    bool valid;
    const char* reason;  // of the installer verdict, null when ok
  };
  // The second argument to sign picks the signing profile, and the third, when true, asks for PEM
  // instead of DER. The built-in vendor root is not the test root, so test signatures fail against
  // it.
  auto& k = kit();
  const std::vector<Case> cases = {
      {"vendor, DER", package, k.sign(package, "vendor"), k.root_pem, true, nullptr},
      {"vendor, PEM", package, k.sign(package, "vendor", true), k.root_pem, true, nullptr},
      {"altered package", altered, k.sign(package, "vendor"), k.root_pem, false,
       "invalid_signature"},
      {"other organisation", package, k.sign(package, "other-org"), k.root_pem, true,
       "wrong_signer"},
      {"e-mail certificate", package, k.sign(package, "mail"), k.root_pem, false,
       "invalid_signature"},
      {"self-signed with the vendor's subject", package, k.sign(package, "stranger"), k.root_pem,
       false, "invalid_signature"},
      {"expired signer", package, k.sign(package, "expired"), k.root_pem, false,
       "invalid_signature"},
      {"signer not yet valid", package, k.sign(package, "not-yet-valid"), k.root_pem, false,
       "invalid_signature"},
      {"signer under an intermediate", package, k.sign(package, "under-intermediate"),
       k.root_pem, false, "invalid_signature"},
      {"two signers", package, k.sign(package, "vendor+other-org"), k.root_pem, false,
       "invalid_signature"},

      {"garbage", package, "not a signature", k.root_pem, false, "invalid_signature"},
      {"empty", package, "", k.root_pem, false, "invalid_signature"},
      {"no root", package, k.sign(package, "vendor"), "", false, "invalid_signature"},
      {"built-in root", package, k.sign(package, "vendor"),
       std::string(vendor_root_certificate_pem()), false, "invalid_signature"},
      {"missing package", tmp / "none.deb", k.sign(package, "vendor"), k.root_pem, false,
       "invalid_signature"},
  };
  // Each case checks validity, that a subject exists exactly when the signature is valid, and the
  // verdict's ok flag and reason, with an empty reason when ok.
  for (const auto& c : cases) {
    auto check = verify_package_signature(c.file, c.signature, c.root);
    EXPECT_EQ(check.valid, c.valid) << c.what;
    EXPECT_EQ(check.subject.has_value(), c.valid) << c.what;
    auto verdict = judge_installer_signature(check);
    EXPECT_EQ(verdict.ok, c.reason == nullptr) << c.what;
    EXPECT_EQ(verdict.reason.value_or(""), c.reason ? c.reason : "") << c.what;
  }
  // A fresh vendor signature has a subject that parse_subject can read, and its O is the vendor's
  // organisation.
  auto vendor = verify_package_signature(package, k.sign(package, "vendor"), k.root_pem);
  EXPECT_EQ(parse_subject(*vendor.subject).at("O"), "Olvanta Studio Ltd");
}

// check_due gives true with no earlier check and for a forced request, and otherwise only once
// 14400 seconds (four hours) have passed since the last check began. From a check started at 1000,
// 15399 is not due and 15400 is.
TEST(UpdateChecks, ThrottleCountsFromTheBeginningOfTheLastCheck) {
  EXPECT_TRUE(check_due(false, 1000.0, std::nullopt));
  EXPECT_FALSE(check_due(false, 1000.0 + 14399.0, 1000.0));
  EXPECT_TRUE(check_due(false, 1000.0 + 14400.0, 1000.0));
  EXPECT_TRUE(check_due(true, 1001.0, 1000.0));
}

// This launcher double records the request and the package bytes it was handed. It can hold inside
// launch until released, so a test can keep one install in progress.
class FakeLauncher : public InstallerLauncher {
 public:
  InstallerOutcome launch(const InstallRequest& request) override {
    // Every field is guarded by this mutex, which the test also takes while waiting on entered and
    // while setting hold.
    std::unique_lock lock(mutex);
    ++launches;
    seen = request;
    // The package is read while launch is running, so the bytes are those of the file as it was
    // handed over.
    package_bytes = read_bytes(request.package);
    entered.notify_all();
    // The predicate form ignores spurious wakeups and returns at once if hold was already cleared.
    cv.wait(lock, [this] { return !hold; });
    return outcome;
  }
  std::mutex mutex;
  std::condition_variable cv, entered;
  bool hold = false;
  InstallerOutcome outcome = InstallerOutcome::ok();
  int launches = 0;
  InstallRequest seen;
  std::string package_bytes;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Publishes a release on the loopback server: the package, its detached signature and a manifest
  // naming them. The local copy pkg.deb is the one signed and hashed. The cases in
  // InstallRefusesEveryFailedCheckAndLeavesNothing call SetUp again to restore this state.
  void SetUp() override {
    package = std::string(200000, 'x') + "olvanta-studio 1.2.0";
    write_bytes(tmp / "pkg.deb", package);
    server.put("olvanta-studio_1.2.0_amd64.deb", package);
    signature = kit().sign(tmp / "pkg.deb", "vendor");
    server.put("olvanta-studio_1.2.0_amd64.deb.p7s", signature);
    publish(manifest());
  }

  // The hash comes from the local file, so it matches what the server serves until a case replaces
  // the package.
  json manifest() const {
    return {{"schema_version", 1},
            {"channel", "stable"},
            {"latest_version", "1.2.0"},
            {"download_url", server.url("olvanta-studio_1.2.0_amd64.deb")},
            {"sha256", library::hash_file_streaming(tmp / "pkg.deb").sha256},
            {"release_notes_url", "https://example.com/notes/1.2.0"}};
  }
  void publish(const json& m) { server.put("updates/stable.json", m.dump()); }

  // Every updater gets the allowance, because the server is plain http on loopback, and a 2-second
  // manifest timeout. UpdaterDeps takes, in order: the launcher, a busy probe, a callback counted
  // in ended, the clock, and a callback told when program starts close and reopen, left empty
  // here.
  std::unique_ptr<Updater> make(std::string current_version = "1.0.0-rc.5",
                                std::function<std::optional<PackageIdentity>(const fs::path&)>
                                    package_identity = {}) {
    UpdaterSettings s;
    s.package_identity = std::move(package_identity);
    s.current_version = std::move(current_version);
    s.manifest_url = server.url("updates/stable.json");
    s.allow_insecure_local = true;
    s.updates_dir = tmp / "data" / "updates";
    s.root_pem = kit().root_pem;
    s.manifest_timeout = 2000ms;
    return std::make_unique<Updater>(
        s, UpdaterDeps{launcher, [this] { return busy.load(); }, [this] { ++ended; },
                       [this] { return now.load(); }, {}});
  }

  // A forced check, waited for.
  json check(Updater& u) {
    // The forced request skips the throttle. wait_idle blocks until the check finishes, so the
    // status read next reflects it.
    u.request_check(true);
    u.wait_idle();
    return u.status();
  }

  // The error_code overload makes a missing folder yield an empty list instead of throwing.
  // Sorting makes the comparison independent of directory order.
  std::vector<std::string> files_in_updates() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp / "data" / "updates", ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder tmp;
  UpdateServer server;
  std::string package;
  std::string signature;  // ECDSA signatures differ each time: the one published is kept
  FakeLauncher launcher;
  std::atomic<bool> busy{false};
  std::atomic<int> ended{0};
  // These are atomics because the updater's callbacks read them while the test thread changes
  // them, as in OneInstallAtATime, where install runs on another thread.
  std::atomic<double> now{1'000'000.0};
};

// The status carries only availability, the version and the notes address. The hash and download
// address stay in result(). Before any check, nothing reaches the server.
TEST_F(UpdaterTest, StatusShowsAnAvailableUpdateButNeverTheHashOrTheAddress) {
  auto u = make();
  EXPECT_EQ(
      u->status(),
      json({{"available", false}, {"latest_version", nullptr}, {"release_notes_url", nullptr}}));
  EXPECT_EQ(server.hits("updates/stable.json"), 0) << "no check before one is asked for";
  auto status = check(*u);
  EXPECT_EQ(status, json({{"available", true},
                          {"latest_version", "1.2.0"},
                          {"release_notes_url", "https://example.com/notes/1.2.0"}}));
  // The manifest request must identify itself with this fixed User-Agent.
  EXPECT_EQ(server.user_agent(), "Olvanta-Updater");
  EXPECT_EQ(u->result().sha256, manifest()["sha256"].get<std::string>());
  // Reading the status asks nothing of the network.
  const int hits = server.hits("updates/stable.json");
  // Repeated status reads must not add hits, because the status is served from the last check's
  // result.
  for (int i = 0; i < 3; ++i) u->status();
  EXPECT_EQ(server.hits("updates/stable.json"), hits);
}

// In each case, a first check against the good manifest shows an update only when the running
// version is 1.0.0. Then the manifest is changed and a second check on the same updater must
// withdraw it. latest_version still shows a valid but not newer manifest's version, and is null
// when the check failed.
TEST_F(UpdaterTest, NotNewerAndFailedChecksGiveNoUpdate) {
  struct Case {
    const char* what;
    std::string running;
    std::function<void()> change;
    json latest;
  };
  const std::vector<Case> cases = {
      {"same version", "1.2.0", [] {}, "1.2.0"},
      {"numeric order", "1.2.10",
       [this] {
         auto m = manifest();
         m["latest_version"] = "1.2.9";
         publish(m);
       },
       "1.2.9"},
      {"pre-release in manifest", "1.0.0",
       [this] {
         auto m = manifest();
         m["latest_version"] = "1.3.0-rc.1";
         publish(m);
       },
       nullptr},
      {"http download elsewhere", "1.0.0",
       [this] {
         auto m = manifest();
         m["download_url"] = "http://updates.example.com/x.deb";
         publish(m);
       },
       nullptr},
      {"beta channel", "1.0.0",
       [this] {
         auto m = manifest();
         m["channel"] = "beta";
         publish(m);
       },
       nullptr},
      {"not JSON", "1.0.0", [this] { server.put("updates/stable.json", "{not json"); }, nullptr},
      {"no manifest", "1.0.0", [this] { server.remove("updates/stable.json"); }, nullptr},
      {"too large", "1.0.0",
       [this] {
         auto m = manifest();
         // A 1 MiB padding field makes the body too large to be accepted.
         m["padding"] = std::string(1u << 20, ' ');
         publish(m);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // The manifest is republished because the previous case changed or removed it.
    publish(manifest());
    auto u = make(c.running);
    // A failed check also takes back an update shown before.
    EXPECT_EQ(check(*u)["available"], c.running == "1.0.0") << c.what;
    c.change();
    auto status = check(*u);
    EXPECT_EQ(status["available"], false) << c.what;
    EXPECT_EQ(status["latest_version"], c.latest) << c.what;
    EXPECT_EQ(u->result().download_url, std::nullopt) << c.what;
  }
}

// Without the allowance, fetch_manifest refuses the plain-http address before any request is sent,
// with MANIFEST_URL_NOT_ALLOWED as its text. With the allowance, the same address fetches and
// parses.
TEST_F(UpdaterTest, ManifestAddressMustBeHttpsWithoutTheAllowance) {
  FetchOptions o;
  o.total_timeout = 2000ms;
  try {
    fetch_manifest(server.url("updates/stable.json"), false, o);
    FAIL();
  } catch (const ManifestInvalid& e) {
    EXPECT_STREQ(e.what(), MANIFEST_URL_NOT_ALLOWED);
  }
  EXPECT_EQ(server.hits("updates/stable.json"), 0);
  EXPECT_EQ(fetch_manifest(server.url("updates/stable.json"), true, o).latest_version, "1.2.0");
  // The allowance only comes from overriding the build's default with a local address.
  auto s = updater_settings("1.0.0", tmp / "u", server.url("updates/stable.json").c_str());
  EXPECT_TRUE(s.allow_insecure_local);
  EXPECT_FALSE(updater_settings("1.0.0", tmp / "u", "http://updates.example.com/stable.json")
                   .allow_insecure_local);
}

// fetch_bytes under the allowance has four rules. It fetches plain http on loopback, and refuses a
// redirect back to plain http. It refuses an https address that cannot complete a TLS handshake,
// and refuses a body over max_bytes. Without the allowance, it refuses the local address outright.
TEST_F(UpdaterTest, TransportKeepsToItsRules) {
  FetchOptions o;
  o.allow_insecure_local = true;
  o.total_timeout = 2000ms;
  server.put("small", "0123456789");
  EXPECT_EQ(fetch_bytes(server.url("small"), o), "0123456789");
  // Redirects go to https only, even under the allowance.
  server.redirect("moved", server.url("small"));
  EXPECT_THROW(fetch_bytes(server.url("moved"), o), TransportError);
  // Certificate checks stay on: this server speaks no TLS at all, and nothing falls back.
  std::string https = server.url("small");
  https.replace(0, 4, "https");
  EXPECT_THROW(fetch_bytes(https, o), TransportError);
  // Size cap, and addresses outside the rules are never asked for.
  o.max_bytes = 5;
  EXPECT_THROW(fetch_bytes(server.url("small"), o), TransportError);
  o.allow_insecure_local = false;
  o.max_bytes = 100;
  EXPECT_THROW(fetch_bytes(server.url("small"), o), TransportError);
  // Only the first fetch and the over-cap fetch reach "small". The redirect, the failed https
  // attempt and the disallowed address add no hits.
  EXPECT_EQ(server.hits("small"), 2);
}

// A manifest request the server holds open ends at the 200 ms total timeout as "no update" rather
// than an exception, far inside the 2-second bound.
TEST_F(UpdaterTest, ManifestTimeOutIsQuiet) {
  server.hold("updates/stable.json");
  FetchOptions o;
  o.total_timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto r = check_for_update("1.0.0", server.url("updates/stable.json"), true, o);
  EXPECT_FALSE(r.available);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The held request is released so the server can shut down cleanly.
  server.release_all();
}

// The first forced check is kept in flight, and five more forced requests fold into a single
// waiting check, so the server sees exactly 2 manifest requests.
TEST_F(UpdaterTest, ForcedChecksFoldIntoOneRunningAndOneWaiting) {
  auto u = make();
  server.hold("updates/stable.json");
  u->request_check(true);
  // Waiting for the first hit makes sure the later requests arrive while a check is running, not
  // before it starts.
  ASSERT_TRUE(server.wait_hits("updates/stable.json", 1));
  for (int i = 0; i < 5; ++i) u->request_check(true);
  server.release_all();
  u->wait_idle();
  EXPECT_EQ(server.hits("updates/stable.json"), 2);
  EXPECT_TRUE(u->status()["available"]);
}

// Trace: the first check starts at 1,000,000, and at +14399 an unforced check is skipped. The
// forced check then starts at 1,014,399, and adding 14400 reaches 1,028,799. Exactly 14400 seconds
// after the forced check's start, the unforced check is due, giving the third hit.
TEST_F(UpdaterTest, CheckNotForcedRunsAtMostOnceInFourHours) {
  auto u = make();
  u->request_check(false);
  u->wait_idle();
  now = now + 14399.0;
  u->request_check(false);
  u->wait_idle();
  EXPECT_EQ(server.hits("updates/stable.json"), 1);
  check(*u);  // forced checks are never throttled
  EXPECT_EQ(server.hits("updates/stable.json"), 2);
  now = now + 14400.0;
  u->request_check(false);
  u->wait_idle();
  EXPECT_EQ(server.hits("updates/stable.json"), 3);
}

// Before any check, install answers no_update_available. After one, install downloads the package,
// launches once with the pending file and its signature, and runs the end callback once. The file
// is mode 0600 and its folder 0700.
TEST_F(UpdaterTest, InstallLaunchesOnlyAVerifiedPackage) {
  auto u = make();
  EXPECT_EQ(u->install(), json({{"ok", false}, {"error", "no_update_available"}}));
  check(*u);
  EXPECT_EQ(u->install(), json({{"ok", true}, {"message", "Installing update..."}}));
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_EQ(launcher.package_bytes, package);
  EXPECT_EQ(launcher.seen.package, tmp / "data" / "updates" / "Olvanta_Setup_pending.deb");
  EXPECT_EQ(launcher.seen.sha256, manifest()["sha256"].get<std::string>());
  EXPECT_EQ(read_bytes(launcher.seen.signature), signature);
  EXPECT_EQ(ended.load(), 1);
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits.
  struct stat st {};
  ASSERT_EQ(::stat(launcher.seen.package.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp / "data" / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A failed download or verification returns its error and leaves the updates folder empty. A hash
// mismatch or missing package is download_failed. Any signature problem, including a missing
// signature file, is verification_failed. No case ever launches or ends the program.
TEST_F(UpdaterTest, InstallRefusesEveryFailedCheckAndLeavesNothing) {
  const std::string sig = "olvanta-studio_1.2.0_amd64.deb.p7s";
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"hash mismatch", [&] { server.put("olvanta-studio_1.2.0_amd64.deb", package + "!"); },
       "download_failed"},
      {"package missing", [&] { server.remove("olvanta-studio_1.2.0_amd64.deb"); },
       "download_failed"},
      {"bad signature",
       [&] {
         write_bytes(tmp / "other.deb", "something else");
         server.put(sig, kit().sign(tmp / "other.deb", "vendor"));
       },
       "verification_failed"},
      {"wrong signer", [&] { server.put(sig, kit().sign(tmp / "pkg.deb", "other-org")); },
       "verification_failed"},
      {"untrusted root", [&] { server.put(sig, kit().sign(tmp / "pkg.deb", "stranger")); },
       "verification_failed"},
      {"missing signature", [&] { server.remove(sig); }, "verification_failed"},
  };
  for (const auto& c : cases) {
    // SetUp restores the package and signature that the previous case broke, and rewrites pkg.deb
    // in the same temporary folder.
    SetUp();
    auto u = make();
    check(*u);
    c.change();
    EXPECT_EQ(u->install(), json({{"ok", false}, {"error", c.error}})) << c.what;
    EXPECT_EQ(files_in_updates(), std::vector<std::string>{}) << c.what;
  }
  EXPECT_EQ(launcher.launches, 0);
  EXPECT_EQ(ended.load(), 0);
}

// The package itself must say it is the Studio at the version the manifest named, or nobody is
// asked for a password.
TEST_F(UpdaterTest, InstallRefusesAPackageThatIsNotTheRelease) {
  struct Case {
    const char* what;
    std::optional<PackageIdentity> identity;
    bool launched;
  } cases[] = {
      {"not a package", std::nullopt, false},
      {"another package", PackageIdentity{"evil-tool", "1.2.0"}, false},
      {"another version", PackageIdentity{"olvanta-studio", "1.1.0"}, false},
      {"the release", PackageIdentity{"olvanta-studio", "1.2.0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = launcher.launches;
    fs::path asked;
    // The identity callback records the path it was asked about, which must be the downloaded file
    // inside the updates folder.
    auto u = make("1.0.0", [&](const fs::path& p) {
      asked = p;
      return c.identity;
    });
    check(*u);
    EXPECT_EQ(u->install()["ok"], c.launched);
    EXPECT_EQ(launcher.launches - before, c.launched ? 1 : 0);
    EXPECT_EQ(asked.parent_path(), tmp / "data" / "updates") << "the downloaded file is read";
    // The identity must match the manifest's package name and version. On a refusal, the
    // downloaded files are removed.
    if (c.launched) EXPECT_EQ(launcher.seen.version, "1.2.0");
    else EXPECT_EQ(files_in_updates(), std::vector<std::string>{});
  }
}

// When the launcher cannot start, its error and message pass through unchanged. The verified
// package and signature stay in the updates folder, and the program is not ended.
TEST_F(UpdaterTest, InstallerThatCannotStartKeepsTheVerifiedFile) {
  auto u = make();
  check(*u);
  launcher.outcome =
      InstallerOutcome::failed("could_not_launch_installer", "pkexec is not installed: /x");
  EXPECT_EQ(u->install(), json({{"ok", false},
                                {"error", "could_not_launch_installer"},
                                {"message", "pkexec is not installed: /x"}}));
  EXPECT_EQ(files_in_updates(), (std::vector<std::string>{"Olvanta_Setup_pending.deb",
                                                          "Olvanta_Setup_pending.deb.p7s"}));
  EXPECT_EQ(ended.load(), 0);
}

// With the busy probe true, install refuses with program_running before downloading anything, and
// the update stays shown as available.
TEST_F(UpdaterTest, InstallDuringAShowChangesNothing) {
  auto u = make();
  check(*u);
  busy = true;
  EXPECT_EQ(u->install(), json({{"ok", false}, {"error", "program_running"}}));
  EXPECT_EQ(server.hits("olvanta-studio_1.2.0_amd64.deb"), 0);
  EXPECT_EQ(launcher.launches, 0);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_TRUE(u->status()["available"]);
}

// The first install is held inside the launcher on another thread. A second install answers
// install_in_progress without downloading again, so the package is fetched once.
TEST_F(UpdaterTest, OneInstallAtATime) {
  auto u = make();
  check(*u);
  {
    std::lock_guard lock(launcher.mutex);
    launcher.hold = true;
  }
  auto first = std::async(std::launch::async, [&] { return u->install(); });
  {
    std::unique_lock lock(launcher.mutex);
    // Waits up to 10 s for the first install to reach the launcher, and stops the test if it never
    // does, before the second call is made.
    ASSERT_TRUE(launcher.entered.wait_for(lock, 10s, [&] { return launcher.launches == 1; }));
  }
  EXPECT_EQ(u->install(), json({{"ok", false}, {"error", "install_in_progress"}}));
  {
    std::lock_guard lock(launcher.mutex);
    launcher.hold = false;
  }
  // Notifying after the lock is released lets the held launch wake and finish.
  launcher.cv.notify_all();
  EXPECT_EQ(first.get()["ok"], true);
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_EQ(server.hits("olvanta-studio_1.2.0_amd64.deb"), 1);
}

// make_pkexec_launcher's launcher answers could_not_launch_installer, unverified, when pkexec or
// the helper is missing, or when the helper is writable by others. A system binary such as
// /bin/true passes helper_trustworthy.
TEST(PkexecLaunch, FailsClosedWhenAPieceIsMissing) {
  TempFolder tmp;
  write_bytes(tmp / "helper", "#!/bin/sh\n");
  // Anyone may change it, so running it as root would hand root to anyone.
  fs::permissions(tmp / "helper", fs::perms::all);
  InstallRequest request{tmp / "p.deb", tmp / "p.deb.p7s", std::string(64, 'a'), "1.2.0"};
  auto setup = [](fs::path helper, fs::path pkexec) {
    PkexecSetup s;
    s.helper = std::move(helper);
    s.pkexec = std::move(pkexec);
    return s;
  };
  struct Case {
    const char* what;
    PkexecSetup setup;
  };
  const std::vector<Case> cases = {
      {"no pkexec", setup("/bin/true", tmp / "no-pkexec")},
      {"no helper", setup(tmp / "no-helper", "/bin/true")},
      {"helper others may change", setup(tmp / "helper", "/bin/true")},
  };
  for (const auto& c : cases) {
    const auto outcome = make_pkexec_launcher(c.setup)->launch(request);
    EXPECT_FALSE(outcome.verified) << c.what;
    EXPECT_EQ(outcome.error, "could_not_launch_installer") << c.what;
  }
  EXPECT_TRUE(helper_trustworthy("/bin/true"));
  EXPECT_FALSE(helper_trustworthy(tmp / "helper"));
}

// judge_helper_run maps the helper's lines and exit status to an outcome. 126 means cancelled. 127
// means not authorised, with any line appended. A "failed: " line means verification failed,
// giving the rest as the reason. Any other line is trimmed into installer_failed, and no line
// gives the exit status. No status means it ended without an answer.
TEST(PkexecLaunch, WhatTheHelperSaidDecidesTheOutcome) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::optional<int> exit_status;
    const char* error;
    const char* reason;
  } cases[] = {
      {"prompt dismissed", {}, 126, "authorisation_cancelled", "authorisation cancelled"},
      {"no agent",
       {"Error executing command as another user: No authentication agent found."},
       127,
       "not_authorised",
       "not authorised: Error executing command as another user: No authentication agent found."},
      {"wrong password, silently", {}, 127, "not_authorised", "not authorised"},
      {"helper refused",
       {"some noise", "failed: signature check failed: wrong_signer"},
       1,
       "verification_failed",
       "verification failed: signature check failed: wrong_signer"},
      {"helper died", {"Segmentation fault  "}, 139, "installer_failed",
       "installer failed: Segmentation fault"},
      {"nothing at all", {}, 3, "installer_failed", "installer failed: exit status 3"},
      {"no status", {}, std::nullopt, "installer_failed",
       "installer failed: ended without an answer"},
  };
  for (const auto& c : cases) {
    const auto outcome = judge_helper_run(c.lines, c.exit_status);
    EXPECT_FALSE(outcome.verified) << c.what;
    EXPECT_EQ(outcome.error, c.error) << c.what;
    EXPECT_EQ(outcome.reason, c.reason) << c.what;
  }
}

// pkexec replaced by test doubles: the administrator cancels, the helper refuses the package,
// nobody answers, or the helper verifies it.  Only the last ends the Studio; the others leave it
// running, saying why, with program starts open again.
TEST_F(UpdaterTest, TheStudioEndsOnlyOnceTheInstallerWasAuthorisedAndVerified) {
  // The test runs only as root, because the helper file it makes must be root-owned to count as
  // trustworthy.
  if (::geteuid() != 0) GTEST_SKIP() << "the helper must be root's";
  write_bytes(tmp / "helper", "#!/bin/sh\n");
  // Replacing the permissions leaves only the owner able to write the helper, which
  // helper_trustworthy requires.
  fs::permissions(tmp / "helper", fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec,
                  fs::perm_options::replace);
  struct Case {
    const char* what;
    const char* script;  // the body of the pkexec double
    json answer;
    const char* state;
    json reason;
    int ended;
  };
  const std::vector<Case> cases = {
      {"cancelled",
       "exit 126",
       {{"ok", false}, {"error", "authorisation_cancelled"}, {"message", "authorisation cancelled"}},
       "failed",
       "authorisation cancelled",
       0},
      {"refused by the helper",
       "echo 'failed: SHA-256 mismatch'; exit 1",
       {{"ok", false},
        {"error", "verification_failed"},
        {"message", "verification failed: SHA-256 mismatch"}},
       "failed",
       "verification failed: SHA-256 mismatch",
       0},
      {"nobody answers",
       "exec sleep 30",
       {{"ok", false},
        {"error", "authorisation_cancelled"},
        {"message", "authorisation cancelled: nobody answered the prompt"}},
       "failed",
       "authorisation cancelled: nobody answered the prompt",
       0},
      {"verified",
       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"; echo verified; sleep 1; "
       "echo installing",
       {{"ok", true}, {"message", "Installing update..."}},
       "ending",
       nullptr,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(tmp / "pkexec", std::string("#!/bin/sh\n") + c.script + "\n");
    // The pkexec double is made executable by its owner only.
    fs::permissions(tmp / "pkexec", fs::perms::owner_all);
    PkexecSetup setup;
    setup.helper = tmp / "helper";
    setup.pkexec = tmp / "pkexec";
    setup.studio_pid = 4242;
    // A setting containing a space must still reach the helper as one argument, as the check after
    // the loop shows.
    setup.settings = {"OLVANTA_HTTP_PORT=9999", "PROGRAMDATA=/srv/olvanta data"};
    // The 500 ms limit cuts off the double that sleeps 30 s, and that run is reported as an
    // authorisation nobody answered.
    setup.authorisation_timeout = 500ms;
    auto pkexec = make_pkexec_launcher(setup);
    std::vector<bool> starts_closed;
    UpdaterSettings s;
    s.current_version = "1.0.0";
    s.manifest_url = server.url("updates/stable.json");
    s.allow_insecure_local = true;
    s.updates_dir = tmp / "data" / "updates";
    s.root_pem = kit().root_pem;
    ended = 0;
    // The busy probe always answers false. The last callback records each time program starts are
    // closed (true) or reopened (false).
    Updater u(s, UpdaterDeps{*pkexec, [] { return false; }, [this] { ++ended; },
                             [this] { return now.load(); },
                             [&](bool closed) { starts_closed.push_back(closed); }});
    check(u);
    EXPECT_EQ(u.install(), c.answer);
    EXPECT_EQ(ended.load(), c.ended) << "the Studio ends only for a verified package";
    const json status = u.status();
    EXPECT_EQ(status["install_state"], c.state);
    EXPECT_EQ(status["install_reason"], c.reason);
    // Program starts close when the install begins and reopen after any failure. After a verified
    // install they stay closed, so the record is {true} or {true, false}.
    EXPECT_EQ(starts_closed, c.ended ? std::vector<bool>{true} : (std::vector<bool>{true, false}));
  }
  // The verified run got the helper, the request and the settings as separate arguments.
  EXPECT_EQ(read_bytes(tmp / "pkexec.args"),
            (tmp / "helper").string() + "\n" + (tmp / "data" / "updates" / "Olvanta_Setup_pending.deb").string() +
                "\n" + (tmp / "data" / "updates" / "Olvanta_Setup_pending.deb.p7s").string() + "\n" +
                manifest()["sha256"].get<std::string>() +
                "\n1.2.0\n4242\nOLVANTA_HTTP_PORT=9999\nPROGRAMDATA=/srv/olvanta data\n");
}

// The helper keeps the outcome of an installation for the Studio it starts, which shows it.
TEST_F(UpdaterTest, TheNextStudioShowsWhatBecameOfTheLastInstallation) {
  struct Case {
    const char* what;
    std::optional<std::string> record;  // none: no file
    json shown;                         // null: no last_install in the status
  } cases[] = {
      {"installed", R"({"version": "1.2.0", "installed": true, "reason": null})",
       {{"version", "1.2.0"}, {"installed", true}, {"reason", nullptr}}},
      {"failed",
       R"({"version": "1.2.0", "installed": false, "reason": "the package manager could not install the update", "x": 1})",
       {{"version", "1.2.0"},
        {"installed", false},
        {"reason", "the package manager could not install the update"}}},
      {"no record", std::nullopt, nullptr},
      {"not a record", "{\"version\": 3}", nullptr},
      {"not JSON", "<html>", nullptr},
  };
  // Each case removes the record file and writes it again if the case has one, so no case sees
  // another's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp / "last-update.json";
    fs::remove(file);
    if (c.record) write_bytes(file, *c.record);
    UpdaterSettings s;
    s.current_version = "1.2.0";
    s.updates_dir = tmp / "data" / "updates";
    s.last_install_record = file;
    // No busy probe or end callback is given, because only status is read. It reports a last
    // install only for a record with a version string and an installed flag, copying just those
    // keys and the reason.
    Updater u(s, UpdaterDeps{launcher, {}, {}, [this] { return now.load(); }, {}});
    const json status = u.status();
    if (c.shown.is_null())
      EXPECT_FALSE(status.contains("last_install")) << status.dump();
    else
      EXPECT_EQ(status["last_install"], c.shown);
  }
}

// The Studio an update starts has the same data folder and settings: relative paths were
// relative to the old Studio's folder, so they travel as absolute ones.
TEST(RestartSettings, DataFolderAndEverySettingTravelAbsolute) {
  // restart_settings keeps PROGRAMDATA, XDG_DATA_HOME and the program's own prefixed variables,
  // sorted by name, resolving relative paths against the given folder with "." and ".." folded
  // away. It drops the starter's own restart marker, a prefix with an empty or lower-case rest,
  // empty values and values containing a newline. It also drops every other variable, such as
  // HOME, LD_PRELOAD and PATH.
  const std::vector<std::string> environment = {
      "PROGRAMDATA=data/pd",
      "XDG_DATA_HOME=./xdg",
      "OLVANTA_MACHINE_KEY_FILE=keys/../machine.key",
      "OLVANTA_MDNS_INTERFACES=none",
      "OLVANTA_SCENT_BRIDGE_EXE=/opt/bridge",
      "OLVANTA_RESTART_OF=77",  // the starter's own
      "OLVANTA_=x",
      "OLVANTA_lower=x",
      "OLVANTA_EMPTY=",
      "OLVANTA_NEWLINE=a\nb",
      "HOME=/root",
      "LD_PRELOAD=/tmp/evil.so",
      "PATH=/usr/bin",
  };
  EXPECT_EQ(restart_settings(environment, "/home/op/venue"),
            (std::vector<std::string>{
                "OLVANTA_MACHINE_KEY_FILE=/home/op/venue/machine.key",
                "OLVANTA_MDNS_INTERFACES=none",
                "OLVANTA_SCENT_BRIDGE_EXE=/opt/bridge",
                "PROGRAMDATA=/home/op/venue/data/pd",
                "XDG_DATA_HOME=/home/op/venue/xdg",
            }));
}

}  // namespace
}  // namespace olv::updater
