/*
 * Tests the cartridge module. It checks how profile names become file names and keys, how profiles
 * are saved, listed, loaded and deleted, how the active cartridge in the program configuration is
 * replaced, where the scent catalogue comes from, and how manual cues reach the bridge. Most tests
 * run on ScentFixture, which writes a default program configuration into a temporary data folder
 * and binds a loopback UDP receiver on the bridge's port. Because that port is bound, the bridge
 * counts as running and cue datagrams can be read back with received(). Refusals are compared as
 * HTTP status and detail through refusal, the same mapping the server applies.
 */
#include "scent/cartridge.hpp"

#include <gtest/gtest.h>

#include "http/error_status.hpp"
#include "scent/scent_fixture.hpp"

namespace olv::scent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs fn and returns the refusal it raised.
template <class F>
std::pair<int, json> refusal(F&& fn) {
  // Only core::Error is caught, so any other exception escapes and fails the test. If fn throws
  // nothing, the result is {0, null}, which matches no expected refusal.
  try {
    fn();
  } catch (const core::Error& e) {
    return {http::error_status(e.kind()), e.detail()};
  }
  return {0, nullptr};
}

// Each time the bridge is made ready, it receives an open then a call. The "01FF" prefix comes
// from the fixture's bridge, which is constructed with "01" and "FF".
const std::string OPEN = "open 01FF000000\r\n";
const std::string CALL = "call 01FF000000\r\n";

// ---- file names

TEST(ProfileFileName, KeepsLettersDigitsBlanksUnderscoresAndHyphensOnly) {
  struct Case {
    std::string name;
    std::string file_name;
  };
  for (const Case& c : {
           Case{"Morning", "Morning"}, Case{"  Evening set  ", "Evening set"},
           Case{"mix_ed-name 2", "mix_ed-name 2"}, Case{"???", ""}, Case{"...", ""},
           Case{"   ", ""}, Case{"../../etc/passwd", "etcpasswd"}, Case{"a/b\\c:d", "abcd"},
           Case{"..\\..\\x", "x"}, Case{"tab\there\nnul\x01", "tabherenul"},
           Case{"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"},  // Hebrew
           Case{"Caf\xc3\xa9 au lait!", "Caf\xc3\xa9 au lait"},
           Case{"\xe5\x90\x8d\xe5\x89\x8d", "\xe5\x90\x8d\xe5\x89\x8d"},  // CJK
           Case{"\xf0\x9f\x8c\xb2 Forest", "Forest"},                     // emoji dropped
           Case{"\xef\xbc\x9f\xe3\x80\x80x", "x"},  // full-width question mark, ideographic space
           Case{std::string(300, 'a'), ""},         // too long for a file name
       }) {
    // The input is streamed so that a failing case shows which name failed.
    EXPECT_EQ(profile_file_name(c.name), c.file_name) << c.name;
  }
}

// Inner dots, a leading dot or a leading hyphen are accepted. Empty names, names made only of
// dots, slashes, backslashes, a colon, a newline, NUL and DEL are refused.
TEST(ProfileKey, OnlyNamesThatStayInTheFolder) {
  for (const std::string name : {"Forest", "Evening set", "a.b", ".hidden", "-x"}) {
    EXPECT_TRUE(is_profile_key(name)) << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "....", "../x", "a/b", "a\\b", "c:d", "x\n",
                                std::string("a\0b", 3), "del\x7f"}) {
    EXPECT_FALSE(is_profile_key(name)) << name;
  }
}

// ---- profiles

using ProfilesTest = ScentFixture;

// save_profile returns the sanitised name, which is the key used to list, load and delete. The
// loaded document has schema_version 1, the name and the cartridge. Once a profile is deleted,
// both loading and deleting it answer 404. The log shows one line per save, including the
// replacing save, and one for the delete, but nothing for the refusals.
TEST_F(ProfilesTest, SaveListLoadDelete) {
  const json cartridge = {{"01", "Forest"}, {"02", "Sea"}};
  EXPECT_EQ(save_profile(ctx_, "  Forest mix  ", cartridge), "Forest mix");
  // The trimmed name from the line above is the same key, so this save overwrites that file, and
  // the load below returns the Rain cartridge.
  EXPECT_EQ(save_profile(ctx_, "Forest mix", {{"01", "Rain"}}), "Forest mix");  // replaces
  EXPECT_EQ(save_profile(ctx_, "\xd7\xa2\xd7\xa8\xd7\x91", cartridge), "\xd7\xa2\xd7\xa8\xd7\x91");
  EXPECT_EQ(list_profiles(ctx_),
            (std::vector<std::string>{"Forest mix", "\xd7\xa2\xd7\xa8\xd7\x91"}));
  EXPECT_EQ(
      load_profile(ctx_, "Forest mix"),
      (json{{"schema_version", 1}, {"name", "Forest mix"}, {"scent_cartridge", {{"01", "Rain"}}}}));
  EXPECT_EQ(load_profile(ctx_, "\xd7\xa2\xd7\xa8\xd7\x91")["name"], "\xd7\xa2\xd7\xa8\xd7\x91");

  delete_profile(ctx_, "Forest mix");
  EXPECT_EQ(list_profiles(ctx_), std::vector<std::string>{"\xd7\xa2\xd7\xa8\xd7\x91"});
  EXPECT_EQ(refusal([&] { load_profile(ctx_, "Forest mix"); }),
            (std::pair<int, json>{404, "Profile 'Forest mix' not found"}));
  EXPECT_EQ(refusal([&] { delete_profile(ctx_, "Forest mix"); }),
            (std::pair<int, json>{404, "Profile 'Forest mix' not found"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"info: Cartridge profile saved: 'Forest mix'",
                                            "info: Cartridge profile saved: 'Forest mix'",
                                            "info: Cartridge profile saved: "
                                            "'\xd7\xa2\xd7\xa8\xd7\x91'",
                                            "info: Cartridge profile deleted: 'Forest mix'"}));
}

// The file key is trimmed, but the stored "name" keeps the blanks as passed, so a load by
// "Evening" returns "  Evening  ".
TEST_F(ProfilesTest, NameKeepsItsBlanksInTheDocument) {
  save_profile(ctx_, "  Evening  ", json::object());
  EXPECT_EQ(load_profile(ctx_, "Evening")["name"], "  Evening  ");
}

// Names that sanitise to nothing and a cartridge with a non-string value are each refused with 400
// before any file is written.
TEST_F(ProfilesTest, RefusedSavesWriteNothing) {
  struct Case {
    std::string name;
    json cartridge;
    std::pair<int, json> answer;
  };
  for (const Case& c : {
           Case{"???", json::object(), {400, "Invalid profile name"}},
           Case{"...", json::object(), {400, "Invalid profile name"}},
           Case{"/", json::object(), {400, "Invalid profile name"}},
           Case{"\x01\x02", json::object(), {400, "Invalid profile name"}},
           Case{"Good", {{"01", 5}}, {400, "'scent_cartridge' must map strings to strings"}},
       }) {
    EXPECT_EQ(refusal([&] { save_profile(ctx_, c.name, c.cartridge); }), c.answer) << c.name;
  }
  // The listing stays empty, and the folder count below shows that no profile file appeared.
  EXPECT_TRUE(list_profiles(ctx_).empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "config"), fs::directory_iterator()),
            2);  // program_config.ovc and the (empty) profiles folder
}

TEST_F(ProfilesTest, HostileNamesNameNoProfile) {
  // Documents that a path could reach outside the profiles folder.
  save_profile(ctx_, "inside", json::object());
  // These copies are valid profile documents where "../outside" and "../../outside" would land if
  // a name were used as a path relative to the profiles folder.
  fs::copy_file(ctx_.profiles_dir / "inside.ovs", data_ / "config" / "outside.ovs");
  fs::copy_file(ctx_.profiles_dir / "inside.ovs", data_ / "outside.ovs");
  // The configuration text is captured so that the check after the loop shows "../program_config"
  // left it untouched.
  const std::string before = read_file(ctx_.program_config_path);
  for (const std::string& name : std::vector<std::string>{
           "../outside", "../../outside", "..", "...", "..\\outside", "c:outside",
           "../program_config", "inside\n", std::string("inside\0", 7), ""}) {
    EXPECT_EQ(refusal([&] { load_profile(ctx_, name); }).first, 404) << name;
    EXPECT_EQ(refusal([&] { delete_profile(ctx_, name); }).first, 404) << name;
  }
  EXPECT_TRUE(fs::exists(data_ / "config" / "outside.ovs"));
  EXPECT_TRUE(fs::exists(data_ / "outside.ovs"));
  EXPECT_EQ(read_file(ctx_.program_config_path), before);
  EXPECT_EQ(list_profiles(ctx_), std::vector<std::string>{"inside"});
}

// The file parses as JSON but fails validation because its name is empty. That counts as a server
// error (500) carrying the reason, unlike 404 for a missing profile and 400 for bad input.
TEST_F(ProfilesTest, CorruptedProfileIsAServerError) {
  fs::create_directories(ctx_.profiles_dir);
  std::ofstream(ctx_.profiles_dir / "broken.ovs") << "{\"schema_version\": 1, \"name\": \"\"}";
  const auto [status, detail] = refusal([&] { load_profile(ctx_, "broken"); });
  EXPECT_EQ(status, 500);
  EXPECT_EQ(detail, "Profile 'broken' is corrupted: 'name' must be a non-empty string");
}

// ---- active cartridge and catalogue

using CartridgeTest = ScentFixture;

// Only the cartridge section changes; the bridge section keeps udp_port 5000. Channel "7" is
// stored here even though a cue on it is refused later, so storing does not check the channel
// format.
TEST_F(CartridgeTest, ReplacesTheActiveCartridge) {
  replace_active_cartridge(ctx_, {{"01", "Forest"}, {"7", "Sea"}});
  const json document = program_config_document(ctx_);
  EXPECT_EQ(document["scent_cartridge"], (json{{"01", "Forest"}, {"7", "Sea"}}));
  EXPECT_EQ(document["scent_bridge"]["udp_port"], 5000);
  EXPECT_EQ(log_, std::vector<std::string>{
                      "info: Cartridge config saved: {\"01\":\"Forest\",\"7\":\"Sea\"}"});
}

// The cartridge is validated before anything is written, so the file bytes stay identical after
// the refusal.
TEST_F(CartridgeTest, InvalidCartridgeLeavesTheFileAsItWas) {
  set_cartridge({{"01", "Forest"}});
  const std::string before = read_file(ctx_.program_config_path);
  EXPECT_EQ(refusal([&] {
              replace_active_cartridge(ctx_, {{"01", 5}});
            }),
            (std::pair<int, json>{400, "'scent_cartridge' must map strings to strings"}));
  EXPECT_EQ(read_file(ctx_.program_config_path), before);
}

// A configuration holding only schema_version makes both reading and replacing fail with 500, so a
// replace does not overwrite a broken file.
TEST_F(CartridgeTest, BrokenConfigurationIsAServerError) {
  std::ofstream(ctx_.program_config_path) << "{\"schema_version\": 1}";
  EXPECT_EQ(refusal([&] { program_config_document(ctx_); }).first, 500);
  EXPECT_EQ(refusal([&] { replace_active_cartridge(ctx_, json::object()); }).first, 500);
}

// With no catalogue file and an empty cartridge, the catalogue is an empty list. Otherwise the
// cartridge's scent names are used. A CSV file takes precedence over the cartridge, and a JSON
// file over both; the JSON is returned with extra keys such as version intact.
TEST_F(CartridgeTest, CatalogueSourcesInPrecedence) {
  EXPECT_EQ(load_scent_catalog(ctx_), (json{{"scents", json::array()}}));
  set_cartridge({{"02", "Sea"}, {"01", "Forest"}});
  EXPECT_EQ(load_scent_catalog(ctx_), (json{{"scents", {"Forest", "Sea"}}}));

  fs::create_directories(ctx_.resource_dir / "config");
  std::ofstream(ctx_.resource_dir / "config" / "scent_catalog.csv")
      << "Code,Scent Name,Variant\r\n1, Rose ,Damask\r\n2,Pine,\r\n";
  EXPECT_EQ(load_scent_catalog(ctx_), (json{{"scents", {"Rose Damask", "Pine"}}}));

  std::ofstream(ctx_.resource_dir / "config" / "scent_catalog.json")
      << R"({"scents": ["Amber"], "version": 3})";
  EXPECT_EQ(load_scent_catalog(ctx_), (json{{"scents", {"Amber"}}, {"version", 3}}));
}

TEST_F(CartridgeTest, UnusableCatalogueFilesAreServerErrors) {
  fs::create_directories(ctx_.resource_dir / "config");
  // The header lacks a "Scent Name" column, so the CSV cannot be used, and the load fails with
  // 500.
  std::ofstream(ctx_.resource_dir / "config" / "scent_catalog.csv") << "Name,Kind\nRose,x\n";
  EXPECT_EQ(refusal([&] { load_scent_catalog(ctx_); }).first, 500);
  std::ofstream(ctx_.resource_dir / "config" / "scent_catalog.json") << "{\"scents\": [";
  EXPECT_EQ(refusal([&] { load_scent_catalog(ctx_); }).first, 500);
}

// Columns are found by header name in any order. Quoted fields may hold commas, doubled quotes and
// newlines, blank lines are skipped, and a last line without a newline is read. So "Dark,
// smoky",Cedar gives "Cedar Dark, smoky". Empty text, or a header without a Variant column,
// throws.
TEST(ScentCatalogCsv, ReadsQuotedFieldsAndKeepsFileOrder) {
  const std::string text =
      "\"Variant\",Scent Name,Notes\n"
      "\"Dark, smoky\",Cedar,\"says \"\"hi\"\"\"\n"
      "\n"
      ",  Lavender  ,\n"
      "\"two\nlines\",Mint\n"
      "Fresh,Lemon";
  EXPECT_EQ(parse_scent_catalog_csv(text),
            (std::vector<std::string>{"Cedar Dark, smoky", "Lavender", "Mint two\nlines",
                                      "Lemon Fresh"}));
  EXPECT_THROW(parse_scent_catalog_csv(""), std::runtime_error);
  EXPECT_THROW(parse_scent_catalog_csv("Scent Name\nRose\n"), std::runtime_error);
}

// ---- manual cues

using CueTest = ScentFixture;

TEST_F(CueTest, WakeAndStopReachTheBridge) {
  // A wake sends one open and call pair. The stop that follows sends only its own datagram,
  // without another pair.
  cue_wake(ctx_);
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL}));
  cue_stop(ctx_);
  EXPECT_EQ(received(), std::vector<std::string>{"stop 01FF000000\r\n"});
}

// Rose is held on channels 05 and 02, and the cue picks 02. The play text is the fixture's prefix
// followed by the two-digit channel and a four-digit duration: Forest for 5 s gives "01FF" + "03"
// + "0005". Here the first cue sends two open and call pairs, and the second cue sends one.
TEST_F(CueTest, ScentPlaysTheFirstChannelHoldingIt) {
  set_cartridge({{"05", "Rose"}, {"03", "Forest"}, {"02", "Rose"}});
  EXPECT_EQ(cue_scent(ctx_, "Forest", 5), "03");
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL, OPEN, CALL, "play 01FF030005\r\n"}));
  EXPECT_EQ(cue_scent(ctx_, "Rose", 0), "02");
  EXPECT_EQ(received(), (std::vector<std::string>{OPEN, CALL, "play 01FF020000\r\n"}));
}

// Scent lookup is exact and case-sensitive, so "forest" and " Forest" are unknown (400). Channels
// "7" and "1a" are stored but rejected at cue time with 500, and so is a duration above 9999. No
// datagram is sent and the bridge is still not ready, so these checks come before the bridge is
// started.
TEST_F(CueTest, RefusedCuesSendNothing) {
  set_cartridge({{"01", "Forest"}, {"7", "Sea"}, {"1a", "Rain"}});
  struct Case {
    std::string cell;
    int duration_s;
    std::pair<int, json> answer;
  };
  for (const Case& c : {
           Case{"Pine", 5, {400, "Unknown scent 'Pine'"}},
           Case{"forest", 5, {400, "Unknown scent 'forest'"}},
           Case{" Forest", 5, {400, "Unknown scent ' Forest'"}},
           Case{"Sea", 5, {500, "channel must be 2-digit string, e.g. '09'"}},
           Case{"Rain", 5, {500, "channel must be 2-digit string, e.g. '09'"}},
           Case{"Forest", 10000, {500, "duration_s must be 0..9999"}},
       }) {
    EXPECT_EQ(refusal([&] { cue_scent(ctx_, c.cell, c.duration_s); }), c.answer) << c.cell;
  }
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(bridge_.ready());
}

TEST_F(CueTest, BridgeThatCannotStartFailsTheCueAndSendsNothing) {
  set_cartridge({{"01", "Forest"}});
  // Nothing listens on the bridge's port, and the bridge is not installed.
  settings_.udp_port = test::free_udp_port();
  const std::string missing = "Bridge EXE not found: " + settings_.exe_path;
  EXPECT_EQ(refusal([&] { cue_wake(ctx_); }), (std::pair<int, json>{500, missing}));
  EXPECT_EQ(refusal([&] { cue_stop(ctx_); }), (std::pair<int, json>{500, missing}));
  EXPECT_EQ(refusal([&] { cue_scent(ctx_, "Forest", 5); }), (std::pair<int, json>{500, missing}));
  EXPECT_TRUE(received().empty());
  EXPECT_FALSE(bridge_.ready());
}

}  // namespace
}  // namespace olv::scent
