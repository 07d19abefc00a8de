/*
 * Checks how the program configuration document is read, validated, written and reloaded. Each
 * refused case copies one valid baseline document and changes it, then uses outcome_of to capture
 * the exact thrown error type and its full message. The checks run in a fixed order, and only the
 * first problem found is reported. Accepted documents are also tested: edge port values, free-form
 * cartridge keys and untrimmed text must survive conversion back to a dictionary. The remaining
 * tests cover the sorted, indented file written for the defaults, save-and-load stability, and a
 * save that refuses an invalid record.
 */
#include "content/program_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeindex>
#include <vector>

#include "schema_test_support.hpp"

namespace olv::content {
namespace {

namespace fs = std::filesystem;
using test::outcome_of;
using test::read_bytes;
using test::TempFolder;

// The expected error kinds are compared with the dynamic type of the thrown error, so each row
// must name the exact subclass, not a base class.
const std::type_index MALFORMED = typeid(MalformedDataError);
const std::type_index UNSUPPORTED = typeid(UnsupportedSchemaVersionError);

// This baseline passes every check, so in each refused case the error comes from the fields that
// case changes.
json valid_document() {
  return json::parse(R"({
    "schema_version": 1,
    "transport": "companion",
    "reference_clips_path": "/data/Olvanta/reference_clips",
    "scent_cartridge": {"01": "Forest"},
    "scent_bridge": {"udp_host": "127.0.0.1", "udp_port": 5000, "site": "01", "device": "FF"},
    "http": {"port": 8765}
  })");
}

// One table row: a change to apply to a fresh copy of the baseline, plus the exact error type and
// full message it must produce.
struct RefusedCase {
  const char* name;
  std::function<void(json&)> change;
  std::type_index kind;
  const char* message;
};

// Rows that break two fields at once, such as "transport blank before broken bridge", fix the
// check order: version, unknown top-level keys, transport, reference_clips_path, scent_cartridge,
// scent_bridge (its unknown keys, udp_host, then udp_port type before range, site, device), and
// http last. A version of 2 beats an unknown field and gives the unsupported kind. Unknown keys
// are listed sorted, so clip_map comes before config_version.
TEST(ProgramConfigFromDict, RefusesEachProblemWithItsMessageFirstProblemFirst) {
  const std::vector<RefusedCase> cases = {
      {"array", [](json& d) { d = json::array(); }, MALFORMED,
       "top-level document must be a JSON object"},
      {"newer version with unknown field",
       [](json& d) { d["schema_version"] = 2, d["clip_map"] = json::object(); }, UNSUPPORTED,
       "unsupported schema_version 2 (this code supports 1)"},
      {"version 1.0", [](json& d) { d["schema_version"] = 1.0; }, UNSUPPORTED,
       "schema_version must be an integer, got 1.0"},
      {"retired clip_map", [](json& d) { d["clip_map"] = json::object(); }, MALFORMED,
       "'.ovc' document has unknown field(s): clip_map"},
      {"two unknown fields and a bad transport",
       [](json& d) { d["config_version"] = 1, d["clip_map"] = 1, d["transport"] = ""; }, MALFORMED,
       "'.ovc' document has unknown field(s): clip_map, config_version"},
      {"transport blank before broken bridge",
       [](json& d) { d["transport"] = "  ", d.erase("scent_bridge"); }, MALFORMED,
       "'transport' must be a non-empty string"},
      {"transport absent", [](json& d) { d.erase("transport"); }, MALFORMED,
       "'transport' must be a non-empty string"},
      {"reference_clips_path number", [](json& d) { d["reference_clips_path"] = 5; }, MALFORMED,
       "'reference_clips_path' must be a non-empty string"},
      {"scent_cartridge absent", [](json& d) { d.erase("scent_cartridge"); }, MALFORMED,
       "'scent_cartridge' must be an object"},
      {"scent_cartridge list", [](json& d) { d["scent_cartridge"] = json::array(); }, MALFORMED,
       "'scent_cartridge' must be an object"},
      {"scent_cartridge number value",
       [](json& d) {
         // The key is a valid string but the value is a number, so the map check must look at
         // values and not only at the container.
         d["scent_cartridge"] = {{"01", 5}};
       },
       MALFORMED, "'scent_cartridge' must map strings to strings"},
      {"scent_bridge absent", [](json& d) { d.erase("scent_bridge"); }, MALFORMED,
       "'scent_bridge' must be an object"},
      {"scent_bridge text", [](json& d) { d["scent_bridge"] = "127.0.0.1:5000"; }, MALFORMED,
       "'scent_bridge' must be an object"},
      {"extra key in scent_bridge before bad host",
       [](json& d) { d["scent_bridge"]["baud"] = 9600, d["scent_bridge"]["udp_host"] = ""; },
       MALFORMED, "'scent_bridge' has unknown field(s): baud"},
      {"udp_host blank before bad port",
       [](json& d) { d["scent_bridge"]["udp_host"] = " ", d["scent_bridge"]["udp_port"] = 0; },
       MALFORMED, "'udp_host' must be a non-empty string"},
      {"udp_port absent", [](json& d) { d["scent_bridge"].erase("udp_port"); }, MALFORMED,
       "'scent_bridge.udp_port' must be an integer"},
      {"udp_port text", [](json& d) { d["scent_bridge"]["udp_port"] = "5000"; }, MALFORMED,
       "'scent_bridge.udp_port' must be an integer"},
      {"udp_port 0", [](json& d) { d["scent_bridge"]["udp_port"] = 0; }, MALFORMED,
       "'scent_bridge.udp_port' must be between 1 and 65535"},
      {"udp_port 65536 before bad site",
       [](json& d) { d["scent_bridge"]["udp_port"] = 65536, d["scent_bridge"]["site"] = ""; },
       MALFORMED, "'scent_bridge.udp_port' must be between 1 and 65535"},
      {"site blank before bad device",
       [](json& d) { d["scent_bridge"]["site"] = "\t", d["scent_bridge"].erase("device"); },
       MALFORMED, "'site' must be a non-empty string"},
      {"device absent", [](json& d) { d["scent_bridge"].erase("device"); }, MALFORMED,
       "'device' must be a non-empty string"},
      {"bridge problem before http problem",
       [](json& d) { d["scent_bridge"]["device"] = 1, d.erase("http"); }, MALFORMED,
       "'device' must be a non-empty string"},
      {"http absent", [](json& d) { d.erase("http"); }, MALFORMED, "'http' must be an object"},
      {"http null", [](json& d) { d["http"] = nullptr; }, MALFORMED, "'http' must be an object"},
      {"extra key in http", [](json& d) { d["http"]["host"] = "0.0.0.0"; }, MALFORMED,
       "'http' has unknown field(s): host"},
      {"http.port 0", [](json& d) { d["http"]["port"] = 0; }, MALFORMED,
       "'http.port' must be between 1 and 65535"},
      {"http.port 70000", [](json& d) { d["http"]["port"] = 70000; }, MALFORMED,
       "'http.port' must be between 1 and 65535"},
      {"http.port -1", [](json& d) { d["http"]["port"] = -1; }, MALFORMED,
       "'http.port' must be between 1 and 65535"},
      {"http.port 8765.0", [](json& d) { d["http"]["port"] = 8765.0; }, MALFORMED,
       "'http.port' must be an integer"},
      {"http.port true", [](json& d) { d["http"]["port"] = true; }, MALFORMED,
       "'http.port' must be an integer"},
      {"http.port absent", [](json& d) { d["http"].erase("port"); }, MALFORMED,
       "'http.port' must be an integer"},
  };
  for (const auto& c : cases) {
    // Every row runs inside this one test, so the trace adds the row's name to any failure report.
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh baseline, so a change made for an earlier row never leaks into
    // a later one.
    json data = valid_document();
    c.change(data);
    const auto outcome = outcome_of([&] { program_config_from_dict(data); });
    // ASSERT returns from the whole test, so a row that throws nothing stops the loop before the
    // empty optional is dereferenced.
    ASSERT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(*outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
  }
}

// Both port limits are inclusive: 1 and 65535 pass. Cartridge keys need no fixed width, since "7"
// sits next to "01". The non-empty check ignores surrounding spaces but does not trim the stored
// value.
TEST(ProgramConfigFromDict, AcceptsPortLimitsOpenCartridgeKeysAndKeepsTextAsStored) {
  json data = valid_document();
  data["http"]["port"] = 65535;
  data["scent_bridge"]["udp_port"] = 1;
  data["scent_cartridge"] = {{"01", "Forest"}, {"7", "Sea"}};
  data["transport"] = " companion ";
  const ProgramConfig config = program_config_from_dict(data);
  EXPECT_EQ(config.http.port, 65535);
  EXPECT_EQ(config.scent_bridge.udp_port, 1);
  EXPECT_EQ(config.scent_cartridge,
            (std::map<std::string, std::string>{{"01", "Forest"}, {"7", "Sea"}}));
  EXPECT_EQ(config.transport, " companion ");
  // Converting the parsed record back must reproduce the input exactly, so no field is dropped or
  // normalised on the way through.
  EXPECT_EQ(program_config_to_dict(config), data);
}

TEST(ProgramConfig, DefaultDocumentIsWrittenInCanonicalFormAndLoadsBack) {
  TempFolder folder;
  const ProgramConfig defaults = default_program_config(folder.path());
  const fs::path path = folder / "config" / "program_config.ovc";
  save_program_config(path, defaults);

  // The clip path goes through json dump so the expected text quotes and escapes it exactly as the
  // writer does, including any backslashes in the path.
  const std::string clips = (folder.path() / "reference_clips").string();
  // The expected file has keys sorted alphabetically at every level, two-space indentation, an
  // empty cartridge written as {}, and a final newline.
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"http\": {\n"
            "    \"port\": 8765\n"
            "  },\n"
            "  \"reference_clips_path\": " +
                json(clips).dump() +
                ",\n"
                "  \"scent_bridge\": {\n"
                "    \"device\": \"FF\",\n"
                "    \"site\": \"01\",\n"
                "    \"udp_host\": \"127.0.0.1\",\n"
                "    \"udp_port\": 5000\n"
                "  },\n"
                "  \"scent_cartridge\": {},\n"
                "  \"schema_version\": 1,\n"
                "  \"transport\": \"companion\"\n"
                "}\n");
  // Loading the written file must give a record equal to the defaults, so the canonical form loses
  // nothing.
  EXPECT_EQ(load_program_config(path), defaults);
}

TEST(ProgramConfig, DefaultReferenceFolderIsAbsoluteEvenForARelativeDataFolder) {
  const ProgramConfig config = default_program_config("relative/data");
  EXPECT_TRUE(fs::path(config.reference_clips_path).is_absolute());
  // A relative data folder is resolved against the current working directory, and reference_clips
  // is appended under it.
  EXPECT_EQ(fs::path(config.reference_clips_path),
            fs::absolute(fs::path("relative/data") / "reference_clips"));
}

TEST(ProgramConfig, ChangedCartridgeSurvivesSaveAndLoad) {
  TempFolder folder;
  const fs::path path = folder / "program_config.ovc";
  ProgramConfig config = default_program_config(folder.path());
  // The second value holds non-ASCII UTF-8 bytes, so the byte check below also covers how
  // non-ASCII text is written.
  config.scent_cartridge = {{"01", "Forest"}, {"12", "Caf\xC3\xA9"}};
  save_program_config(path, config);
  const std::string first = read_bytes(path);
  // Saving a freshly loaded record must rewrite the same bytes, so load followed by save is stable
  // and does not keep changing the file.
  save_program_config(path, load_program_config(path));
  EXPECT_EQ(read_bytes(path), first);
  EXPECT_EQ(load_program_config(path), config);
}

TEST(ProgramConfig, SaveRefusesARecordItsLoaderWouldRefuse) {
  TempFolder folder;
  const fs::path path = folder / "program_config.ovc";
  ProgramConfig config = default_program_config(folder.path());
  config.http.port = 0;
  EXPECT_EQ(outcome_of([&] { save_program_config(path, config); }).message,
            "'http.port' must be between 1 and 65535");
  // Validation happens before anything touches the disk, so a refused save leaves no file behind.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace olv::content
