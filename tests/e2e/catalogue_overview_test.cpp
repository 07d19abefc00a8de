// The real Studio binary with clip documents in its data folder and headsets on test WebSocket
// clients: catalogue create/save/delete with their errors, removal-impact previews, assignments
// with the cleanup choice, the headset overview and detail, and an unreadable catalogue store.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/gunzip.hpp"
#include "content/media.hpp"
#include "library/demo_seed.hpp"
#include "support/sim_fleet.hpp"
#include "support/studio_process.hpp"
#include "support/ws_client.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// CLIP_A is saved as number 2 with EN and FR, CLIP_B unnumbered with EN only, DEMO as number 1
// with one built-in EN asset.
const std::string CLIP_A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string CLIP_B = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string DEMO{library::DEMO_CLIP_ID};
// Digests are 64-character strings compared only for equality; SHA_EN is shared by Forest's and
// Beach's EN assets.
const std::string SHA_EN = std::string(64, '1');
const std::string SHA_FR = std::string(64, '2');
const std::string SHA_DEMO = std::string(64, '3');

// Parses without throwing; a body that is not JSON records a failure and yields a discarded value,
// so the caller's checks then fail too.
json body_of(const HttpResult& result) {
  auto parsed = json::parse(result.body, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.body;
  return parsed;
}

// A DELETE with no body and no extra headers.
HttpResult http_delete(const std::string& url) {
  return http_call({"DELETE", url, {}, {}});
}

// Builds an asset whose path is "/media/" plus the filename, e.g. asset("FR", "forest-fr.mkv",
// 2000, SHA_FR) has path /media/forest-fr.mkv.
content::LanguageAsset asset(const std::string& language, const std::string& filename,
                                std::uint64_t size, const std::string& sha) {
  return {language, "/media/" + filename, filename, size, sha};
}

// Writes the clip as "<id>.ovm" in the clips folder; number may be std::nullopt to make an
// unnumbered clip.
void save_clip(const fs::path& clips, const std::string& id, std::optional<std::int64_t> number,
               const std::string& name, std::vector<content::LanguageAsset> languages) {
  content::MediaClip clip;
  clip.clip_id = id;
  clip.clip_number = number;
  clip.display_name = name;
  clip.languages = std::move(languages);
  content::save_media(clips / (id + ".ovm"), clip);
}

class CatalogueOverviewE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist before the clip documents and the marker file are written into them.
    fs::create_directories(data() / "clips");
    fs::create_directories(data() / "config");
    save_clip(
        data() / "clips", CLIP_A, 2, "Forest",
        {asset("EN", "forest-en.mp4", 1000, SHA_EN), asset("FR", "forest-fr.mkv", 2000, SHA_FR)});
    save_clip(data() / "clips", CLIP_B, std::nullopt, "Beach",
              {asset("EN", "beach.mp4", 10, SHA_EN)});
    save_clip(data() / "clips", DEMO, 1, "Intro",
              {asset("EN", std::string(library::PLAYER_BUILTIN_DEMO_ASSETS[0]), 500, SHA_DEMO)});
    // The clips above are the whole library: no demo seeding.
    std::ofstream(data() / "config" / std::string(library::DEMO_SEED_MARKER_FILE))
        << json{{"clip_id", DEMO}}.dump();
    // The Studio starts only after the whole data folder is written, so its first reads find these
    // clips and the marker.
    studio = std::make_unique<StudioProcess>(tmp.path());
  }

  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  // The catalogue store, compared byte for byte before and after failing requests to show they
  // wrote nothing.
  fs::path store_file() const { return data() / "config" / "catalogues.json"; }
  std::string url(const std::string& path) const { return studio->url(path); }
  HttpResult post(const std::string& path, const json& body) {
    return http_post(url(path), body.dump());
  }
  // Expects 201 and returns the new catalogue's id from the response.
  std::string create(const std::string& name, const json& clips) {
    auto r = post("/catalogues", {{"name", name}, {"clips", clips}});
    EXPECT_EQ(r.status, 201) << r.body;
    return body_of(r)["catalogue_id"];
  }
  // Adds and removes catalogues for the listed headsets; remove defaults to empty and cleanup to
  // "keep", and 200 is expected.
  json assign(const std::vector<std::string>& headsets, const std::vector<std::string>& add,
              const std::vector<std::string>& remove = {}, const std::string& cleanup = "keep") {
    auto r =
        post("/headsets/assignments",
             {{"headset_ids", headsets}, {"add", add}, {"remove", remove}, {"cleanup", cleanup}});
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  json detail(const std::string& headset) {
    return body_of(http_get(url("/headsets/" + headset + "/detail")));
  }
  // A headset on the WebSocket that reports this inventory, battery and storage.
  std::unique_ptr<WsClient> connect_headset(const std::string& id, const json& inventory_assets) {
    auto ws = std::make_unique<WsClient>(studio->port(), "/ws/headset/" + id);
    EXPECT_TRUE(ws->next());  // its configuration
    ws->send_json({{"status", "idle"},
                   {"battery", 64.5},
                   {"charging", "yes"},
                   {"inventory", {{"assets", inventory_assets}, {"updated_at", "t1"}}},
                   {"storage", {{"total_bytes", 100000}, {"free_bytes", 50000}}}});
    EXPECT_TRUE(eventually([&] {
      return body_of(http_get(url("/headsets/status")))["headsets"][id]["inventory"].is_object();
    }));
    return ws;
  }

  TempDir tmp;
  std::unique_ptr<StudioProcess> studio;
};

TEST_F(CatalogueOverviewE2E, CataloguesAreCreatedEditedAndDeletedWithTheirErrors) {
  EXPECT_EQ(body_of(http_get(url("/catalogues"))), json::array());
  json clips = body_of(http_get(url("/catalogues/library-clips")));
  // DEMO is number 1 and CLIP_A number 2, so they come first in that order and unnumbered CLIP_B
  // last.
  ASSERT_EQ(clips.size(), 3u);  // numbered first, by number; then unnumbered
  EXPECT_EQ(clips[0]["clip_id"], DEMO);
  EXPECT_EQ(clips[1]["languages"], json({"EN", "FR"}));
  EXPECT_EQ(clips[2]["clip_number"], nullptr);

  // The padded name " Heritage " comes back trimmed, and the languages "fr" and "en " come back
  // upper-cased, trimmed and sorted as EN, FR; asset_count 2 counts the two selected languages.
  auto created =
      post("/catalogues", {{"name", " Heritage "}, {"clips", {{CLIP_A, {"fr", "en "}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  json cat = body_of(created);
  const std::string id = cat["catalogue_id"];
  EXPECT_EQ(cat["name"], "Heritage");
  EXPECT_EQ(cat["asset_count"], 2);
  EXPECT_EQ(cat["clips"][0]["selected"], json({"EN", "FR"}));
  EXPECT_EQ(cat["clips"][0]["missing_languages"], json::array());
  EXPECT_EQ(cat["assigned_headsets"], json::array());

  // Each case names a request body that must fail, the status it must get and the exact detail
  // text.
  struct Case {
    const char* what;
    json body;
    long status;
    json detail;
  };
  // "HERITAGE" collides with "Heritage" because names are compared without regard to case; a
  // missing language and an unknown clip are both 400, the duplicate is 409.
  const std::vector<Case> cases = {
      {"duplicate name in another case",
       {{"name", "HERITAGE"}},
       409,
       "a catalogue named 'Heritage' already exists"},
      {"blank name", {{"name", "  "}}, 400, "catalogue name must not be empty"},
      {"language the clip lacks",
       {{"name", "X"}, {"clips", {{CLIP_B, {"DE"}}}}},
       400,
       "Beach has no 'DE' Headset Media variant"},
      {"unknown clip",
       {{"name", "X"}, {"clips", {{"nope", {"EN"}}}}},
       400,
       "clip 'nope' does not exist in the Media Library"},
  };
  for (const auto& c : cases) {
    auto r = post("/catalogues", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(body_of(r)["detail"], c.detail) << c.what;
  }
  // A body without a name is rejected with 422, unlike the blank name above, which is 400.
  EXPECT_EQ(post("/catalogues", {{"clips", json::object()}}).status, 422);
  EXPECT_EQ(http_get(url("/catalogues/unknown")).body,
            R"({"detail":"catalogue 'unknown' not found"})");

  // A rename only: the membership stays and nothing is taken away.
  auto renamed = post("/catalogues/" + id + "/save", {{"name", "heritage"}, {"clips", nullptr}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(body_of(renamed)["name"], "heritage");
  EXPECT_EQ(body_of(renamed)["asset_count"], 2);
  EXPECT_EQ(body_of(renamed)["impact"], nullptr);
  // A failed save keeps the rename that preceded the failure out of the file too.
  const std::string before = read_file(store_file());
  auto failed =
      post("/catalogues/" + id + "/save", {{"name", "Renamed"}, {"clips", {{CLIP_A, {"DE"}}}}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(read_file(store_file()), before);
  // Any cleanup value other than "keep" or "remove" is rejected with this exact body.
  EXPECT_EQ(post("/catalogues/" + id + "/save", {{"cleanup", "later"}}).body,
            R"({"detail":"cleanup must be 'keep' or 'remove'"})");

  // A catalogue assigned to no headset deletes with an empty affected list and no impact; a second
  // delete of the same id answers 404.
  auto removed = http_delete(url("/catalogues/" + id));
  EXPECT_EQ(removed.body, R"({"affected_headsets":[],"impact":null,"ok":true})");
  EXPECT_EQ(http_delete(url("/catalogues/" + id)).status, 404);
  EXPECT_NE(studio->server_log().find("Catalogue deleted: 'heritage' (" + id +
                                      "); affected headsets: []"),
            std::string::npos);
}

TEST_F(CatalogueOverviewE2E, OverviewShowsDesiredAgainstReportedStateWithBuiltInMedia) {
  // Both selects CLIP_A in EN and FR plus DEMO in EN, so three assets are desired.
  const std::string both = create("Both", {{CLIP_A, {"EN", "FR"}}, {DEMO, {"EN"}}});
  // quest-1 reports CLIP_A's EN in lower case with a digest, and CLIP_B's EN with a size only;
  // CLIP_B is in no catalogue.
  auto h1 = connect_headset(
      "quest-1", json::array({{{"clip_id", CLIP_A}, {"language", "en"}, {"sha256", SHA_EN}},
                              {{"clip_id", CLIP_B}, {"language", "EN"}, {"size_bytes", 10}}}));
  // quest-2 has never connected but still receives the assignment.
  assign({"quest-1", "quest-2"}, {both});

  json overview = body_of(http_get(url("/headsets/overview")))["headsets"];
  ASSERT_EQ(overview.size(), 2u);
  const json& q1 = overview["quest-1"];
  EXPECT_EQ(q1["connected"], true);
  EXPECT_EQ(q1["battery"], 64.5);
  // The reported charging value "yes" is shown as true.
  EXPECT_EQ(q1["charging"], true);
  EXPECT_EQ(q1["sync"], nullptr);
  const json& rec = q1["reconciliation"];
  EXPECT_EQ(rec["status"], "needs_sync");
  // CLIP_A EN matches by digest; DEMO EN counts as current because its file is listed in
  // PLAYER_BUILTIN_DEMO_ASSETS, not because the headset reported it.
  ASSERT_EQ(rec["current"].size(), 2u);
  EXPECT_EQ(rec["current"][0]["comparison"], "sha256");
  EXPECT_EQ(rec["current"][1]["comparison"], "player_builtin");
  EXPECT_EQ(rec["builtin"].size(), 1u);
  EXPECT_EQ(rec["to_add"][0]["language"], "FR");
  // The runtime filename is the language plus the source file's extension: forest-fr.mkv becomes
  // FR.mkv.
  EXPECT_EQ(rec["to_add"][0]["runtime_filename"], "FR.mkv");
  EXPECT_EQ(rec["no_longer_required"][0]["clip_id"], CLIP_B);
  // Three desired: CLIP_A EN and FR plus the built-in DEMO EN, which is also the one builtin.
  EXPECT_EQ(rec["counts"]["desired"], 3);
  EXPECT_EQ(rec["counts"]["builtin"], 1);
  EXPECT_EQ(rec["storage"]["free_bytes"], 50000);
  EXPECT_EQ(q1["assigned_catalogues"][0]["status"], "needs_sync");
  // Two of the catalogue's three assets are current: CLIP_A EN and the built-in DEMO.
  EXPECT_EQ(q1["assigned_catalogues"][0]["current_count"], 2);

  // Assigned but never seen: unknown inventory, and the built-in demo still counts as current.
  const json& q2 = overview["quest-2"];
  EXPECT_EQ(q2["connected"], false);
  EXPECT_EQ(q2["label"], "quest-2");
  EXPECT_EQ(q2["reconciliation"]["status"], "inventory_unknown");
  EXPECT_EQ(q2["reconciliation"]["current"][0]["reason"], "player_builtin");
  EXPECT_EQ(q2["reconciliation"]["to_add"], json::array());

  json d = detail("quest-1");
  ASSERT_EQ(d["installed"].size(), 2u);
  // The first installed row, CLIP_A EN, is required; the second, CLIP_B, is not and is labelled by
  // its display name.
  EXPECT_EQ(d["installed"][0]["required"], true);
  EXPECT_EQ(d["installed"][1]["required"], false);
  EXPECT_EQ(d["installed"][1]["label"], "Beach");
  // A headset with no record and no assignment has no installed list and nothing desired.
  EXPECT_EQ(detail("nobody")["installed"], nullptr);
  EXPECT_EQ(detail("nobody")["reconciliation"]["counts"]["desired"], 0);
}

// The reads pages repeat: a matching If-None-Match answers 304, a stale one the whole answer, gzip
// and identity carry the same text, and the summary forms keep every figure but the asset rows.
TEST_F(CatalogueOverviewE2E, RepeatedReadsAreConditionalCompressedAndCompact) {
  const std::string both = create("Both", {{CLIP_A, {"EN", "FR"}}, {DEMO, {"EN"}}});
  auto h1 = connect_headset(
      "quest-1", json::array({{{"clip_id", CLIP_A}, {"language", "en"}, {"sha256", SHA_EN}},
                              {{"clip_id", CLIP_B}, {"language", "EN"}, {"size_bytes", 10}}}));
  assign({"quest-1", "quest-2"}, {both});

  std::map<std::string, std::string> etags;
  // Two pages, each in full and summary form.
  for (const std::string path : {"/headsets/overview", "/headsets/overview?view=summary",
                                 "/headsets/status", "/headsets/status?view=summary"}) {
    SCOPED_TRACE(path);
    const HttpResult plain = http_get(url(path));
    ASSERT_EQ(plain.status, 200);
    const std::string etag = plain.header("etag");
    ASSERT_FALSE(etag.empty());
    etags[path] = etag;
    EXPECT_EQ(plain.header("content-encoding"), "");

    const HttpResult zipped = http_call({"GET", url(path), {}, {"Accept-Encoding: gzip"}});
    ASSERT_EQ(zipped.status, 200);
    EXPECT_EQ(zipped.header("etag"), etag);
    // The test expects gzip only for bodies of at least 1024 bytes; a shorter body comes back the
    // same as the plain one even when gzip is accepted.
    if (plain.body.size() >= 1024) {
      EXPECT_EQ(zipped.header("content-encoding"), "gzip");
      EXPECT_NE(plain.header("vary").find("Accept-Encoding"), std::string::npos);
      EXPECT_EQ(gunzip(zipped.body), plain.body);
    } else {
      EXPECT_EQ(zipped.body, plain.body);
    }

    // A matching tag gives 304 with an empty body and the same tag.
    const HttpResult same = http_call({"GET", url(path), {}, {"If-None-Match: " + etag}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("etag"), etag);
    // A tag the server never issued gets the full 200 answer.
    const HttpResult stale = http_call({"GET", url(path), {}, {"If-None-Match: W/\"old\""}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, plain.body);
  }

  // Summaries: the same heads and figures, no asset rows, no inventory.
  const json full = body_of(http_get(url("/headsets/overview")))["headsets"];
  const json summary = body_of(http_get(url("/headsets/overview?view=summary")))["headsets"];
  ASSERT_EQ(summary.size(), full.size());
  for (const auto& [id, entry] : full.items()) {
    SCOPED_TRACE(id);
    const json& row = summary[id];
    for (const char* key : {"headset_id", "label", "connected", "battery", "charging",
                            "assigned_catalogues", "sync"})
      EXPECT_EQ(row[key], entry[key]) << key;
    json figures = entry["reconciliation"];
    for (const char* list : {"to_add", "to_update", "current", "unavailable", "no_longer_required",
                             "pending_removal", "builtin"})
      figures.erase(list);
    EXPECT_EQ(row["reconciliation"], figures);
  }
  // The status summary equals the full record with inventory removed and asset_count added; 2 is
  // the number of assets quest-1 reported.
  const json status = body_of(http_get(url("/headsets/status")))["headsets"]["quest-1"];
  json compact = body_of(http_get(url("/headsets/status?view=summary")))["headsets"]["quest-1"];
  EXPECT_EQ(compact["asset_count"], 2);
  EXPECT_FALSE(compact.contains("inventory"));
  compact.erase("asset_count");
  json expected = status;
  expected.erase("inventory");
  EXPECT_EQ(compact, expected);

  // A report changes the live record: the held tags are stale now.
  h1->send_json({{"battery", 50}});
  ASSERT_TRUE(eventually([&] {
    return body_of(http_get(url("/headsets/status")))["headsets"]["quest-1"]["battery"] == 50;
  }));
  for (const auto& [path, etag] : etags) {
    SCOPED_TRACE(path);
    const HttpResult after = http_call({"GET", url(path), {}, {"If-None-Match: " + etag}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.header("etag"), etag);
  }
}

// The overview and the sync preview keep each headset's entry between reads; the detail builds
// it afresh.  After each change the three agree, and the change shows at once.
TEST_F(CatalogueOverviewE2E, OverviewAndPreviewFollowEveryChangeAtOnce) {
  const std::string both = create("Both", {{CLIP_A, {"EN", "FR"}}});
  const std::string beach = create("Beach", {{CLIP_B, {"EN"}}});
  const json en_only = json::array({{{"clip_id", CLIP_A}, {"language", "EN"}, {"sha256", SHA_EN}}});
  auto ws = connect_headset("quest-1", en_only);
  assign({"quest-1", "quest-2"}, {both});

  // The overview's entries, checked against the detail and the preview of both headsets.
  const auto overview = [&] {
    json entries = body_of(http_get(url("/headsets/overview")))["headsets"];
    json preview = body_of(post("/sync/preview", {{"headset_ids", {"quest-2", "quest-1"}}}));
    for (const char* id : {"quest-1", "quest-2"}) {
      json fresh = detail(id);
      fresh.erase("installed");
      fresh.erase("cleanup_intents");
      EXPECT_EQ(entries[id], fresh) << id;
    }
    EXPECT_EQ(preview["headsets"][0], entries["quest-2"]);
    EXPECT_EQ(preview["headsets"][1], entries["quest-1"]);
    return entries;
  };
  // Reads one headset's live record from /headsets/status.
  const auto status_of = [&](const std::string& id) {
    return body_of(http_get(url("/headsets/status")))["headsets"][id];
  };
  json q1 = overview()["quest-1"];
  EXPECT_EQ(q1["reconciliation"]["to_add"][0]["language"], "FR");

  // Inventory report: FR arrives.
  json both_held = en_only;
  // The added FR asset carries SHA_FR, the digest the clip document holds, so both assets match
  // and the status becomes up_to_date.
  both_held.push_back({{"clip_id", CLIP_A}, {"language", "FR"}, {"sha256", SHA_FR}});
  ws->send_json({{"inventory", {{"assets", both_held}, {"updated_at", "t2"}}}});
  ASSERT_TRUE(eventually([&] { return status_of("quest-1")["inventory"]["assets"].size() == 2; }));
  q1 = overview()["quest-1"];
  EXPECT_EQ(q1["reconciliation"]["status"], "up_to_date");

  // Storage report.
  ws->send_json({{"storage", {{"total_bytes", 100000}, {"free_bytes", 1}}}});
  ASSERT_TRUE(eventually([&] { return status_of("quest-1")["storage"]["free_bytes"] == 1; }));
  EXPECT_EQ(overview()["quest-1"]["reconciliation"]["storage"]["free_bytes"], 1);

  // Clip document saved: FR has another version now.
  json clip = body_of(http_get(url("/clips/" + CLIP_A)));
  // Index 1 is FR, the second language saved for CLIP_A; a new digest turns quest-1's held FR into
  // an update.
  clip["languages"][1]["sha256"] = std::string(64, '9');
  ASSERT_EQ(http_post(url("/clips/" + CLIP_A + "/save"), json{{"data", clip}}.dump()).status, 200);
  q1 = overview()["quest-1"];
  ASSERT_EQ(q1["reconciliation"]["to_update"].size(), 1u);
  EXPECT_EQ(q1["reconciliation"]["to_update"][0]["language"], "FR");

  // Assignment change on one headset only.
  assign({"quest-2"}, {beach});
  EXPECT_EQ(overview()["quest-2"]["assigned_catalogues"].size(), 2u);

  // Catalogue edit: FR no longer selected.
  ASSERT_EQ(post("/catalogues/" + both + "/save", {{"clips", {{CLIP_A, {"EN"}}}}}).status, 200);
  q1 = overview()["quest-1"];
  EXPECT_EQ(q1["reconciliation"]["no_longer_required"][0]["language"], "FR");

  // Clip document deleted: the Beach catalogue's asset is unavailable.
  ASSERT_EQ(http_delete(url("/clips/" + CLIP_B)).status, 200);
  EXPECT_EQ(overview()["quest-2"]["reconciliation"]["unavailable"][0]["clip_id"], CLIP_B);

  // Label and language.
  ASSERT_EQ(post("/headset-config/headset",
                 {{"hostname", "quest-1"}, {"label", "Front row"}, {"language", "FR"}})
                .status,
            200);
  EXPECT_EQ(overview()["quest-1"]["label"], "Front row");
  EXPECT_EQ(status_of("quest-1")["label"], "Front row");
  EXPECT_EQ(status_of("quest-1")["language"], "FR");

  // Disconnection.
  ws.reset();
  ASSERT_TRUE(eventually([&] { return status_of("quest-1")["connected"] == false; }));
  EXPECT_EQ(overview()["quest-1"]["connected"], false);
}

TEST_F(CatalogueOverviewE2E, RemovalImpactAndCleanupIntentsFollowTheOperatorsChoice) {
  // One selects CLIP_A EN and FR, Other only EN; quest-1 reports EN by size only and gets both
  // catalogues, quest-2 only One.
  const std::string one = create("One", {{CLIP_A, {"EN", "FR"}}});
  const std::string other = create("Other", {{CLIP_A, {"EN"}}});
  auto h1 = connect_headset(
      "quest-1", json::array({{{"clip_id", CLIP_A}, {"language", "EN"}, {"size_bytes", 1000}}}));
  assign({"quest-1", "quest-2"}, {one});
  assign({"quest-1"}, {other});

  // Editing One down to nothing: EN stays on quest-1 through Other; everything else may go.
  auto preview = post("/catalogues/" + one + "/removal-impact", {{"operation", "edit"}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  json impact = body_of(preview);
  EXPECT_EQ(impact["affected_headset_ids"], json({"quest-1", "quest-2"}));
  EXPECT_EQ(impact["headsets"]["quest-1"]["kept"][0]["required_by"], json({"Other"}));
  // FR is known absent on quest-1, so installed is false; quest-2 never reported an inventory, so
  // installed is null.
  EXPECT_EQ(impact["headsets"]["quest-1"]["removable"][0]["installed"], false);  // FR
  EXPECT_EQ(impact["headsets"]["quest-2"]["removable"][0]["installed"], nullptr);
  // Three removable: FR on quest-1 and EN and FR on quest-2; one kept: EN on quest-1, still
  // required by Other.
  EXPECT_EQ(impact["totals"],
            json({{"removable", 3}, {"kept", 1}, {"headsets_with_removable", 2}}));
  EXPECT_EQ(post("/catalogues/" + one + "/removal-impact", {{"operation", "rename"}}).body,
            R"({"detail":"operation must be 'delete', 'unassign' or 'edit'"})");
  // "x" has no assignment of One, so only quest-2 is affected.
  auto unassign_preview = post("/catalogues/" + one + "/removal-impact",
                               {{"operation", "unassign"}, {"headset_ids", {"quest-2", "x"}}});
  EXPECT_EQ(body_of(unassign_preview)["affected_headset_ids"], json({"quest-2"}));
  EXPECT_EQ(post("/catalogues/" + one + "/removal-impact",
                 {{"operation", "unassign"}, {"headset_ids", {1}}})
                .status,
            422);

  // Unassigning One with "remove": quest-1's FR is proven absent, quest-2 may hold both.
  json updated = assign({"quest-1", "quest-2"}, {}, {one}, "remove");
  EXPECT_EQ(updated["assignments"], json({{"quest-1", {other}}, {"quest-2", json::array()}}));
  EXPECT_EQ(detail("quest-1")["cleanup_intents"], json::array());
  EXPECT_EQ(detail("quest-2")["cleanup_intents"], json({CLIP_A + "/EN", CLIP_A + "/FR"}));

  // Assigning Other to quest-2 requires EN again: that intent is cancelled.
  json again = assign({"quest-2"}, {other});
  EXPECT_EQ(again["cleanup_intents_cancelled"], json({{"quest-2", {CLIP_A + "/EN"}}}));
  EXPECT_EQ(again["impact"], nullptr);
  EXPECT_EQ(detail("quest-2")["cleanup_intents"], json({CLIP_A + "/FR"}));

  // quest-1 appears twice but counts once, so total is 2; One is assigned to neither headset
  // ("none"), Other to both ("all").
  json summary = body_of(
      post("/headsets/assignment-summary", {{"headset_ids", {"quest-1", "quest-2", "quest-1"}}}));
  EXPECT_EQ(summary["catalogues"][0]["name"], "One");
  EXPECT_EQ(summary["catalogues"][0]["state"], "none");
  EXPECT_EQ(summary["catalogues"][1]["state"], "all");
  EXPECT_EQ(summary["catalogues"][1]["total"], 2);

  // Clearing a headset's cleanup intents answers ok and leaves the list empty.
  EXPECT_EQ(http_delete(url("/headsets/quest-2/cleanup-intents")).body, R"({"ok":true})");
  EXPECT_EQ(detail("quest-2")["cleanup_intents"], json::array());

  // One id in add and remove ends unassigned; bad requests change nothing.
  assign({"quest-3"}, {one}, {one});
  // The store is read before three bad requests to show each leaves the file unchanged.
  const std::string before = read_file(store_file());
  EXPECT_EQ(post("/headsets/assignments", {{"headset_ids", json::array()}, {"add", {one}}}).body,
            R"({"detail":"headset_ids must not be empty"})");
  EXPECT_EQ(
      post("/headsets/assignments", {{"headset_ids", {"quest-4", " "}}, {"add", {one}}}).status,
      400);
  EXPECT_EQ(post("/headsets/assignments", {{"headset_ids", {"quest-4"}}, {"add", {"gone"}}}).body,
            R"({"detail":"catalogue 'gone' not found"})");
  EXPECT_EQ(read_file(store_file()), before);

  // Deleting Other with "remove" records quest-1's installed EN (no catalogue keeps it now).
  auto deleted = http_delete(url("/catalogues/" + other + "?cleanup=remove"));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Other was assigned to both headsets by now, so both are affected.
  EXPECT_EQ(body_of(deleted)["affected_headsets"], json({"quest-1", "quest-2"}));
  EXPECT_EQ(detail("quest-1")["cleanup_intents"], json({CLIP_A + "/EN"}));
  json q1 = detail("quest-1")["reconciliation"];
  // The recorded intent shows as a pending removal, which keeps quest-1 at needs_sync.
  EXPECT_EQ(q1["pending_removal"][0]["language"], "EN");
  EXPECT_EQ(q1["status"], "needs_sync");
}

TEST_F(CatalogueOverviewE2E, AnUnreadableStoreAnswers500AndIsLeftAlone) {
  // The store holds valid JSON of the wrong shape.
  std::ofstream(store_file()) << "[1, 2]";
  for (const auto& path : {"/catalogues", "/headsets/overview", "/headsets/quest-1/detail"}) {
    auto r = http_get(url(path));
    EXPECT_EQ(r.status, 500) << path;
    // rfind with position 0 checks the detail starts with this prefix.
    EXPECT_EQ(body_of(r)["detail"].get<std::string>().rfind("Catalogue store is unreadable: ", 0),
              0u)
        << r.body;
  }
  // Writes fail with 500 too, and the file is left exactly as written.
  EXPECT_EQ(post("/catalogues", {{"name", "New"}}).status, 500);
  EXPECT_EQ(http_delete(url("/headsets/quest-1/cleanup-intents")).status, 500);
  EXPECT_EQ(read_file(store_file()), "[1, 2]");
}

}  // namespace
}  // namespace olv::test
