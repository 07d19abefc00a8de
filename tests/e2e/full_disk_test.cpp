// A data disk that fills up under a running Studio: every save answers what could not be saved and
// why, the stored documents stay whole, the Studio runs on, and saving works again once there is
// room.  The Studio runs in a mount namespace of its own whose data folder is a small tmpfs
// (gone with the Studio); the test fills that disk through the Studio's view of the file system,
// /proc/<pid>/root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "library/demo_seed.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The Studio runs under unshare, which makes its tmpfs data folder invisible from outside; every
// file access in these tests therefore goes through data, built from /proc/<pid>/root.
class FullDiskE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A probe that cannot create a mount namespace skips the test instead of failing it.
    if (std::system("/usr/bin/unshare -m --propagation private /bin/true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no mount namespace can be made here (needs root)";
    // What the data folder holds at the start: the demo marker (so seeding adds nothing).
    const fs::path prepared = tmp.path() / "prepared";
    fs::create_directories(prepared / "Olvanta" / "config");
    std::ofstream(prepared / "Olvanta" / "config" / std::string(library::DEMO_SEED_MARKER_FILE))
        << json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();
    fs::create_directories(tmp.path() / "media");
    // A 1000-byte media file that every clip body names as its EN source.
    std::ofstream(tmp.path() / "media" / "EN_Show.mp4") << std::string(1000, 'v');
    programdata = tmp.path() / "programdata";
    // The mount point: inside the namespace a tmpfs covers it, while the test's own view of it
    // stays empty.
    fs::create_directories(programdata);

    port = free_tcp_port();
    fs::create_directories(tmp.path() / "run");
    // Each variable points the Studio at this test's own folders and port, with mDNS switched off.
    const std::map<std::string, std::string> env = {
        {"PROGRAMDATA", programdata.string()},
        {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
        {"OLVANTA_HTTP_PORT", std::to_string(port)},
        {"OLVANTA_MDNS_INTERFACES", "none"},
        {"OLVANTA_MACHINE_KEY_FILE", (tmp.path() / "machine.key").string()},
        {"DISPLAY", "\x01unset"},
        {"WAYLAND_DISPLAY", "\x01unset"}};
    // The shell mounts a 4 MiB tmpfs on $1 and copies the prepared contents in; shift 2 drops both
    // paths, and exec runs the binary with the rest. Neither unshare, run without --fork, nor exec
    // starts a new process, so studio->pid() is the Studio's own pid.
    studio = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                 "-c",
                                 "mount -t tmpfs -o size=4m olvanta-test \"$1\" && "
                                 "cp -a \"$2\"/. \"$1\"/ && shift 2 && exec \"$@\"",
                                 "sh", programdata.string(), prepared.string(),
                                 studio_binary().string()},
        env, tmp.path() / "studio.out");
    // Waits up to 20 seconds for the first healthy answer and prints the Studio's output if none
    // comes.
    ASSERT_TRUE(eventually([&] { return http_get(url("/health")).status == 200; },
                           std::chrono::seconds(20)))
        << read_file(tmp.path() / "studio.out");
    // The data folder as the Studio sees it.
    data = fs::path("/proc/" + std::to_string(studio->pid()) + "/root") /
           programdata.relative_path() / "Olvanta";
    // Proves the path through /proc reaches the tmpfs the Studio writes to.
    ASSERT_TRUE(fs::exists(data / "config" / "program_config.ovc"));
  }

  // Writes until the disk refuses.
  void fill_disk() {
    const int fd = ::open((data / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    // Chunk sizes shrink from 65536 to 512 to 1 byte, so the space left over from the larger
    // writes is used up as well. Each loop stops at the first write that returns 0 or less.
    for (std::size_t size : {chunk.size(), std::size_t{512}, std::size_t{1}})
      while (::write(fd, chunk.data(), size) > 0) {
      }
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  HttpResult post(const std::string& path, const json& body) {
    return http_post(url(path), body.dump());
  }
  json get(const std::string& path) {
    const auto r = http_get(url(path));
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // Parsing without exceptions means a failed read yields a discarded value that compares
    // unequal, not a throw.
    return json::parse(r.body, nullptr, false);
  }

  json clip_body(const std::string& name) {
    return {{"display_name", name},
            {"projection", "equirect180"},
            {"stereo", "sbs"},
            {"languages",
             {{{"language", "EN"},
               {"source_path", (tmp.path() / "media" / "EN_Show.mp4").string()},
               {"filename", "EN_Show.mp4"}}}}};
  }

  TempDir tmp;
  fs::path programdata;
  fs::path data;
  std::uint16_t port = 0;
  std::unique_ptr<ChildProcess> studio;
};

TEST_F(FullDiskE2E, EachSaveSaysWhatCouldNotBeSavedAndTheDocumentsStayWhole) {
  auto created = post("/clips", clip_body("Harbour"));
  ASSERT_EQ(created.status, 200) << created.body;
  // Setup before the disk is full: one clip, a cartridge and one catalogue, each saved
  // successfully.
  const std::string clip_id = json::parse(created.body)["clip_id"];
  ASSERT_EQ(post("/config/cartridge", {{"scent_cartridge", {{"01", "Rose"}}}}).status, 200);
  const auto catalogue = post("/catalogues", {{"name", "Evening"}});
  ASSERT_EQ(catalogue.status, 201) << catalogue.body;
  const std::string catalogue_id = json::parse(catalogue.body)["catalogue_id"];
  // Snapshots taken before the disk fills; the same reads afterwards must match them exactly.
  const json clip_before = get("/clips/" + clip_id);
  const json config_before = get("/config");
  const json catalogue_before = get("/catalogues/" + catalogue_id);

  fill_disk();
  json renamed = clip_body("Harbour at night");
  // Paths hold {clip} and {catalogue} placeholders, because the ids exist only at run time.
  struct Case {
    const char* path;
    json body;
    const char* what;
  } cases[] = {
      {"/clips", clip_body("Pier"), "the clip"},
      {"/clips/{clip}/save", {{"data", renamed}}, "the clip"},
      {"/config/cartridge", {{"scent_cartridge", {{"01", "Pine"}}}}, "the cartridge"},
      {"/config/profiles", {{"name", "Winter"}, {"scent_cartridge", {{"01", "Pine"}}}},
       "the cartridge profile"},
      {"/catalogues/{catalogue}/save", {{"name", "Late evening"}}, "the catalogues"},
      {"/headset-config/headset", {{"hostname", "quest-01"}, {"label", "Front"}},
       "the headset configuration"},
      {"/config/network", {{"target_ssid", "Venue"}, {"target_password", "secret"}},
       "the network profile"},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // 6 and 11 are the lengths of "{clip}" and "{catalogue}".
    if (auto at = path.find("{clip}"); at != std::string::npos) path.replace(at, 6, clip_id);
    if (auto at = path.find("{catalogue}"); at != std::string::npos)
      path.replace(at, 11, catalogue_id);
    SCOPED_TRACE(path);
    const auto r = post(path, c.body);
    // 507 Insufficient Storage, with a detail that names the document that could not be saved.
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false),
              (json{{"detail", std::string("Not enough space on the data disk to save ") + c.what}}));
  }

  // Nothing was lost, and the Studio runs on.
  EXPECT_EQ(get("/clips/" + clip_id), clip_before);
  EXPECT_EQ(get("/config"), config_before);
  EXPECT_EQ(get("/catalogues/" + catalogue_id), catalogue_before);
  // The failed POST /clips created nothing, so only the one clip made before the disk filled is
  // listed.
  EXPECT_EQ(get("/clips").size(), 1u);
  EXPECT_EQ(http_get(url("/health")).status, 200);

  // Room again: saving works.
  fs::remove(data / "filler");
  // With the filler removed, the same cartridge save that got 507 above now succeeds and is read
  // back.
  const auto saved = post("/config/cartridge", {{"scent_cartridge", {{"01", "Pine"}}}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(get("/config")["scent_cartridge"], (json{{"01", "Pine"}}));
}

}  // namespace
}  // namespace olv::test
