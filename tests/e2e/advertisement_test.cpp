// The Studio's DNS-SD advertisement, seen from another machine: the test builds network
// namespaces of its own joined by veth pairs, runs the real Studio in one of them and resolves
// _olvanta._tcp from the others with real multicast DNS queries.  Every packet stays on the
// veth links between these namespaces; the Studio is always told which adapter to use.
#include <gtest/gtest.h>
#include "build_dirs.hpp"
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/run_command.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The Studio's HTTP port inside its own namespace; the resolved record, the expected log lines and
// the shutdown request all use this same number.
constexpr std::uint16_t PORT = 18765;  // inside the Studio's own namespace

// Returns the first of these paths that is executable, or an empty string, which SetUp turns into
// a skip rather than a failure.
std::string ip_tool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Runs argv with a ten-second limit and is true only when the command ran and exited with status
// 0; when output is given and the command ran, it receives the captured text even on a non-zero
// exit.
bool run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  auto r = platform::run_command(argv, 10s);
  if (output && r) *output = r->output;
  return r && r->exit_code == 0;
}

// Three namespaces (studio, client, other) joined by two veth links that both end in the studio
// namespace; only the studio-to-client link is named to the Studio.
class AdvertisementInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    ip = ip_tool();
    if (ip.empty()) GTEST_SKIP() << "no ip tool (iproute2): cannot build network namespaces";
    // serial is static, so a second test in the same process gets a new last digit; e.g. pid
    // 123456 and serial 0 give tag "234560" and namespace "olvt-234560-s", keeping names like
    // "ovs234560" short.
    static int serial = 0;
    tag = std::to_string(::getpid() % 100000) + std::to_string(serial++ % 10);
    studio_ns = "olvt-" + tag + "-s";
    client_ns = "olvt-" + tag + "-c";
    other_ns = "olvt-" + tag + "-o";
    // Only this first add decides between skipping and running; once it has worked, a failed add
    // of the other two namespaces is an assertion failure.
    if (!run({ip, "netns", "add", studio_ns}))
      GTEST_SKIP() << "network namespaces are not permitted here (ip netns add failed); the "
                      "advertisement is not tested on a real network";
    // Each namespace is recorded as soon as it exists, so TearDown deletes it even if a later step
    // of SetUp stops the test.
    created.push_back(studio_ns);
    for (const auto& ns : {client_ns, other_ns}) {
      ASSERT_TRUE(run({ip, "netns", "add", ns})) << ns;
      created.push_back(ns);
    }
    // studio:ovs <-> client:ovc (the advertised link), studio:ovt <-> other:ovo (not advertised)
    link(studio_ns, "ovs" + tag, "10.231.1.1/24", client_ns, "ovc" + tag, "10.231.1.2/24");
    link(studio_ns, "ovt" + tag, "10.232.1.1/24", other_ns, "ovo" + tag, "10.232.1.2/24");
    for (const auto& ns : created) ASSERT_TRUE(run({ip, "-n", ns, "link", "set", "lo", "up"}));
    // The directory handed to the Studio as XDG_RUNTIME_DIR is made accessible to the owner only.
    fs::create_directories(tmp.path() / "run");
    fs::permissions(tmp.path() / "run", fs::perms::owner_all);
  }

  // The resolver and Studio process holders are released before the namespaces they were started
  // in are deleted; failures of the deletions are ignored.
  void TearDown() override {
    resolvers.clear();
    studio.reset();
    for (const auto& ns : created) run({ip, "netns", "del", ns});
  }

  // Creates a veth pair with one end in each namespace, gives each end its address and brings both
  // ends up.
  void link(const std::string& ns_a, const std::string& if_a, const std::string& addr_a,
            const std::string& ns_b, const std::string& if_b, const std::string& addr_b) {
    ASSERT_TRUE(run({ip, "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b,
                     "netns", ns_b}));
    ASSERT_TRUE(run({ip, "-n", ns_a, "addr", "add", addr_a, "dev", if_a}));
    ASSERT_TRUE(run({ip, "-n", ns_b, "addr", "add", addr_b, "dev", if_b}));
    ASSERT_TRUE(run({ip, "-n", ns_a, "link", "set", if_a, "up"}));
    ASSERT_TRUE(run({ip, "-n", ns_b, "link", "set", if_b, "up"}));
  }

  fs::path data_dir() const { return tmp.path() / "programdata" / "Olvanta"; }
  std::string server_log() const {
    std::error_code ec;
    // The log sits in a folder named by today_text(); a missing file gives an empty string so
    // callers simply keep polling, and the error_code overload keeps exists from throwing.
    fs::path p = data_dir() / "logs" / today_text() / "server.log";
    return fs::exists(p, ec) ? read_file(p) : std::string();
  }
  // Polls the whole log for text until it appears or the timeout ends; e.g. 20 s by default, 2 s
  // for the final shutdown line.
  bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return server_log().find(text) != std::string::npos; }, timeout);
  }

  // Runs the Studio binary in the studio namespace with its data, runtime folder, port and machine
  // key under the temporary directory, and with OLVANTA_MDNS_INTERFACES naming only the ovs end;
  // its output goes to studio.out.
  void start_studio() {
    std::map<std::string, std::string> env = {
        {"PROGRAMDATA", (tmp.path() / "programdata").string()},
        {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
        {"OLVANTA_HTTP_PORT", std::to_string(PORT)},
        {"OLVANTA_MDNS_INTERFACES", "ovs" + tag},
        {"OLVANTA_MACHINE_KEY_FILE", (tmp.path() / "machine.key").string()},
        {"DISPLAY", "\x01unset"},
        {"WAYLAND_DISPLAY", "\x01unset"}};
    studio = std::make_unique<ChildProcess>(
        std::vector<std::string>{ip, "netns", "exec", studio_ns, studio_binary().string()}, env,
        tmp.path() / "studio.out");
  }

  // A resolver browsing on one client adapter until its time is up; its lines go to a file.
  fs::path resolve(const std::string& ns, const std::string& adapter, int timeout_ms) {
    // Output files are numbered by how many resolvers were started before, e.g. resolve-0.out for
    // the client and resolve-1.out for the other namespace in the first test.
    fs::path out = tmp.path() / ("resolve-" + std::to_string(resolvers.size()) + ".out");
    // Starts mdns-resolve from the build directory inside namespace ns with an empty environment
    // map and returns at once; callers wait for its exit or poll its file.
    resolvers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{ip, "netns", "exec", ns,
                                 (fs::path(OLVANTA_BUILD_DIR) / "mdns-resolve").string(),
                                 "--interface", adapter, "--type", "_olvanta._tcp", "--timeout-ms",
                                 std::to_string(timeout_ms)},
        std::map<std::string, std::string>{}, out));
    return out;
  }

  // Gathers the address field of every "address" event; as a set, repeated announcements collapse
  // and their order does not matter.
  std::set<std::string> addresses_seen(const fs::path& out) {
    std::set<std::string> seen;
    for (auto& j : json_lines(out))
      if (j["event"] == "address") seen.insert(j["address"].get<std::string>());
    return seen;
  }

  TempDir tmp;
  // ip is the tool path found in SetUp; tag is the unique suffix shared by the namespace and
  // interface names.
  std::string ip, tag, studio_ns, client_ns, other_ns;
  // Namespaces to delete in TearDown, in creation order.
  std::vector<std::string> created;
  std::unique_ptr<ChildProcess> studio;
  std::vector<std::unique_ptr<ChildProcess>> resolvers;
};

TEST_F(AdvertisementInNamespaces, ResolvesOnTheNamedAdapterAndNowhereElse) {
  start_studio();
  ASSERT_TRUE(
      log_has("[mDNS] Rebuilt advertisement on: 10.231.1.1 (port 18765) as "
              "olvanta-studio.local"))
      << server_log() << read_file(tmp.path() / "studio.out");

  // Both resolvers browse for 6 s at the same time; the 15 s wait below leaves room for them to
  // finish.
  fs::path seen_by_client = resolve(client_ns, "ovc" + tag, 6000);
  fs::path seen_by_other = resolve(other_ns, "ovo" + tag, 6000);
  // wait_exit gives a value only when the process exited within the limit, so a resolver still
  // running fails the test here.
  for (auto& r : resolvers) ASSERT_TRUE(r->wait_exit(15s).has_value());

  // Only "resolved" events are kept and the first one is checked field by field.
  std::vector<json> resolved;
  for (auto& j : json_lines(seen_by_client))
    if (j["event"] == "resolved") resolved.push_back(j);
  ASSERT_FALSE(resolved.empty()) << read_file(seen_by_client);
  EXPECT_EQ(resolved[0]["name"], "Olvanta Server");
  EXPECT_EQ(resolved[0]["type"], "_olvanta._tcp");
  EXPECT_EQ(resolved[0]["host"], "olvanta-studio.local");
  EXPECT_EQ(resolved[0]["port"], PORT);
  EXPECT_EQ(resolved[0]["address"], "10.231.1.1");
  EXPECT_EQ(resolved[0]["txt"], json::array());
  // Only the named adapter's address: not the other link's, not loopback.
  EXPECT_EQ(addresses_seen(seen_by_client), std::set<std::string>{"10.231.1.1"});

  // The link that was not named hears nothing, though its resolver was browsing.
  auto other_lines = json_lines(seen_by_other);
  // The first line must be "browsing", so the absence of "found" events comes from a resolver that
  // was running, not one that failed to start.
  ASSERT_FALSE(other_lines.empty()) << read_file(seen_by_other);
  EXPECT_EQ(other_lines[0]["event"], "browsing");
  for (auto& j : other_lines) EXPECT_NE(j["event"], "found") << j;

  std::string log = server_log();
  EXPECT_NE(log.find("[mDNS] Added: 10.231.1.1"), std::string::npos);
  EXPECT_NE(log.find("[network] Connected via Ethernet (10.231.1.1)"), std::string::npos);
  // The unadvertised link's address must not appear anywhere in the log, not even as an added
  // address.
  EXPECT_EQ(log.find("10.232.1.1"), std::string::npos);
}

TEST_F(AdvertisementInNamespaces, FollowsANewAddressAndWithdrawsAtShutdown) {
  start_studio();
  ASSERT_TRUE(log_has("[mDNS] Rebuilt advertisement on: 10.231.1.1 (port 18765)")) << server_log();

  // A second address on the advertised adapter: added at the next poll, the responder rebuilt.
  ASSERT_TRUE(run({ip, "-n", studio_ns, "addr", "add", "10.231.9.1/24", "dev", "ovs" + tag}));
  // The new address is added while the Studio runs; within 15 s the rebuilt advertisement must
  // list both addresses in this order.
  ASSERT_TRUE(log_has("[mDNS] Rebuilt advertisement on: 10.231.1.1, 10.231.9.1 (port 18765)", 15s))
      << server_log();
  EXPECT_NE(server_log().find("[mDNS] Added: 10.231.9.1"), std::string::npos);

  // This resolver browses for 20 s so it is still listening when the shutdown is sent.
  fs::path seen = resolve(client_ns, "ovc" + tag, 20000);
  ASSERT_TRUE(eventually(
      [&] {
        // Both the first and the newly added address must be announced to the client within 10 s.
        return addresses_seen(seen) == std::set<std::string>{"10.231.1.1", "10.231.9.1"};
      },
      10s))
      << read_file(seen);

  // Shutdown withdraws the service: the resolver hears the goodbye.
  std::string answer;
  // curl runs inside the studio namespace and reaches the Studio over its loopback; its output is
  // captured so the reply can be checked.
  ASSERT_TRUE(run({ip, "netns", "exec", studio_ns, "curl", "-s", "-X", "POST",
                   "http://127.0.0.1:" + std::to_string(PORT) + "/shutdown"},
                  &answer));
  EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
  // The resolver must report the service as removed within 5 s of the shutdown reply.
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& j : json_lines(seen))
          if (j["event"] == "removed" && j["name"] == "Olvanta Server") return true;
        return false;
      },
      5s))
      << read_file(seen);
  EXPECT_TRUE(log_has("[mDNS] Broadcast stopped", 2s));
  // The Studio must exit by itself within 10 s with exactly this status.
  EXPECT_EQ(studio->wait_exit(10s), 9);
}

}  // namespace
}  // namespace olv::test
