// Export and import over a data folder: the round trip, every refusal leaving the folder as it
// was, a save failing part-way, and imports racing clip creation for numbers.
#include "portable/portable_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "catalogues/cms_catalogues.hpp"
#include "support/temp_folder.hpp"

namespace olv::portable {
namespace {

namespace fs = std::filesystem;
using olv::test::read_bytes;
using olv::test::TempFolder;
using olv::test::write_bytes;

// ID_A and ID_C also reappear in other spellings and as a broken file below; expected labels and
// file names use their first eight hex digits.
const std::string ID_A = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
const std::string ID_B = "11111111-2222-4333-8444-555555555555";
const std::string ID_C = "99999999-8888-4777-8666-555555555555";
// One fixed export time for every export, so two exports of the same clip compare equal.
const std::time_t NOW = 1772370309;  // 2026-03-01

// Every file under a folder with its bytes: "nothing changed" means this map is equal.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to the root and only regular files are listed, so creating or removing
  // an empty folder does not count as a change.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = read_bytes(entry.path());
  return files;
}

// What a call threw: the error kind and its detail.
struct Refusal {
  // Left empty when the call threw nothing, so a missing refusal fails the kind comparison.
  std::optional<core::ErrorKind> kind;
  json detail;
};
// Only core::Error is caught; any other exception escapes and fails the test itself.
Refusal refusal_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return {e.kind(), e.detail()};
  }
  return {};
}

// One Studio's data folder.
struct Studio {
  // Members are initialised in declaration order, so root and locks exist before deps builds its
  // paths from them.
  TempFolder root;
  content::DocumentLocks locks;
  PortableDeps deps{
      library::ClipLibrary{root / "clips", root / "config" / "clip_number_counter.json",
                           root / "static" / "thumbs", locks},
      root / "config" / "catalogues.json", root / "config" / "program_config.ovc",
      root / "reference_clips", "1.0.0-test"};

  // The library and store folders are created here, after deps has already derived its paths from
  // root.
  Studio() {
    for (const char* dir : {"clips", "config", "static/thumbs", "reference_clips"})
      fs::create_directories(root / dir);
  }
  // Each clip is stored as <clip_id>.ovm, the name the import's conflict checks look up.
  void put(const MediaClip& clip) const {
    content::save_media(deps.library.clips_dir / (clip.clip_id + ".ovm"), clip);
  }
  std::vector<MediaClip> clips() const {
    return library::scan_media_library(deps.library.clips_dir);
  }
  catalogues::CatalogueStore store() const {
    return catalogues::load_catalogue_store(deps.catalogue_store_path);
  }
  void put_catalogue(const catalogues::Catalogue& catalogue) const {
    auto store = this->store();
    store.catalogues[catalogue.catalogue_id] = catalogue;
    catalogues::save_catalogue_store(deps.catalogue_store_path, store);
  }
  // Goes through the real export, so a test imports exactly the text another studio would hand
  // over.
  json clip_export(const std::string& id) const {
    return json::parse(export_clip(deps, id, NOW).text);
  }
};

// Every optional part is filled (projection, stereo, reference media, a cue and a chapter) so a
// round trip compares them all; the media path does not exist, which is why an imported clip
// reports its media as missing.
MediaClip clip(const std::string& id, const std::string& name, std::optional<std::int64_t> number) {
  MediaClip c;
  c.clip_id = id;
  c.display_name = name;
  c.clip_number = number;
  c.projection = content::Projection::Equirect180;
  c.stereo = content::Stereo::Sbs;
  c.reference_media = content::ReferenceMedia{name + "-preview.mp4"};
  c.languages.push_back(
      {"EN", "/nowhere/" + name + ".mp4", name + ".mp4", 1234, std::string(64, 'b')});
  c.cues.push_back({5.0, "scent", "Pine", 3, json::object()});
  c.chapters.push_back({"Start", 0.0});
  return c;
}

TEST(PortableRoundTrip, ClipsAndCatalogueArriveUnchangedInAnEmptyStudio) {
  Studio source;
  MediaClip a = clip(ID_A, "Forest: walk?", 4);
  // The bytes written as the thumbnail file; the export must carry them as a data URL.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  write_bytes(source.deps.library.thumbs_dir / "forest.png", png);
  // A file thumbnail names a file inside the thumbs folder, which the export reads and embeds.
  a.thumbnail = content::Thumbnail{content::ThumbnailKind::File, "", "forest.png"};
  source.put(a);
  source.put(clip(ID_B, "Beach", 9));
  source.put_catalogue({"cat-1", "Evening", {{ID_A, {"EN"}}, {ID_B, {"EN"}}, {ID_C, {"DE"}}}});

  const ExportDownload clip_download = export_clip(source.deps, ID_A, NOW);
  EXPECT_EQ(clip_download.filename, "Forest_ walk__3fa85f64.ovclip");
  const json clip_doc = json::parse(clip_download.text);
  // The download text is exactly the canonical dump of its own document, so exports are
  // byte-stable.
  EXPECT_EQ(clip_download.text, content::dumps_canonical(clip_doc));
  // The thumbnail file travels inside the export.
  EXPECT_EQ(clip_doc["clip"]["thumbnail"]["kind"], "embedded");
  EXPECT_EQ(clip_doc["clip"]["thumbnail"]["data_url"],
            "data:image/png;base64,iVBORw0KGgpwaXhlbHM=");
  EXPECT_EQ(clip_doc["studio_version"], "1.0.0-test");
  const ExportDownload catalogue_download = export_catalogue(source.deps, "cat-1", NOW);
  EXPECT_EQ(catalogue_download.filename, "Evening_cat-1.ocat");

  // The empty target numbers the first import 1; statuses are "missing" and no reference is
  // available because neither the media path nor the reference file exists there.
  Studio target;
  const json imported = import_clip(target.deps, clip_doc);
  EXPECT_EQ(imported["clip_number"], 1);
  EXPECT_EQ(imported["exported_clip_number"], 4);
  EXPECT_EQ(imported["statuses"], (json{"missing"}));
  EXPECT_EQ(imported["reference_available"], false);
  // A was imported just before and is reused, B is created as #2, and C, embedded nowhere, is kept
  // as an unresolvable member; one clip needs relinking.
  const json result = import_catalogue(target.deps, json::parse(catalogue_download.text));
  EXPECT_EQ(result["import"]["created_clips"],
            (json{{{"clip_id", ID_B}, {"label", "#2 Beach (11111111)"}}}));
  EXPECT_EQ(result["import"]["reused_clips"],
            (json{{{"clip_id", ID_A}, {"label", "#1 Forest: walk?"}}}));
  EXPECT_EQ(result["import"]["unresolvable_clips"], (json{ID_C}));
  EXPECT_EQ(result["import"]["clips_needing_relink"].size(), 1u);
  EXPECT_EQ(result["catalogue_id"], "cat-1");

  // The exported documents of the target equal the source's apart from the local numbers.
  json again = target.clip_export(ID_A);
  // The local number is the only difference between the two exports, so restoring it must make
  // them equal.
  again["clip"]["clip_number"] = 4;
  EXPECT_EQ(again, clip_doc);
  EXPECT_EQ(json::parse(export_catalogue(target.deps, "cat-1", NOW).text)["catalogue"],
            json::parse(catalogue_download.text)["catalogue"]);
  EXPECT_EQ(target.store().get("cat-1").clips, source.store().get("cat-1").clips);
  // Two clips numbered 1 and 2 leave the counter at 3.
  EXPECT_EQ(library::read_clip_number_counter(target.deps.library.counter_path), 3);
}

TEST(PortableClipImport, RefusalsWriteNothing) {
  Studio studio;
  // The studio holds A as #3 plus an unreadable document under ID_C; the other studio's B reuses
  // number 3, showing that the exported number never clashes on import.
  studio.put(clip(ID_A, "Local", 3));
  write_bytes(studio.deps.library.clips_dir / (ID_C + ".ovm"), "{broken");
  Studio other;
  other.put(clip(ID_A, "Incoming", 8));
  other.put(clip(ID_B, "Dup number", 3));
  const json incoming = other.clip_export(ID_A);

  auto modified = [&](const std::function<void(json&)>& change) {
    json doc = incoming;
    change(doc);
    return doc;
  };
  struct Case {
    std::string what;
    json document;
    core::ErrorKind kind;
    std::string detail_start;  // text detail, or the reason of an object detail
  };
  // Each case is refused: any spelling of an existing id is a conflict, an unreadable local
  // document with that id is a conflict too, an invalid clip whose id also conflicts reports
  // Invalid (validation comes first), and a path-like id, an unknown field or a non-text id are
  // invalid.
  const std::vector<Case> cases = {
      {"not an object", json::array(), core::ErrorKind::Invalid, "export document must be"},
      {"same id", incoming, core::ErrorKind::Conflict, "clip_id_conflict"},
      {"same id upper case",
       modified([](json& d) { d["clip"]["clip_id"] = "3FA85F64-5717-4562-B3FC-2C963F66AFA6"; }),
       core::ErrorKind::Conflict, "clip_id_conflict"},
      {"same id as urn", modified([](json& d) {
         d["clip"]["clip_id"] = "urn:uuid:3fa85f64-5717-4562-b3fc-2c963f66afa6";
       }),
       core::ErrorKind::Conflict, "clip_id_conflict"},
      {"unreadable local document", modified([](json& d) { d["clip"]["clip_id"] = ID_C; }),
       core::ErrorKind::Conflict, "clip_id_conflict"},
      {"invalid and conflicting", modified([](json& d) { d["clip"]["stereo"] = "3d"; }),
       core::ErrorKind::Invalid, "'stereo' must be one of"},
      {"id leaving the folder", modified([](json& d) { d["clip"]["clip_id"] = "../../escape"; }),
       core::ErrorKind::Invalid, "'clip_id' is not a valid UUID"},
      {"unknown clip field", modified([](json& d) {
         d["clip"]["clip_id"] = ID_B;
         d["clip"]["owner"] = "x";
       }),
       core::ErrorKind::Invalid, "'.ovm' document has unknown field(s): owner"},
      {"id not text", modified([](json& d) { d["clip"]["clip_id"] = 5; }), core::ErrorKind::Invalid,
       "'clip_id' must be"},
  };
  // The folder is compared to this snapshot after every case, so any refusal that left a file
  // behind fails.
  const auto before = snapshot(studio.root.path());
  for (const auto& c : cases) {
    const Refusal r = refusal_of([&] { import_clip(studio.deps, c.document); });
    ASSERT_EQ(r.kind, c.kind) << c.what << ": " << r.detail.dump();
    // A conflict's detail is an object with a reason; other refusals carry plain text.
    const std::string shown =
        r.detail.is_object() ? r.detail["reason"].get<std::string>() : r.detail.get<std::string>();
    EXPECT_TRUE(shown.starts_with(c.detail_start)) << c.what << ": " << shown;
    EXPECT_EQ(snapshot(studio.root.path()), before) << c.what;
  }
  // The conflict detail names the local clip by its label and the incoming one by display name.
  const Refusal conflict = refusal_of([&] { import_clip(studio.deps, incoming); });
  EXPECT_EQ(conflict.detail["existing"]["label"], "#3 Local (3fa85f64)");
  EXPECT_EQ(conflict.detail["incoming"]["display_name"], "Incoming");
  // When the local document cannot be read, its label falls back to "(unknown clip)".
  const Refusal unreadable = refusal_of(
      [&] { import_clip(studio.deps, modified([](json& d) { d["clip"]["clip_id"] = ID_C; })); });
  EXPECT_EQ(unreadable.detail["existing"]["label"], "(unknown clip)");
}

TEST(PortableClipImport, NumberComesFromThisStudioAndTheIdIsStoredCanonically) {
  Studio studio;
  // The counter starts at 12, so the import takes 12 rather than the exported 4 and leaves the
  // counter at 13.
  write_bytes(studio.deps.library.counter_path, R"({"next_clip_number": 12})");
  Studio other;
  other.put(clip(ID_A, "Forest", 4));
  json doc = other.clip_export(ID_A);
  doc["clip"]["clip_id"] = "3FA85F64-5717-4562-B3FC-2C963F66AFA6";
  const json result = import_clip(studio.deps, doc);
  EXPECT_EQ(result["clip_number"], 12);
  EXPECT_EQ(result["exported_clip_number"], 4);
  // The upper-case id is stored canonically, both in the returned clip and in the file name.
  EXPECT_EQ(result["clip"]["clip_id"], ID_A);
  EXPECT_TRUE(fs::exists(studio.deps.library.clips_dir / (ID_A + ".ovm")));
  EXPECT_EQ(library::read_clip_number_counter(studio.deps.library.counter_path), 13);
  // Importing it again is a conflict, whatever the spelling.
  EXPECT_EQ(refusal_of([&] { import_clip(studio.deps, doc); }).kind, core::ErrorKind::Conflict);
}

// The studio already has A and a catalogue "Morning"; the other studio exports "Evening" with A, B
// and C embedded, so an import reuses A and creates B and C.
class PortableCatalogueImport : public ::testing::Test {
 protected:
  Studio studio;
  Studio other;
  json document;

  void SetUp() override {
    studio.put(clip(ID_A, "Local A", 1));
    studio.put_catalogue({"cat-local", "Morning", {{ID_A, {"EN"}}}});
    other.put(clip(ID_A, "A", 5));
    other.put(clip(ID_B, "B", 6));
    other.put(clip(ID_C, "C", 7));
    other.put_catalogue({"cat-1", "Evening", {{ID_A, {"EN"}}, {ID_B, {"EN"}}, {ID_C, {"EN"}}}});
    document = json::parse(export_catalogue(other.deps, "cat-1", NOW).text);
  }
};

TEST_F(PortableCatalogueImport, EveryRefusalLeavesTheFolderAsItWas) {
  auto modified = [&](const std::function<void(json&)>& change) {
    json doc = document;
    change(doc);
    return doc;
  };
  struct Case {
    std::string what;
    json document;
    core::ErrorKind kind;
    std::string detail_start;
  };
  // "MORNING" conflicts with "Morning", so name checks ignore case; C failing after a valid B
  // shows that a later invalid clip stops the whole import with nothing written.
  const std::vector<Case> cases = {
      {"wrong format", modified([](json& d) { d["format"] = "olvanta-clip-export"; }),
       core::ErrorKind::Invalid, "not a Olvanta olvanta-catalogue-export document"},
      {"id exists", modified([](json& d) { d["catalogue"]["catalogue_id"] = "cat-local"; }),
       core::ErrorKind::Conflict, "catalogue_id cat-local already exists locally as 'Morning'"},
      {"name exists in another case", modified([](json& d) { d["catalogue"]["name"] = "MORNING"; }),
       core::ErrorKind::Conflict, "a catalogue named 'Morning' already exists"},
      {"second embedded clip invalid",
       modified([](json& d) { d["clips"][ID_C]["projection"] = "cube"; }), core::ErrorKind::Invalid,
       "embedded clip '" + ID_C + "': 'projection' must be one of"},
      {"embedded id leaving the folder", modified([](json& d) {
         // Adds a member and an embedded clip keyed "../x" whose own clip_id is "../x", so the key
         // check passes and the id check has to refuse it.
         d["catalogue"]["clips"]["../x"] = {"EN"};
         d["clips"]["../x"] = d["clips"][ID_B];
         d["clips"]["../x"]["clip_id"] = "../x";
       }),
       core::ErrorKind::Invalid, "embedded clip '../x': 'clip_id' is not a valid UUID"},
      {"membership not an object", modified([](json& d) { d["catalogue"]["clips"] = 3; }),
       core::ErrorKind::Invalid, "'catalogue.clips' must be an object"},
  };
  const auto before = snapshot(studio.root.path());
  for (const auto& c : cases) {
    const Refusal r = refusal_of([&] { import_catalogue(studio.deps, c.document); });
    ASSERT_EQ(r.kind, c.kind) << c.what << ": " << r.detail.dump();
    // Catalogue refusals carry text detail, unlike a clip conflict's object.
    EXPECT_TRUE(r.detail.get<std::string>().starts_with(c.detail_start))
        << c.what << ": " << r.detail.dump();
    EXPECT_EQ(snapshot(studio.root.path()), before) << c.what;
  }
  // A clip file present on disk that the scan could not read.
  write_bytes(studio.deps.library.clips_dir / (ID_C + ".ovm"), "{broken");
  // A broken file under C's id makes the import a conflict naming that id, and the folder, broken
  // file included, stays as it was.
  const auto with_broken = snapshot(studio.root.path());
  const Refusal r = refusal_of([&] { import_catalogue(studio.deps, document); });
  EXPECT_EQ(r.kind, core::ErrorKind::Conflict);
  EXPECT_EQ(r.detail["clip_id"], ID_C);
  EXPECT_EQ(snapshot(studio.root.path()), with_broken);
}

TEST_F(PortableCatalogueImport, ASaveFailingPartWayTakesEverythingBack) {
  const auto before = snapshot(studio.root.path());
  int saves = 0;
  // The hook saves normally except on the second call, which fails as if the disk were full.
  studio.deps.save_clip = [&](const fs::path& path, const MediaClip& clip) {
    if (++saves == 2)
      throw fs::filesystem_error("disk full", path,
                                 std::make_error_code(std::errc::no_space_on_device));
    content::save_media(path, clip);
  };
  const Refusal r = refusal_of([&] { import_catalogue(studio.deps, document); });
  // The error maps to NoSpace, and the first clip already saved is removed again, so the folder
  // matches its state before the import.
  EXPECT_EQ(r.kind, core::ErrorKind::NoSpace);
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(snapshot(studio.root.path()), before);

  // A clip import whose save fails leaves nothing either.
  studio.deps.save_clip = [](const fs::path& path, const MediaClip&) {
    // This save leaves a partial file before failing; the import must remove it as well.
    write_bytes(path, "partial");
    throw fs::filesystem_error("disk full", path,
                               std::make_error_code(std::errc::no_space_on_device));
  };
  EXPECT_EQ(refusal_of([&] { import_clip(studio.deps, other.clip_export(ID_B)); }).kind,
            core::ErrorKind::NoSpace);
  EXPECT_EQ(snapshot(studio.root.path()), before);
}

TEST_F(PortableCatalogueImport, ACatalogueAddedMeanwhileIsNotOverwritten) {
  // The store gains a catalogue of the same name between the plan and the write.
  const auto clips_before = snapshot(studio.deps.library.clips_dir);
  const auto counter_before = read_bytes(studio.deps.library.counter_path);
  // After the first save the hook adds "evening" once, standing in for a concurrent writer between
  // plan and store write.
  studio.deps.save_clip = [&](const fs::path& path, const MediaClip& clip) {
    content::save_media(path, clip);
    if (!studio.store().catalogues.contains("cat-race"))
      studio.put_catalogue({"cat-race", "evening", {}});
  };
  const Refusal r = refusal_of([&] { import_catalogue(studio.deps, document); });
  // The write-time name check ignores case too; the saved clips and the counter are rolled back,
  // and the store keeps its two catalogues (the local one and the one added meanwhile) instead of
  // gaining a third.
  EXPECT_EQ(r.kind, core::ErrorKind::Conflict);
  EXPECT_EQ(r.detail, "a catalogue named 'evening' already exists");
  EXPECT_EQ(snapshot(studio.deps.library.clips_dir), clips_before);
  EXPECT_EQ(read_bytes(studio.deps.library.counter_path), counter_before);
  EXPECT_EQ(studio.store().catalogues.size(), 2u);
}

TEST(PortableClipImport, ImportsAndCreationsRacingNeverShareANumber) {
  Studio studio;
  Studio other;
  std::vector<json> exports;
  // Twelve exports with fresh ids, so importing them never conflicts with each other or with the
  // created clips.
  for (int i = 0; i < 12; ++i) {
    MediaClip c = clip(content::generate_clip_id(), "Clip " + std::to_string(i), i + 1);
    other.put(c);
    exports.push_back(other.clip_export(c.clip_id));
  }
  // Imports and creations run at once on two threads, both drawing numbers from the same counter.
  std::thread importer([&] {
    for (const auto& doc : exports) import_clip(studio.deps, doc);
  });
  std::thread creator([&] {
    for (int i = 0; i < 12; ++i)
      library::create_clip(studio.deps.library, {{"display_name", "New " + std::to_string(i)},
                                                 {"projection", "planar"},
                                                 {"stereo", "mono"}});
  });
  importer.join();
  creator.join();
  std::set<std::int64_t> numbers;
  for (const auto& c : studio.clips()) numbers.insert(c.clip_number.value());
  // 24 distinct numbers topped by 24 mean that no two clips shared a number and none was skipped.
  EXPECT_EQ(numbers.size(), 24u);
  EXPECT_EQ(*numbers.rbegin(), 24);
}

TEST(PortableExport, ThumbnailNamesThatLeaveTheirFolderAreNotRead) {
  Studio studio;
  write_bytes(studio.root / "secret.png", "secret");
  // A parent path, an absolute path, ".." and a non-image name: for each, the returned clip equals
  // the input, so nothing was read or embedded.
  for (const std::string name : {"../secret.png", "/etc/passwd", "..", "notes.txt"}) {
    MediaClip c = clip(ID_A, "A", 1);
    c.thumbnail = content::Thumbnail{content::ThumbnailKind::File, "", name};
    EXPECT_EQ(with_embedded_thumbnail(c, studio.deps.library.thumbs_dir), c) << name;
  }
  // Exporting an unknown clip or catalogue id is NotFound.
  EXPECT_EQ(refusal_of([&] { export_clip(studio.deps, ID_B, NOW); }).kind,
            core::ErrorKind::NotFound);
  EXPECT_EQ(refusal_of([&] { export_catalogue(studio.deps, "nope", NOW); }).kind,
            core::ErrorKind::NotFound);
}

TEST(PortableExport, ExportTimeIsLocalWithItsOffset) {
  const std::string stamp = local_iso_time(NOW);
  // Date and time to the second take 19 characters, followed by a sign and an hh:mm offset, 25 in
  // all, with the sign at index 19 and the colon at 22.
  ASSERT_EQ(stamp.size(), 25u) << stamp;
  EXPECT_TRUE(stamp[19] == '+' || stamp[19] == '-') << stamp;
  EXPECT_EQ(stamp[22], ':') << stamp;
}

}  // namespace
}  // namespace olv::portable
