// Clips and a catalogue moved between two real Studios as export files: downloads with their
// headers, imports into an empty Studio that arrive unchanged, and a broken import that changes
// nothing on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "content/media.hpp"
#include "library/demo_seed.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Fixed clip ids that both Studios share, so the same clip can be found by id on the source and on
// the target.
const std::string CLIP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string CLIP_B = "bbbbbbbb-0000-4000-8000-000000000002";

// Maps each regular file's path, relative to `root`, to its bytes, so two calls can be compared
// for any change on disk. Files whose relative path starts with "logs" are left out, so log output
// from the running Studio is not counted as a change.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    if (entry.is_regular_file() && !rel.starts_with("logs")) files[rel] = read_bytes(entry.path());
  }
  return files;
}

// A Studio whose demo clip is marked as seeded, so its library holds only what a test puts there.
struct Studio {
  TempDir tmp;
  std::unique_ptr<StudioProcess> process;

  // The marker and the clips folder must exist before `start()` launches the process, because the
  // Studio reads its data folder when it starts.
  Studio() {
    const fs::path config = data() / "config";
    fs::create_directories(config);
    fs::create_directories(data() / "clips");
    std::ofstream(config / std::string(library::DEMO_SEED_MARKER_FILE))
        << json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump();
  }
  // Call this only after the test has placed its files. `url()` dereferences `process`, so it is
  // valid only after `start()`.
  void start() { process = std::make_unique<StudioProcess>(tmp.path()); }
  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  std::string url(const std::string& path) const { return process->url(path); }
};

// Writes a clip document straight into the data folder with a chosen number, before the Studio
// runs. Each clip gets one EN media entry and one scent cue, so exports carry non-empty arrays to
// compare.
void put_clip(const fs::path& data, const std::string& id, int number, const std::string& name) {
  content::MediaClip clip;
  clip.clip_id = id;
  clip.clip_number = number;
  clip.display_name = name;
  clip.languages.push_back({"EN", "/media/" + id + ".mp4", "film.mp4", 4096, std::string(64, 'c')});
  clip.cues.push_back({12.5, "scent", "Rose", 4, json::object()});
  content::save_media(data / "clips" / (id + ".ovm"), clip);
}

// The import endpoints take the exported file under a "document" key. A body with any other key is
// refused with 422, as the test below checks.
json import_body(const std::string& document_text) {
  return json{{"document", json::parse(document_text)}};
}

// Source gives clips 3 and 8 and a catalogue of both. The target starts empty, refuses broken
// input without writing anything, then takes the clip and the catalogue and renumbers from 1.
TEST(PortableExchangeE2E, ClipsAndACatalogueMoveToAnEmptyStudioUnchanged) {
  Studio source;
  put_clip(source.data(), CLIP_A, 3, "Forêt: walk?");
  put_clip(source.data(), CLIP_B, 8, "Beach");
  source.start();
  const auto created =
      http_post(source.url("/catalogues"),
                json{{"name", "Evening"}, {"clips", {{CLIP_A, {"EN"}}, {CLIP_B, {"EN"}}}}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string catalogue_id = json::parse(created.body)["catalogue_id"];

  // The clip export is a download. The checks below cover its headers, its body against the stored
  // file, and the server log line.
  const auto clip_export = http_get(source.url("/clips/" + CLIP_A + "/export"));
  ASSERT_EQ(clip_export.status, 200) << clip_export.body;
  EXPECT_EQ(clip_export.header("content-type"), "application/json");
  EXPECT_EQ(clip_export.header("cache-control"), "no-store");
  // Worked example: in "Forêt: walk?" the ':' and '?' become '_' and the space is kept. The first
  // 8 characters of the id and ".ovclip" are appended. This header carries the whole name
  // percent-encoded as UTF-8.
  EXPECT_EQ(clip_export.header("x-olvanta-filename"), "For%C3%AAt_%20walk__aaaaaaaa.ovclip");
  // The plain filename puts '?' in place of the non-ASCII letter. The filename* form carries the
  // exact UTF-8 name.
  EXPECT_EQ(clip_export.header("content-disposition"),
            "attachment; filename=\"For?t_ walk__aaaaaaaa.ovclip\"; "
            "filename*=UTF-8''For%C3%AAt_%20walk__aaaaaaaa.ovclip");
  // The export's "clip" member must equal the stored .ovm document field for field.
  EXPECT_EQ(json::parse(clip_export.body)["clip"],
            json::parse(read_file(source.data() / "clips" / (CLIP_A + ".ovm"))));
  // The log keeps the UTF-8 name unescaped and shows the clip number, the id prefix and the
  // download name.
  EXPECT_NE(source.process->server_log().find("Clip exported: #3 Forêt: walk? (aaaaaaaa) -> "
                                              "Forêt_ walk__aaaaaaaa.ovclip"),
            std::string::npos);
  const auto catalogue_export = http_get(source.url("/catalogues/" + catalogue_id + "/export"));
  ASSERT_EQ(catalogue_export.status, 200) << catalogue_export.body;
  // Catalogue downloads follow the same pattern: name, '_', the first 8 characters of the
  // catalogue id, then ".ocat".
  EXPECT_EQ(catalogue_export.header("x-olvanta-filename"),
            "Evening_" + catalogue_id.substr(0, 8) + ".ocat");

  Studio target;
  target.start();
  // Taken after start, so anything the Studio writes at startup is already part of the baseline.
  const auto before_broken = snapshot(target.data());
  // A broken import is answered and leaves the disk as it was.
  json broken = json::parse(catalogue_export.body);
  // An embedded clip's projection is set to a value the import does not accept. The whole
  // catalogue must then be refused with 400, and the detail must name the embedded clip.
  broken["clips"][CLIP_B]["projection"] = "cube";
  const auto refused =
      http_post(target.url("/catalogues/import"), json{{"document", broken}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(
      json::parse(refused.body)["detail"].get<std::string>().starts_with("embedded clip '"));
  // A body without the "document" key fails validation with 422, which is separate from the 400
  // for a bad document.
  EXPECT_EQ(http_post(target.url("/clips/import"), R"({"doc": {}})").status, 422);
  EXPECT_EQ(snapshot(target.data()), before_broken);

  const auto clip_import =
      http_post(target.url("/clips/import"), import_body(clip_export.body).dump());
  ASSERT_EQ(clip_import.status, 200) << clip_import.body;
  // The target is empty, so the clip takes number 1. The answer also reports the 3 it had in the
  // export.
  EXPECT_EQ(json::parse(clip_import.body)["clip_number"], 1);
  EXPECT_EQ(json::parse(clip_import.body)["exported_clip_number"], 3);
  const auto again = http_post(target.url("/clips/import"), import_body(clip_export.body).dump());
  // Importing the same clip_id again is refused as a conflict rather than creating a duplicate.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["detail"]["reason"], "clip_id_conflict");

  const auto catalogue_import =
      http_post(target.url("/catalogues/import"), import_body(catalogue_export.body).dump());
  ASSERT_EQ(catalogue_import.status, 200) << catalogue_import.body;
  const json report = json::parse(catalogue_import.body)["import"];
  // CLIP_A was imported just above, so it is reused. Only CLIP_B is created.
  EXPECT_EQ(report["created_clips"].size(), 1u);
  EXPECT_EQ(report["reused_clips"].size(), 1u);

  // Each clip is the same document but for the number this Studio gave it.
  for (const auto& [id, number] : {std::pair{CLIP_A, 1}, std::pair{CLIP_B, 2}}) {
    json original = json::parse(read_file(source.data() / "clips" / (id + ".ovm")));
    original["clip_number"] = number;
    EXPECT_EQ(json::parse(read_file(target.data() / "clips" / (id + ".ovm"))), original) << id;
  }
  // The target keeps the catalogue id from the export, so the same URL works on both Studios and
  // the catalogue member round-trips unchanged.
  const auto target_export = http_get(target.url("/catalogues/" + catalogue_id + "/export"));
  EXPECT_EQ(json::parse(target_export.body)["catalogue"],
            json::parse(catalogue_export.body)["catalogue"]);
  // Numbers 1 and 2 were issued, so the counter points at 3.
  EXPECT_EQ(json::parse(read_file(target.data() / "config" / "clip_number_counter.json")),
            (json{{"next_clip_number", 3}}));
}

TEST(PortableExchangeE2E, ImportBodiesMayBeLargerThanOtherRequests) {
  Studio studio;
  put_clip(studio.data(), CLIP_A, 1, "Big");
  studio.start();
  // Exports the clip, then deletes its file so that re-importing the same clip_id does not hit the
  // 409 conflict.
  json doc = json::parse(http_get(studio.url("/clips/" + CLIP_A + "/export")).body);
  fs::remove(studio.data() / "clips" / (CLIP_A + ".ovm"));
  // A 2 MiB embedded thumbnail: beyond the 1 MiB of ordinary requests.
  doc["clip"]["thumbnail"] = {{"kind", "embedded"},
                              {"data_url", "data:image/png;base64," + std::string(2u << 20, 'A')}};
  const auto imported = http_post(studio.url("/clips/import"), json{{"document", doc}}.dump());
  EXPECT_EQ(imported.status, 200) << imported.body.substr(0, 200);
  // A name of the same size sent to an ordinary endpoint must be rejected as too large (413). The
  // larger limit applies only to imports.
  const auto ordinary =
      http_post(studio.url("/catalogues"), json{{"name", std::string(2u << 20, 'x')}}.dump());
  EXPECT_EQ(ordinary.status, 413);
}

}  // namespace
}  // namespace olv::test
