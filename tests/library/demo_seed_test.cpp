// Demo seeding on a temporary data folder with the library's functions passed in, the built-in
// asset rule, and the demo payload shipped in the repository.
#include "library/demo_seed.hpp"
#include "build_dirs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "content/media.hpp"
#include "library/cms_library.hpp"
#include "library/reference_preview_registry.hpp"
#include "core/logging.hpp"
#include "support/studio_process.hpp"

namespace olv::library {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using olv::test::read_file;
using olv::test::TempDir;

// DEMO holds the demo clip id as a std::string, so it can be compared with json values and joined
// into the expected error text below.
const std::string DEMO(DEMO_CLIP_ID);
// Every asset in the template shares this 64-character sha256 value, and the marker test expects
// it copied unchanged into each media row.
const std::string SHA(64, 'c');

// Creates any missing parent folders first, so a test can write into config/ or reference_clips/
// under a fresh temporary folder. Truncate mode makes a second write replace the earlier content
// rather than append to it.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Builds one language row whose source_path equals its filename. Size and sha are json so that
// callers can pass null or 0 and exercise the fingerprint checks.
json asset(const std::string& language, const std::string& filename, json size = 1000,
           json sha = SHA) {
  return {{"language", language},
          {"source_path", filename},
          {"filename", filename},
          {"size_bytes", size},
          {"sha256", sha}};
}

// A template that passes every check: the demo clip id, a null clip_number for the seeder to fill,
// and exactly EN, ES, FR and NL with their built-in filenames. The per-row expectations in the
// tests index these four rows by position, so their order matters.
json valid_template() {
  return {{"schema_version", 1},
          {"clip_id", DEMO},
          {"clip_number", nullptr},
          {"display_name", "Olvanta Intro"},
          {"projection", "equirect180"},
          {"stereo", "sbs"},
          {"reference_media", {{"filename", "Olvanta_Intro_Reference.mp4"}}},
          {"thumbnail", nullptr},
          {"languages",
           {asset("EN", "EN_Olvanta_Intro.mp4"), asset("ES", "ES_Olvanta_Intro.mp4"),
            asset("FR", "FR_Olvanta_Intro.mp4"), asset("NL", "NL_Olvanta_Intro.mp4")}},
          {"cues", {{{"time_s", 4.0}, {"type", "scent"}, {"scent", "Forest"}, {"duration_s", 3}}}},
          {"chapters", json::array()}};
}

// Each test gets its own temporary data folder with payload, clips, reference and config paths.
// The marker and counter files live under config/, which exists only once something writes there.
class DemoSeed : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path payload = tmp.path() / "demo";
  fs::path clips = tmp.path() / "clips";
  fs::path references = tmp.path() / "reference_clips";
  fs::path marker = tmp.path() / "config" / "demo_seed.json";
  fs::path counter = tmp.path() / "config" / "clip_number_counter.json";
  // The seeder writes the clip into clips under the template's own file name, so the tests check
  // for and delete this path.
  fs::path seeded_clip = clips / std::string(DEMO_TEMPLATE_NAME);
  core::Logger logger{"olvanta.demo_seed"};
  // Kept as a member std::function so that a test can reassign it before calling seed(), as the
  // failure case does to make scanning throw.
  std::function<std::vector<content::MediaClip>()> scan = [this] {
    return scan_media_library(clips);
  };

  // Writes the template as JSON indented by two spaces into the payload folder. Unless
  // with_reference is false, it also writes a file under the name that reference_media gives, so
  // reference_present can be checked both ways.
  void install(const json& document, bool with_reference = true) {
    write_file(payload / std::string(DEMO_TEMPLATE_NAME), document.dump(2));
    if (with_reference) write_file(references / "Olvanta_Intro_Reference.mp4", "video");
  }
  // Passes the library functions into the seeder. The number callback runs next_clip_number on
  // this fixture's counter against the clips found, and the store callback persists the counter.
  // The version "9.9.9" and the fixed UTC instant make the marker contents exact.
  DemoSeedResult seed() {
    return seed_demo_if_needed(
        payload, clips, references, marker,
        [this](std::span<const content::MediaClip> existing) {
          return next_clip_number(counter, existing);
        },
        [this](std::int64_t next) { store_clip_number_counter(counter, next); }, scan, "9.9.9",
        logger, std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5));
  }
};

// With the counter at 7 and no clips on disk, next_clip_number gives the largest of 7, 0+1 and 1,
// which is 7. Storing then advances the counter to 8.
TEST_F(DemoSeed, SeedsOnceWithTheNextNumberAndWritesTheMarker) {
  install(valid_template());
  write_file(counter, R"({"next_clip_number": 7})");
  const auto result = seed();
  EXPECT_EQ(result.status, "seeded");
  EXPECT_EQ(result.clip_number, 7);
  EXPECT_EQ(result.path, seeded_clip.string());
  EXPECT_EQ(result.reference_present, true);
  ASSERT_TRUE(result.media);
  EXPECT_EQ(result.media->size(), 4u);

  // The saved clip must equal the template with only clip_number filled in, so the seeder rewrites
  // no other field.
  const auto clip = content::load_media(seeded_clip);
  EXPECT_EQ(clip.clip_id, DEMO);
  EXPECT_EQ(clip.clip_number, 7);
  auto expected = content::media_from_dict(valid_template());
  expected.clip_number = 7;
  EXPECT_EQ(clip, expected);
  EXPECT_EQ(read_clip_number_counter(counter), 8);

  // The marker records the clip id, the assigned number, the fixed instant as an ISO UTC string,
  // the version passed in, and one row per language.
  const json m = json::parse(read_file(marker));
  EXPECT_EQ(m["clip_id"], DEMO);
  EXPECT_EQ(m["clip_number"], 7);
  EXPECT_EQ(m["seeded_at_utc"], "2026-03-04T05:00:00Z");
  EXPECT_EQ(m["studio_version"], "9.9.9");
  ASSERT_EQ(m["media"].size(), 4u);
  // The fourth row is NL because the rows follow the template's language order, and each demo
  // filename is flagged player_builtin.
  EXPECT_EQ(
      m["media"][3],
      json({{"filename", "NL_Olvanta_Intro.mp4"}, {"sha256", SHA}, {"player_builtin", true}}));
  // The marker file must match its canonical serialization byte for byte.
  EXPECT_EQ(read_file(marker), content::dumps_canonical(m));

  // Present now; after deletion the marker keeps it from coming back.
  EXPECT_EQ(seed().status, "present");
  // Deleting only the clip leaves the marker behind, and that yields already_seeded, so a clip the
  // operator removed is not recreated.
  fs::remove(seeded_clip);
  EXPECT_EQ(seed().status, "already_seeded");
  EXPECT_FALSE(fs::exists(seeded_clip));
  // With both gone, the next start seeds it again.
  fs::remove(marker);
  EXPECT_EQ(seed().status, "seeded");
}

// Each case changes one thing in a valid template. Asset problems give payload_invalid with
// per-row errors and no top-level error. Document problems give template_invalid with an error
// message and no rows checked.
TEST_F(DemoSeed, RefusesTemplatesThatAreNotTheBuiltInSet) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> row_errors;  // per verification row, "" for ok
  } cases[] = {
      {"English asset under another name",
       [](json& t) { t["languages"][0]["filename"] = "EN_Intro.mp4"; },
       "payload_invalid",
       std::nullopt,
       {"filename 'EN_Intro.mp4' != Player built-in 'EN_Olvanta_Intro.mp4'", "", "", ""}},
      {"Dutch missing",
       [](json& t) { t["languages"].erase(3); },
       "payload_invalid",
       std::nullopt,
       {"", "", "", "missing"}},
      {"a fifth language",
       [](json& t) { t["languages"].push_back(asset("DE", "DE_Olvanta_Intro.mp4")); },
       "payload_invalid",
       std::nullopt,
       {"", "", "", "", "not a demo language"}},
      {"no fingerprint",
       [](json& t) { t["languages"][1]["sha256"] = nullptr; },
       "payload_invalid",
       std::nullopt,
       {"", "missing size/sha256 fingerprint", "", ""}},
      {"size 0 counts as absent",
       [](json& t) { t["languages"][2]["size_bytes"] = 0; },
       "payload_invalid",
       std::nullopt,
       {"", "", "missing size/sha256 fingerprint", ""}},
      {"no languages",
       [](json& t) { t["languages"] = json::array(); },
       "payload_invalid",
       std::nullopt,
       {"missing", "missing", "missing", "missing"}},
      {"another clip id",
       [](json& t) { t["clip_id"] = "11111111-1111-4111-8111-111111111111"; },
       "template_invalid",
       "clip_id '11111111-1111-4111-8111-111111111111' != '" + DEMO + "'",
       {}},
      {"not a clip document",
       [](json& t) { t["vr_sync_id"] = 3; },
       "template_invalid",
       "'.ovm' document has unknown field(s): vr_sync_id",
       {}},
  };
  // install overwrites the previous case's template and reference file because write_file
  // truncates, so the cases do not leak into one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json t = valid_template();
    c.change(t);
    install(t);
    const auto result = seed();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    // An empty row_errors marks a template_invalid case, whose media rows are not checked.
    if (!c.row_errors.empty()) {
      ASSERT_TRUE(result.media);
      // Rows cover the four expected demo languages plus any extra: removing every language still
      // gives four "missing" rows, and a fifth language adds a fifth row flagged as not a demo
      // language.
      ASSERT_EQ(result.media->size(), c.row_errors.size());
      for (std::size_t i = 0; i < c.row_errors.size(); ++i) {
        // A row counts as ok exactly when its expected error text is empty; a missing error reads
        // as "".
        EXPECT_EQ((*result.media)[i].ok, c.row_errors[i].empty()) << i;
        EXPECT_EQ((*result.media)[i].error.value_or(""), c.row_errors[i]) << i;
      }
    }
    // A refused template must write nothing. This test never writes the counter, so its absence
    // shows that the store callback was not called.
    EXPECT_FALSE(fs::exists(seeded_clip));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(counter));
  }
}

TEST_F(DemoSeed, NeverOverwritesAndNeverFails) {
  // No template installed.
  EXPECT_EQ(seed().status, "no_payload");

  // A demo clip already in the library (even a broken one) stays untouched, without a marker.
  install(valid_template());
  // Any file at the seeded path, even one that does not parse, counts as present. The seeder
  // neither reads nor replaces it and writes no marker.
  write_file(seeded_clip, "operator's own bytes");
  auto result = seed();
  EXPECT_EQ(result.status, "present");
  EXPECT_EQ(read_file(seeded_clip), "operator's own bytes");
  fs::remove(seeded_clip);

  // A marker that does not name the demo, or does not parse, counts as absent.
  write_file(marker, "[not an object]");
  fs::remove(references / "Olvanta_Intro_Reference.mp4");
  result = seed();
  EXPECT_EQ(result.status, "seeded");
  EXPECT_EQ(result.reference_present, false);
  // No counter file has been written and no clip holds a number, so the next number is the floor
  // of 1.
  EXPECT_EQ(result.clip_number, 1);
  fs::remove(seeded_clip);
  fs::remove(marker);

  // A failure inside the library functions is reported, never thrown, and writes nothing.
  scan = []() -> std::vector<content::MediaClip> {
    throw fs::filesystem_error("scan failed", std::make_error_code(std::errc::io_error));
  };
  result = seed();
  EXPECT_EQ(result.status, "error");
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.error->starts_with("FileSystemError: ")) << *result.error;
  EXPECT_FALSE(fs::exists(seeded_clip));
  EXPECT_FALSE(fs::exists(marker));
  // An error result serializes to just clip_id, status and error, with no number, path or media
  // rows.
  EXPECT_EQ(result.to_json(),
            json({{"clip_id", DEMO}, {"status", "error"}, {"error", *result.error}}));
}

// Language codes are matched after trimming and ignoring case. Filenames must match exactly, case
// included, and the clip id must match exactly, so a trailing space fails. An empty or non-demo
// language is never built-in.
TEST(BuiltinAssets, OnlyTheDemoClipsOwnFileNames) {
  const std::string other = "11111111-1111-4111-8111-111111111111";
  struct Case {
    std::string clip_id;
    const char* language;
    const char* filename;
    bool builtin;
  } cases[] = {
      {DEMO, "EN", "EN_Olvanta_Intro.mp4", true},
      {DEMO, " en ", "EN_Olvanta_Intro.mp4", true},
      {DEMO, "nl", "NL_Olvanta_Intro.mp4", true},
      {DEMO, "EN", "FR_Olvanta_Intro.mp4", false},
      {DEMO, "EN", "en_olvanta_intro.mp4", false},
      {DEMO, "DE", "DE_Olvanta_Intro.mp4", false},
      {DEMO, "", "EN_Olvanta_Intro.mp4", false},
      {other, "EN", "EN_Olvanta_Intro.mp4", false},
      {DEMO_CLIP_ID.data() + std::string(" "), "EN", "EN_Olvanta_Intro.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip_id + " " + c.language + " " + c.filename);
    EXPECT_EQ(is_player_builtin_asset(c.clip_id, c.language, c.filename), c.builtin);
  }
  // player_builtin_filename trims and uppercases the code as well, and returns nullopt for a
  // language outside the demo set.
  EXPECT_EQ(player_builtin_filename(" es"), "ES_Olvanta_Intro.mp4");
  EXPECT_EQ(player_builtin_filename("PT"), std::nullopt);
}

// Checks the template and reference video kept in the source tree's demo folder, not a temporary
// copy.
TEST(ShippedDemo, TemplateSeedsAndTheReferenceVideoHasADuration) {
  const fs::path shipped = fs::path(OLVANTA_SOURCE_DIR) / "demo";
  const auto demo = content::load_media(shipped / std::string(DEMO_TEMPLATE_NAME));
  EXPECT_EQ(demo.clip_id, DEMO);
  EXPECT_EQ(demo.clip_number, std::nullopt);
  // Every verification row of the shipped template must pass; a failing row prints its JSON to
  // show the reason.
  for (const auto& row : verify_builtin_assets(demo)) EXPECT_TRUE(row.ok) << row.to_json().dump();
  ASSERT_TRUE(demo.reference_media);
  EXPECT_EQ(demo.reference_media->filename, DEMO_REFERENCE_FILENAME);
  // The template is stored in canonical form.
  EXPECT_EQ(read_file(shipped / std::string(DEMO_TEMPLATE_NAME)),
            content::dumps_canonical(content::media_to_dict(demo)));

  const fs::path video = shipped / std::string(DEMO_REFERENCE_FILENAME);
  // A real, playable video (scripts/make-demo-reference-video), kept small.
  EXPECT_LT(fs::file_size(video), 1024u * 1024);
  // The reference video's duration, read from the MP4 itself, must come out at 30 seconds exactly.
  EXPECT_EQ(read_mp4_duration_s(video), 30.0);

  // Installing the payload copies both into the data folder once and never replaces a file.
  TempDir tmp;
  const fs::path data_demo = tmp.path() / "demo", refs = tmp.path() / "reference_clips";
  // An existing reference file must survive the install untouched.
  write_file(refs / std::string(DEMO_REFERENCE_FILENAME), "operator's copy");
  install_demo_payload(shipped, data_demo, refs);
  EXPECT_EQ(read_file(data_demo / std::string(DEMO_TEMPLATE_NAME)),
            read_file(shipped / std::string(DEMO_TEMPLATE_NAME)));
  EXPECT_EQ(read_file(refs / std::string(DEMO_REFERENCE_FILENAME)), "operator's copy");
  fs::remove(refs / std::string(DEMO_REFERENCE_FILENAME));
  // Once the template exists in the data folder, the install skips entirely, so a reference that
  // was deleted afterwards is not restored.
  install_demo_payload(shipped, data_demo, refs);  // template there: the payload is installed
  EXPECT_FALSE(fs::exists(refs / std::string(DEMO_REFERENCE_FILENAME)));
  // A source folder that does not exist creates nothing, not even the destination folder.
  install_demo_payload(tmp.path() / "nowhere", tmp.path() / "d2", refs);
  EXPECT_FALSE(fs::exists(tmp.path() / "d2"));
}

}  // namespace
}  // namespace olv::library
