/*
 * Tests the HTTP routes that register_scent_routes adds, by calling the matched handlers directly
 * through call instead of over a socket. The cartridge, catalogue and profile routes are checked
 * as status and JSON body, following the same naming and validation rules as the cartridge
 * functions. Cue bodies are checked against the request schema, with 422 answers, before any
 * datagram is sent. The last test copies the built scent-bridge-sim as the bridge executable, lets
 * the cue routes launch it, and reads its record file to see which datagrams arrived.
 */
#include "scent/scent_routes.hpp"
#include "build_dirs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "http/error_status.hpp"
#include "platform/process.hpp"
#include "scent/scent_fixture.hpp"

#ifndef OLVANTA_BUILD_DIR
#error "OLVANTA_BUILD_DIR must name the build folder that holds scent-bridge-sim"
#endif

namespace olv::scent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A null body in an expected Answer means the body is not compared.
struct Answer {
  int status = 0;
  json body;
};

// Dispatches like the server: the matched route's handler, refusals turned into their answers.
Answer call(const http::Router& router, const std::string& method, const std::string& path,
            const std::string& body = "") {
  const auto match = router.match(method, path);
  // An unrouted method and path answer 404 with a null body, as no handler runs.
  if (!match) return {404, nullptr};
  // Every scent route is expected to run on the worker executor, and this is checked on each call.
  EXPECT_EQ(match->route->options.exec, http::Exec::Worker) << method << " " << path;
  http::Request request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.params = match->params;
  // HttpError keeps its own status. core::Error is turned into a response by error_response, as
  // the server does. RequestValidationError becomes 422 with its list of field errors as the
  // detail.
  try {
    const http::Response response = match->route->handler(request);
    return {response.status, json::parse(response.body)};
  } catch (const http::HttpError& e) {
    return {e.status(), json{{"detail", e.detail()}}};
  } catch (const core::Error& e) {
    const http::Response response = http::error_response(e);
    return {response.status, json::parse(response.body)};
  } catch (const http::RequestValidationError& e) {
    return {422, json{{"detail", e.errors()}}};
  }
}

class ScentRoutesTest : public ScentFixture {
 protected:
  // The routes use the fixture's ctx_, so its loopback receiver serves as the running bridge.
  ScentRoutesTest() { register_scent_routes(router_, ctx_); }
  http::Router router_;
};

TEST_F(ScentRoutesTest, CartridgeAndCatalogue) {
  EXPECT_EQ(
      call(router_, "POST", "/config/cartridge", R"({"scent_cartridge": {"01": "Forest"}})").body,
      (json{{"ok", true}}));
  const Answer config = call(router_, "GET", "/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body["scent_cartridge"], (json{{"01", "Forest"}}));
  EXPECT_EQ(config.body["schema_version"], 1);
  EXPECT_EQ(call(router_, "GET", "/config/catalog").body, (json{{"scents", {"Forest"}}}));

  const Answer refused =
      call(router_, "POST", "/config/cartridge", R"({"scent_cartridge": {"01": 5}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, (json{{"detail", "'scent_cartridge' must map strings to strings"}}));
  // The body lacks the required "scent_cartridge" field, so it fails the schema with 422 rather
  // than the cartridge check's 400. The GET that follows shows that neither refusal changed the
  // stored cartridge.
  EXPECT_EQ(call(router_, "POST", "/config/cartridge", R"({"cartridge": {}})").status, 422);
  EXPECT_EQ(call(router_, "GET", "/config").body["scent_cartridge"], (json{{"01", "Forest"}}));
}

// The cases run in order on shared files. "../../etc/.." saves as "etc" because dots and slashes
// are dropped. " Night " is stored under "Night", yet GET returns the name with its blanks. A
// numeric name fails the schema with 422. Path keys such as "..", "a:b" and "..." answer 404 with
// the key quoted, and a second delete of Night also answers 404.
TEST_F(ScentRoutesTest, ProfilesWithHostileAndPunctuationOnlyNames) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"POST",
       "/config/profiles",
       R"({"name": "???", "scent_cartridge": {}})",
       {400, {{"detail", "Invalid profile name"}}}},
      {"POST",
       "/config/profiles",
       R"({"name": "../../etc/..", "scent_cartridge": {}})",
       {200, {{"ok", true}, {"name", "etc"}}}},
      {"POST",
       "/config/profiles",
       R"({"name": " Night ", "scent_cartridge": {"01": "Rain"}})",
       {200, {{"ok", true}, {"name", "Night"}}}},
      {"POST",
       "/config/profiles",
       R"({"name": "Bad", "scent_cartridge": {"01": [1]}})",
       {400, {{"detail", "'scent_cartridge' must map strings to strings"}}}},
      {"POST", "/config/profiles", R"({"name": 7, "scent_cartridge": {}})", {422, nullptr}},
      {"GET", "/config/profiles", "", {200, {{"profiles", {"Night", "etc"}}}}},
      {"GET",
       "/config/profiles/Night",
       "",
       {200, {{"schema_version", 1}, {"name", " Night "}, {"scent_cartridge", {{"01", "Rain"}}}}}},
      {"GET", "/config/profiles/..", "", {404, {{"detail", "Profile '..' not found"}}}},
      {"GET", "/config/profiles/a:b", "", {404, {{"detail", "Profile 'a:b' not found"}}}},
      {"DELETE", "/config/profiles/...", "", {404, {{"detail", "Profile '...' not found"}}}},
      {"DELETE", "/config/profiles/Night", "", {200, {{"ok", true}}}},
      {"DELETE", "/config/profiles/Night", "", {404, {{"detail", "Profile 'Night' not found"}}}},
      {"GET", "/config/profiles", "", {200, {{"profiles", {"etc"}}}}},
  };
  for (const auto& c : cases) {
    const Answer answer = call(router_, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.answer.status) << c.method << " " << c.path << " " << c.body;
    // Rows with a null expected body check only the status.
    if (!c.answer.body.is_null()) {
      EXPECT_EQ(answer.body, c.answer.body) << c.method << " " << c.path << " " << c.body;
    }
  }
}

// Out-of-range, wrongly typed and missing fields each answer 422, with the first detail entry's
// type naming the rule. An integer too large for 64 bits is still reported as not_le. A known
// shape with an unknown scent passes the schema but is refused with 400 by the cue logic. No
// datagram is sent in any case.
TEST_F(ScentRoutesTest, CueBodiesAreValidatedBeforeAnyDatagram) {
  set_cartridge({{"01", "Forest"}});
  struct Case {
    std::string body;
    std::string type;
  };
  for (const Case& c : {
           Case{R"({"cell": "Forest", "duration_s": 10000})", "value_error.number.not_le"},
           Case{R"({"cell": "Forest", "duration_s": 18446744073709551615})",
                "value_error.number.not_le"},
           Case{R"({"cell": "Forest", "duration_s": -1})", "value_error.number.not_ge"},
           Case{R"({"cell": "Forest", "duration_s": 5.5})", "type_error.integer"},
           Case{R"({"cell": "Forest", "duration_s": "5"})", "type_error.integer"},
           Case{R"({"cell": "Forest"})", "value_error.missing"},
           Case{R"({"duration_s": 5})", "value_error.missing"},
       }) {
    const Answer answer = call(router_, "POST", "/cue/scent", c.body);
    EXPECT_EQ(answer.status, 422) << c.body;
    EXPECT_EQ(answer.body["detail"][0]["type"], c.type) << c.body;
  }
  EXPECT_TRUE(received().empty());
  const Answer unknown =
      call(router_, "POST", "/cue/scent", R"({"cell": "Pine", "duration_s": 5})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, (json{{"detail", "Unknown scent 'Pine'"}}));
  EXPECT_TRUE(received().empty());
}

// The bridge simulator, started by the Studio's own ensure-running, receives the manual cues.
TEST_F(ScentRoutesTest, ManualCuesReachTheSimulatedBridge) {
  // The build folder comes from the compile-time definition that the #error above requires.
  const fs::path simulator = fs::path(OLVANTA_BUILD_DIR) / "scent-bridge-sim";
  ASSERT_TRUE(fs::exists(simulator)) << "build scent-bridge-sim first: " << simulator;
  // The executable is copied under the data folder so that its image path starts with that folder,
  // which is what Cleanup uses to pick out only this bridge.
  const fs::path exe = data_ / "bridge" / "scent-bridge";
  fs::create_directories(exe.parent_path());
  fs::copy_file(simulator, exe);
  const fs::path record = data_ / "record.jsonl";
  const int port = test::free_udp_port();
  // These are set before any route runs so that the launched simulator sees its port and record
  // file.
  setenv("SCENT_BRIDGE_SIM_PORT", std::to_string(port).c_str(), 1);
  setenv("SCENT_BRIDGE_SIM_RECORD", record.c_str(), 1);
  // Whatever happens, the bridge this test started (and only that one) is ended.
  struct Cleanup {
    int port;
    std::string root;
    // The destructor runs even when an ASSERT ends the test early. Errors from finding or ending
    // processes are swallowed so that the destructor does not throw.
    ~Cleanup() {
      try {
        for (const auto& listener : platform::find_udp_listeners("127.0.0.1", port)) {
          const auto image = platform::process_image_path(listener.pid);
          if (image && image->starts_with(root)) {
            platform::terminate_process_and_wait(listener.pid, 2.0);
          }
        }
      } catch (const std::exception&) {
      }
      unsetenv("SCENT_BRIDGE_SIM_PORT");
      unsetenv("SCENT_BRIDGE_SIM_RECORD");
    }
  } cleanup{port, data_.string()};

  // A separate bridge, state and context on the new port, so nothing listens there yet and making
  // sure the bridge runs must launch the copied executable. The logger is null.
  ScentSettings settings = settings_;
  settings.exe_path = exe.string();
  settings.udp_port = port;
  ScentBridge bridge("127.0.0.1", port, "01", "FF", false, 5ms);
  BridgeState state;
  ScentContext ctx{ctx_.program_config_path,
                   ctx_.profiles_dir,
                   ctx_.resource_dir,
                   bridge,
                   state,
                   settings,
                   locks_,
                   nullptr};
  http::Router router;
  register_scent_routes(router, ctx);
  // The cartridge is written after the routes are registered, and the scent cue still finds
  // channel 04, since the routes read the configuration file when a cue arrives.
  set_cartridge({{"04", "Forest"}});

  EXPECT_EQ(call(router, "POST", "/cue/wake").body, (json{{"ok", true}}));
  EXPECT_EQ(call(router, "POST", "/cue/scent", R"({"cell": "Forest", "duration_s": 12})").body,
            (json{{"ok", true}, {"scent", "Forest"}, {"channel", "04"}}));
  EXPECT_EQ(call(router, "POST", "/cue/stop").body, (json{{"ok", true}}));

  const auto listeners = platform::find_udp_listeners("127.0.0.1", port);
  // Exactly one listener, running the copied executable, shows that the routes launched it.
  ASSERT_EQ(listeners.size(), 1u);
  const int bridge_pid = listeners[0].pid;
  EXPECT_EQ(platform::process_image_path(bridge_pid), exe.string());

  std::vector<std::string> texts;
  // The record file is read again from the start every 10 ms, for up to 300 rounds (about 3 s),
  // until it holds eight lines. Each line is a JSON object whose "text" field is one datagram.
  for (int i = 0; i < 300 && texts.size() < 8; ++i) {
    std::this_thread::sleep_for(10ms);
    texts.clear();
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) texts.push_back(json::parse(line)["text"]);
  }
  const std::string open = "open 01FF000000\r\n";
  const std::string call_ = "call 01FF000000\r\n";
  // Three open and call pairs come before the play. "play 01FF040012" encodes channel 04 and 12
  // seconds as 0012. The stop comes last, with no pair before it.
  EXPECT_EQ(texts, (std::vector<std::string>{open, call_, open, call_, open, call_,
                                             "play 01FF040012\r\n", "stop 01FF000000\r\n"}));
}

}  // namespace
}  // namespace olv::scent
