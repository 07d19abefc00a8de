// The real Studio against a loopback update server (the local-development allowance): the
// start-up check, the status, forced checks, and an install that never runs a package the
// build's own vendor root did not sign.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "library/media_hashing.hpp"
#include "support/studio_process.hpp"
#include "updater/update_fixture.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Polls the status up to 200 times, 50 ms apart, and returns the first answer `done` accepts. On
// timeout it returns the last answer with status 200, or a null json if there was none, so the
// caller's comparison fails instead of hanging. Here json::parse throws on a body that is not
// JSON.
json wait_status(StudioProcess& studio, const std::function<bool(const json&)>& done) {
  json status;
  for (int i = 0; i < 200; ++i) {
    auto r = http_get(studio.url("/api/update/status"));
    if (r.status == 200) {
      status = json::parse(r.body);
      if (done(status)) return status;
    }
    std::this_thread::sleep_for(50ms);
  }
  return status;
}

TEST(UpdateEndToEnd, CheckStatusAndAnInstallThatFailsVerification) {
  TempDir tmp;
  updater::test::UpdateServer server;
  // The manifest's sha256 is 64 repeated characters that the package bytes do not hash to, so the
  // first install is rejected on its hash.
  const std::string package = std::string(50000, 'd') + "a package";
  const std::string sha(64, 'b');
  // Builds a schema-1 manifest for the stable channel with the given latest version. It points the
  // download at the package path on the loopback server and carries `sha`.
  auto manifest = [&](const std::string& latest) {
    return json{{"schema_version", 1},
                {"channel", "stable"},
                {"latest_version", latest},
                {"download_url", server.url("pkg/olvanta-studio_9.0.0_amd64.deb")},
                {"sha256", sha}}
        .dump();
  };
  server.put("updates/stable.json", manifest("9.0.0"));
  server.put("pkg/olvanta-studio_9.0.0_amd64.deb", package);
  // The detached signature is plain text, so verification cannot pass even once the hash does.
  server.put("pkg/olvanta-studio_9.0.0_amd64.deb.p7s", "not a signature");

  // The server finds the manifest through the environment, so its start-up check contacts this
  // loopback server.
  StudioProcess studio(
      tmp.path(), {.env = {{"OLVANTA_UPDATE_MANIFEST_URL", server.url("updates/stable.json")}}});
  // The start-up check.
  auto status = wait_status(studio, [](const json& s) { return s["available"] == true; });
  EXPECT_EQ(
      status,
      json({{"available", true}, {"latest_version", "9.0.0"}, {"release_notes_url", nullptr}}));
  // The updater identifies itself by this User-Agent on its request to the update server.
  EXPECT_EQ(server.user_agent(), "Olvanta-Updater");
  const auto body = http_get(studio.url("/api/update/status")).body;
  // The status answer exposes neither the manifest's hash nor the update server's address.
  EXPECT_EQ(body.find(sha), std::string::npos);
  EXPECT_EQ(body.find("127.0.0.1"), std::string::npos);

  // The package's hash does not match: nothing is kept, nothing is launched.
  auto install = http_post(studio.url("/api/update/install"));
  // A failed install still answers 200; the failure is carried in the body as ok false with an
  // error code.
  ASSERT_EQ(install.status, 200);
  EXPECT_EQ(json::parse(install.body), json({{"ok", false}, {"error", "download_failed"}}));
  // Nothing downloaded is left in the updates directory after a failed install.
  EXPECT_TRUE(fs::is_empty(studio.data_dir() / "updates"));
  EXPECT_NE(
      studio.server_log().find("Update download/verification failed: downloaded file's SHA-256 did "
                               "not match the manifest"),
      std::string::npos);

  // The right hash, but no signature from the vendor root built into the program.
  server.put("pkg/olvanta-studio_9.0.0_amd64.deb", "the right bytes");
  write_bytes(tmp / "right.deb", "the right bytes");
  auto fixed = json::parse(manifest("9.0.1"));
  fixed["sha256"] = library::hash_file_streaming(tmp / "right.deb").sha256;
  server.put("updates/stable.json", fixed.dump());
  // Waiting until the status shows 9.0.1 makes sure the install below uses the new manifest and
  // its new hash.
  ASSERT_EQ(http_post(studio.url("/api/update/check")).status, 200);
  EXPECT_EQ(wait_status(studio,
                        [](const json& s) { return s["latest_version"] == "9.0.1"; })["available"],
            true);
  install = http_post(studio.url("/api/update/install"));
  EXPECT_EQ(json::parse(install.body), json({{"ok", false}, {"error", "verification_failed"}}));
  EXPECT_TRUE(fs::is_empty(studio.data_dir() / "updates"));
  EXPECT_NE(studio.server_log().find("Update installer failed verification: invalid_signature"),
            std::string::npos);
  // A failed verification leaves the server running.
  EXPECT_TRUE(studio.process().running());

  // A forced check that finds nothing newer takes the offer back.
  server.put("updates/stable.json", manifest("0.9.0"));
  ASSERT_EQ(json::parse(http_post(studio.url("/api/update/check")).body), json({{"ok", true}}));
  status = wait_status(studio, [](const json& s) { return s["available"] == false; });
  EXPECT_EQ(
      status,
      json({{"available", false}, {"latest_version", "0.9.0"}, {"release_notes_url", nullptr}}));
  EXPECT_EQ(json::parse(http_post(studio.url("/api/update/install")).body),
            json({{"ok", false}, {"error", "no_update_available"}}));
}

// Any device on the venue network may post an install: a running, paused or held program is
// never ended by it, and nothing is downloaded meanwhile.
TEST(UpdateEndToEnd, InstallWaitsForTheProgramToStop) {
  TempDir tmp;
  updater::test::UpdateServer server;
  // The package URL named here is never published, so any attempt to download it fails.
  server.put("updates/stable.json", json{{"schema_version", 1},
                                         {"channel", "stable"},
                                         {"latest_version", "9.0.0"},
                                         {"download_url", server.url("olvanta.deb")},
                                         {"sha256", std::string(64, 'c')}}
                                        .dump());
  // The scent bridge and serial port are set to paths under the temp directory that this test
  // never creates.
  StudioProcess studio(
      tmp.path(), {.env = {{"OLVANTA_UPDATE_MANIFEST_URL", server.url("updates/stable.json")},
                           {"OLVANTA_SCENT_BRIDGE_EXE", (tmp.path() / "no-bridge").string()},
                           {"OLVANTA_SCENT_SERIAL_PORT", (tmp.path() / "no-dongle").string()}}});
  ASSERT_EQ(wait_status(studio, [](const json& s) { return s["available"] == true; })["available"],
            true);
  // Creates a clip, loads it and starts the program, so an install request arrives while a program
  // is running.
  json clip = {{"display_name", "Show"},
               {"projection", "equirect360"},
               {"stereo", "tb"},
               {"languages", json::array({{{"language", "EN"},
                                           {"source_path", "/media/EN_Show.mp4"},
                                           {"filename", "EN_Show.mp4"}}})}};
  const auto clip_id = json::parse(http_post(studio.url("/clips"), clip.dump()).body)["clip_id"];
  ASSERT_EQ(http_post(studio.url("/program/load"), json{{"clip", clip_id}}.dump()).status, 200);
  ASSERT_EQ(http_post(studio.url("/program/start")).status, 200);

  const json refused = {{"ok", false}, {"error", "program_running"}};
  auto install = [&] { return json::parse(http_post(studio.url("/api/update/install")).body); };
  EXPECT_EQ(install(), refused) << "running";
  // While the program is held in the waiting room, the install is still refused with
  // program_running.
  ASSERT_EQ(http_post(studio.url("/program/waiting-room/hold")).status, 200);
  EXPECT_EQ(install(), refused) << "held";
  ASSERT_EQ(http_post(studio.url("/program/stop")).status, 200);
  // Neither refused request fetched the package: zero hits on the server.
  EXPECT_EQ(server.hits("olvanta.deb"), 0);
  EXPECT_EQ(json::parse(http_get(studio.url("/program/status")).body)["state"], "idle");
  // Once stopped the install goes ahead (and fails here: nothing is published to download).
  EXPECT_EQ(install(), json({{"ok", false}, {"error", "download_failed"}}));
  // The install that went ahead made exactly one request for the package.
  EXPECT_EQ(server.hits("olvanta.deb"), 1);
  EXPECT_TRUE(studio.process().running());
}

}  // namespace
}  // namespace olv::test
