// The clip library over HTTP on the real binary and a temporary data folder: numbering across
// restarts and deletions, validation answers that write nothing, corrupt documents, hostile path
// ids, thumbnails with validators, source status and concurrent creations.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "library/demo_seed.hpp"
#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The explicit length of 16 is needed because the bytes include zeros, and the const char*
// constructor would stop at the first one. The thumbnail tests expect a stored upload of
// PNG_BASE64 to equal these bytes exactly.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string PNG_BASE64 = "iVBORw0KGgoAAAANSUhEUg==";

// Parent folders are created first so that tests can seed documents and config before the service
// has ever run. Binary mode writes the text byte for byte.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Throws if the body is not JSON, which fails the test at that point.
json body_of(const HttpResult& result) {
  return json::parse(result.body);
}

HttpResult http_delete(const std::string& url) {
  return http_call({"DELETE", url});
}

// The smallest creation body these tests treat as valid. Tests copy it and add, change or erase a
// field to build each refused case.
json clip_body(const std::string& name) {
  return {{"display_name", name}, {"projection", "equirect360"}, {"stereo", "mono"}};
}

// A document as the service writes it, for seeding the folder before start.
std::string clip_document(const std::string& id, std::optional<int> number,
                          const std::string& name) {
  json doc = clip_body(name);
  doc["schema_version"] = 1;
  doc["clip_id"] = id;
  // A missing number is written as JSON null, not left out, so the seeded document has every key.
  doc["clip_number"] = number ? json(*number) : json(nullptr);
  // Every optional key is present with an empty value, matching the shape the service answers
  // after creation.
  for (const char* key : {"reference_media", "thumbnail"}) doc[key] = nullptr;
  for (const char* key : {"languages", "cues", "chapters"}) doc[key] = json::array();
  return doc.dump(2) + "\n";  // the canonical text for a document without floats
}

// Each test gets its own temporary folder. The service starts only when start() is called, so a
// test can seed files beforehand and call start() again to simulate a restart.
class LibraryTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<StudioProcess> studio;

  void start() {
    studio.reset();  // ends the previous process first
    // These tests count clip numbers: mark the demo as seeded so that it takes none.
    const fs::path marker = data() / "config" / std::string(library::DEMO_SEED_MARKER_FILE);
    // The marker is written only once, so later restarts in the same test leave it as it is.
    if (!fs::exists(marker)) {
      write_text(marker, json{{"clip_id", std::string(library::DEMO_CLIP_ID)}}.dump());
    }
    studio = std::make_unique<StudioProcess>(tmp.path());
  }
  // Every path helper below resolves inside this folder, so files written by the test and by the
  // service meet in one place.
  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  fs::path clip_file(const std::string& id) const { return data() / "clips" / (id + ".ovm"); }
  fs::path counter_file() const { return data() / "config" / "clip_number_counter.json"; }
  std::string url(const std::string& path) const { return studio->url(path); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. A failed status still reaches body_of, which may throw on a non-JSON body.
  json create(const std::string& name) {
    auto result = http_post(url("/clips"), clip_body(name).dump());
    EXPECT_EQ(result.status, 200) << result.body;
    return body_of(result);
  }
  // Reads the counter file directly rather than through the service. It throws if the file is
  // absent.
  std::int64_t stored_counter() const {
    return json::parse(read_file(counter_file()))["next_clip_number"].get<std::int64_t>();
  }
};

// Checks that the next number is the larger of the stored counter and one past the highest number
// on disk. With 3, 9 and a counter of 5 that is max(5, 10) = 10, and the counter becomes 11.
TEST_F(LibraryTest, NumbersAreNeverReusedAcrossDeletionsAndRestarts) {
  // Clips numbered 3 and 9 and a counter of 5.
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  write_text(clip_file(a), clip_document(a, 3, "Three"));
  write_text(clip_file(b), clip_document(b, 9, "Nine"));
  write_text(counter_file(), "{\"next_clip_number\": 5}\n");
  start();

  const json ten = create("Ten");
  EXPECT_EQ(ten["clip_number"], 10);
  EXPECT_EQ(stored_counter(), 11);
  const std::string ten_id = ten["clip_id"];
  EXPECT_TRUE(fs::exists(clip_file(ten_id)));
  // The log line names the clip by number, display name and the first eight characters of its id.
  EXPECT_NE(studio->server_log().find("Clip created: #10 Ten (" + ten_id.substr(0, 8) +
                                      ") — assigned clip_number 10"),
            std::string::npos);

  // The delete answer is compared as exact text, not as parsed JSON.
  EXPECT_EQ(http_delete(url("/clips/" + ten_id)).body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(clip_file(ten_id)));
  EXPECT_NE(studio->server_log().find("Clip deleted: #10 Ten (" + ten_id.substr(0, 8) + ")"),
            std::string::npos);

  start();  // a restart keeps the counter
  // The counter file says 11, so 11 is assigned even though the highest number left on disk is 9;
  // the deleted 10 is never handed out again.
  EXPECT_EQ(create("Eleven")["clip_number"], 11);

  // Without the counter file numbering resumes after the highest number still present.
  fs::remove(counter_file());
  start();
  // With no counter, the highest present number is 11 (from Eleven), so the new clip gets 12 and
  // the counter is rewritten as 13.
  EXPECT_EQ(create("Twelve")["clip_number"], 12);
  EXPECT_EQ(stored_counter(), 13);
}

// The client sends its own clip_id, clip_number and schema_version; the service must replace all
// three. Number 1 is expected because the demo marker keeps the library empty before this
// creation.
TEST_F(LibraryTest, CreateAssignsIdentityAndAnswersTheCanonicalForm) {
  start();
  json body = clip_body("Forest walk");
  body["clip_id"] = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
  body["clip_number"] = 99;
  body["schema_version"] = 7;
  body["cues"] = {{{"time_s", 5}, {"type", "scent"}, {"scent", "Forest"}, {"duration_s", 3}}};
  const auto result = http_post(url("/clips"), body.dump());
  ASSERT_EQ(result.status, 200) << result.body;
  const json clip = body_of(result);
  EXPECT_NE(clip["clip_id"], "3fa85f64-5717-4562-b3fc-2c963f66afa6");
  EXPECT_EQ(clip["clip_number"], 1);
  EXPECT_EQ(clip["schema_version"], 1);
  // These keys were absent from the request, so their presence shows that defaults are filled in.
  for (const char* key : {"reference_media", "thumbnail", "languages", "chapters"})
    EXPECT_TRUE(clip.contains(key)) << key;

  const std::string id = clip["clip_id"];
  const std::string text = read_file(clip_file(id));
  // The integer 5 sent by the client is stored as 5.0, so time values are written as floats in the
  // file.
  EXPECT_NE(text.find("\"time_s\": 5.0"), std::string::npos);
  // The file on disk, the creation answer and a later GET must all be the same document.
  EXPECT_EQ(json::parse(text), clip);
  EXPECT_EQ(body_of(http_get(url("/clips/" + id))), clip);

  const json list = body_of(http_get(url("/clips")));
  ASSERT_EQ(list.size(), 1u);
  // The list gives a summary per clip: languages are reduced to a count, and cues and chapters are
  // left out.
  EXPECT_EQ(list[0], json({{"clip_id", id},
                           {"clip_number", 1},
                           {"display_name", "Forest walk"},
                           {"projection", "equirect360"},
                           {"stereo", "mono"},
                           {"thumbnail", nullptr},
                           {"language_count", 0}}));
}

TEST_F(LibraryTest, InvalidCreationsAnswerTheMessageAndWriteNothing) {
  start();
  json unknown = clip_body("X");
  unknown["vr_sync_id"] = "old";
  json duplicate = clip_body("X");
  // "en" and "EN" both appear, and the expected message names the second, so languages are
  // compared without regard to case.
  duplicate["languages"] = {
      {{"language", "en"}, {"source_path", "/m/a.mp4"}, {"filename", "a.mp4"}},
      {{"language", "EN"}, {"source_path", "/m/b.mp4"}, {"filename", "b.mp4"}}};
  json nameless = clip_body("X");
  nameless.erase("display_name");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {unknown.dump(), "'.ovm' document has unknown field(s): vr_sync_id"},
      {duplicate.dump(),
       "language 'EN' appears more than once (at most one playable asset per language is allowed)"},
      {nameless.dump(), "'display_name' must be a non-empty string"},
  };
  // Each refused body must answer 400 with exactly this detail text.
  for (const auto& [body, message] : cases) {
    const auto result = http_post(url("/clips"), body);
    EXPECT_EQ(result.status, 400);
    EXPECT_EQ(body_of(result)["detail"], message);
  }
  // Bodies that are not a JSON object, including malformed JSON, are refused with 422 rather than
  // 400.
  for (const std::string body : {"[1]", "\"x\"", "{broken"}) {
    EXPECT_EQ(http_post(url("/clips"), body).status, 422) << body;
  }
  // std::filesystem::is_empty throws on a missing path, so this also requires the clips folder to
  // exist after start.
  EXPECT_TRUE(fs::is_empty(data() / "clips"));
  EXPECT_FALSE(fs::exists(counter_file()));
  EXPECT_EQ(create("First")["clip_number"], 1);  // refused creations consumed no number
}

TEST_F(LibraryTest, SaveEditsInPlaceAndNeverChangesIdentityOrNumber) {
  start();
  const json clip = create("Before");
  const std::string id = clip["clip_id"];
  const std::string save_url = url("/clips/" + id + "/save");

  json data = clip;
  data["display_name"] = "After";
  data["clip_number"] = 42;
  // The save body wraps the document under "data". The clip_number 42 inside it must be ignored.
  auto saved = http_post(save_url, json{{"data", data}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(body_of(saved)["display_name"], "After");
  EXPECT_EQ(body_of(saved)["clip_number"], 1);
  EXPECT_NE(studio->server_log().find("Clip saved: #1 After (" + id.substr(0, 8) + ")"),
            std::string::npos);

  // Snapshot of the stored text, used to prove that each refused save below leaves the file byte
  // for byte unchanged.
  const std::string before = read_file(clip_file(id));
  struct Case {
    json body;
    long status;
    std::string detail;
  };
  // Each case sends a data object with a single field, and the expected detail concerns only that
  // field. A changed clip_id is a conflict (409); the other cases are validation errors (400).
  const std::vector<Case> cases = {
      {{{"data", {{"clip_id", "9b2d6f0e-1c4a-4e8b-a0d3-5f7e9c1b2a48"}}}},
       409,
       "cannot change clip_id of an existing clip (existing='" + id +
           "', requested='9b2d6f0e-1c4a-4e8b-a0d3-5f7e9c1b2a48')"},
      {{{"data", {{"stereo", "3d"}}}}, 400, "'stereo' must be one of: mono, sbs, tb (got '3d')"},
      {{{"data", {{"schema_version", 2}}}},
       400,
       "unsupported schema_version 2 (this code supports 1)"},
      {{{"data",
         {{"cues", {{{"time_s", 1}, {"type", "scent"}, {"scent", "A"}, {"duration_s", 0}}}}}}},
       400,
       "cues[0].duration_s must be positive"},
  };
  for (const auto& c : cases) {
    const auto result = http_post(save_url, c.body.dump());
    EXPECT_EQ(result.status, c.status) << c.body.dump();
    EXPECT_EQ(body_of(result)["detail"], c.detail);
    EXPECT_EQ(read_file(clip_file(id)), before);
  }
  // A data value that is not an object, or a missing data key, is refused with 422.
  EXPECT_EQ(http_post(save_url, R"({"data": [1]})").status, 422);
  EXPECT_EQ(http_post(save_url, R"({})").status, 422);

  // Saving never creates a clip.
  const std::string unknown = "9b2d6f0e-1c4a-4e8b-a0d3-5f7e9c1b2a48";
  // Saving to an id with no document answers 404 and must not create the file.
  const auto missing =
      http_post(url("/clips/" + unknown + "/save"), json{{"data", clip_body("X")}}.dump());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body_of(missing)["detail"], "Clip '" + unknown + "' not found");
  EXPECT_FALSE(fs::exists(clip_file(unknown)));
}

// Both seeded files claim number 4. A save of B that changes only its name must still be refused,
// because the stored numbers clash. The detail names A first and B second.
TEST_F(LibraryTest, SaveThatWouldDuplicateANumberRestoresTheStoredClip) {
  // The library already holds a duplicate: two files, each claiming number 4.
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  write_text(clip_file(a), clip_document(a, 4, "A"));
  write_text(clip_file(b), clip_document(b, 4, "B"));
  start();
  const std::string before = read_file(clip_file(b));
  const auto result =
      http_post(url("/clips/" + b + "/save"), json{{"data", {{"display_name", "B2"}}}}.dump());
  EXPECT_EQ(result.status, 409);
  EXPECT_EQ(body_of(result)["detail"],
            "clip_number 4 is used by both clip_id '" + a + "' and '" + b + "'");
  // After the refusal, B's file must hold exactly its text from before the save.
  EXPECT_EQ(read_file(clip_file(b)), before);
}

TEST_F(LibraryTest, CorruptDocumentIsSkippedListedAndNeverOverwritten) {
  start();
  const json good = create("Good");
  const std::string bad = "33333333-3333-4333-8333-333333333333";
  // Written after start, so the service first meets the corrupt file on these requests.
  write_text(clip_file(bad), "{ not json");

  const auto read = http_get(url("/clips/" + bad));
  EXPECT_EQ(read.status, 500);
  const std::string detail = body_of(read)["detail"];
  EXPECT_TRUE(detail.starts_with("Clip '" + bad + "' is corrupted: ")) << detail;
  EXPECT_NE(detail.find("is not valid JSON"), std::string::npos) << detail;

  // The list skips the unreadable document instead of failing, and the skip is logged with the
  // file name.
  const json list = body_of(http_get(url("/clips")));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["clip_id"], good["clip_id"]);
  EXPECT_NE(studio->server_log().find("Skipping unreadable clip '" + bad + ".ovm': "),
            std::string::npos);

  // This endpoint lists both documents, the corrupt one included, so it is based on the files
  // present rather than on parsed documents.
  const json ids = body_of(http_get(url("/config/clips")));
  EXPECT_EQ(ids["clips"].size(), 2u);
  EXPECT_NE(std::find(ids["clips"].begin(), ids["clips"].end(), bad), ids["clips"].end());

  // Saving and checking language status on a corrupt document answer 500. The unchanged file text
  // checked afterwards shows it was not overwritten.
  EXPECT_EQ(http_post(url("/clips/" + bad + "/save"), json{{"data", clip_body("X")}}.dump()).status,
            500);
  EXPECT_EQ(http_get(url("/clips/" + bad + "/languages/status")).status, 500);
  EXPECT_EQ(read_file(clip_file(bad)), "{ not json");

  // Deleting it still works; the label falls back to the id.
  EXPECT_EQ(http_delete(url("/clips/" + bad)).status, 200);
  EXPECT_FALSE(fs::exists(clip_file(bad)));
  // With no readable number or name, the delete log line uses the bare id.
  EXPECT_NE(studio->server_log().find("Clip deleted: " + bad), std::string::npos);
}

TEST_F(LibraryTest, HostilePathIdsNameNoClipAndTouchNoFile) {
  start();
  // Decoys the hostile ids would reach if they were joined to the clips folder unchecked.
  write_text(data() / "victim.ovm", clip_document("44444444-4444-4444-8444-444444444444", 1, "V"));
  const std::string config_before = read_file(data() / "config" / "program_config.ovc");
  // Percent-encoded separators, dots, a drive prefix and a prefixed uuid. None of them may be
  // taken as a clip id.
  const std::vector<std::string> ids = {
      "..%5Cvictim",
      "..%2Fvictim",
      "..%5C..%5Cconfig%5Cprogram_config",
      "%2E%2E",
      "...",
      "C%3A..%5Cvictim",
      "%2E%2E%2Fvictim",
      "urn%3Auuid%3A44444444-4444-4444-8444-444444444444",
  };
  for (const auto& id : ids) {
    const auto got = http_get(url("/clips/" + id));
    EXPECT_EQ(got.status, 404) << id << " " << got.body;
    // Delete answers 200 even for these ids. The checks after the loop show that nothing was
    // removed.
    EXPECT_EQ(http_delete(url("/clips/" + id)).status, 200) << id;
    EXPECT_EQ(
        http_post(url("/clips/" + id + "/save"), json{{"data", clip_body("X")}}.dump()).status, 404)
        << id;
    EXPECT_EQ(http_get(url("/clips/" + id + "/languages/status")).status, 404) << id;
  }
  // The detail shows that the id reaches the handler already decoded, with its backslash, and is
  // still refused.
  EXPECT_EQ(body_of(http_get(url("/clips/..%5Cvictim")))["detail"], "Clip '..\\victim' not found");
  EXPECT_TRUE(fs::exists(data() / "victim.ovm"));
  EXPECT_EQ(read_file(data() / "config" / "program_config.ovc"), config_before);
  // No save in the loop created a file in the clips folder.
  EXPECT_TRUE(fs::is_empty(data() / "clips"));
}

TEST_F(LibraryTest, ThumbnailIsWrittenEmbeddedAndServedWithValidators) {
  start();
  const std::string id = create("Thumb")["clip_id"];
  const std::string data_url = "data:image/png;base64," + PNG_BASE64;
  const auto upload =
      http_post(url("/clips/" + id + "/thumbnail"), json{{"image", data_url}}.dump());
  ASSERT_EQ(upload.status, 200) << upload.body;
  // The upload answers the public URL, which is built from the clip id with a .png suffix.
  EXPECT_EQ(body_of(upload), json({{"ok", true}, {"url", "/static/thumbs/" + id + ".png"}}));
  EXPECT_EQ(read_file(data() / "static" / "thumbs" / (id + ".png")), PNG_BYTES);
  // The document now embeds the same data URL, so the clip carries its thumbnail as well as the
  // file on disk.
  EXPECT_EQ(body_of(http_get(url("/clips/" + id)))["thumbnail"],
            json({{"kind", "embedded"}, {"data_url", data_url}}));
  EXPECT_NE(studio->server_log().find("Thumbnail saved for clip '" + id + "'"), std::string::npos);

  // The served image must carry a content type and both validators, which the conditional requests
  // below reuse.
  const auto image = http_get(url("/static/thumbs/" + id + ".png"));
  ASSERT_EQ(image.status, 200);
  EXPECT_EQ(image.body, PNG_BYTES);
  EXPECT_EQ(image.header("content-type"), "image/png");
  const std::string etag = image.header("etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_FALSE(image.header("last-modified").empty());

  // A matching ETag answers 304 with an empty body.
  const auto again =
      http_call({"GET", url("/static/thumbs/" + id + ".png"), "", {"If-None-Match: " + etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // The exact Last-Modified value sent back as If-Modified-Since also answers 304.
  const auto since = http_call({"GET",
                                url("/static/thumbs/" + id + ".png"),
                                "",
                                {"If-Modified-Since: " + image.header("last-modified")}});
  EXPECT_EQ(since.status, 304);
  // An ETag that does not match gets the full image again.
  const auto stale =
      http_call({"GET", url("/static/thumbs/" + id + ".png"), "", {"If-None-Match: \"other\""}});
  EXPECT_EQ(stale.status, 200);

  // Missing files and encoded traversal attempts under the thumbs path all answer 404.
  for (const std::string path :
       {"/static/thumbs/absent.png", "/static/thumbs/..%2F..%2Fconfig%2Fprogram_config.ovc",
        "/static/thumbs/%2E%2E", "/static/thumbs/..%5Cx"}) {
    EXPECT_EQ(http_get(url(path)).status, 404) << path;
  }

  // A thumbnail for an id without a document is still stored.
  const auto orphan =
      http_post(url("/clips/no-such-clip/thumbnail"), json{{"image", data_url}}.dump());
  EXPECT_EQ(orphan.status, 200);
  EXPECT_TRUE(fs::exists(data() / "static" / "thumbs" / "no-such-clip.png"));
}

TEST_F(LibraryTest, BadThumbnailsWriteNothing) {
  start();
  const std::string id = create("Thumb")["clip_id"];
  const std::string before = read_file(clip_file(id));
  // A JPEG type, a non-data URL, a payload that is not base64, and a PNG data URL whose payload is
  // still refused. All four get the same detail.
  const std::vector<std::string> images = {
      "data:image/jpeg;base64," + PNG_BASE64,
      "http://example.invalid/x.png",
      "data:image/png;base64,@@@not-base64@@@",
      "data:image/png;base64,iVBORw0",
  };
  for (const auto& image : images) {
    const auto result =
        http_post(url("/clips/" + id + "/thumbnail"), json{{"image", image}}.dump());
    EXPECT_EQ(result.status, 400) << image;
    EXPECT_EQ(body_of(result)["detail"], "Expected base64 PNG data URL");
  }
  // A non-string image is refused with 422, before the image itself is checked.
  EXPECT_EQ(http_post(url("/clips/" + id + "/thumbnail"), R"({"image": 5})").status, 422);
  // No refused upload leaves a file, and the clip document keeps its earlier text.
  EXPECT_TRUE(fs::is_empty(data() / "static" / "thumbs"));
  EXPECT_EQ(read_file(clip_file(id)), before);
}

TEST_F(LibraryTest, LanguageStatusesComeFromTheStoredDocumentOnly) {
  start();
  const fs::path media = tmp.path() / "media";
  // Both media files are 101 bytes long.
  write_text(media / "EN.mp4", std::string(101, 'x'));
  write_text(media / "FR.mp4", std::string(101, 'x'));
  json body = clip_body("Langs");
  // EN has no recorded size, FR records 100 bytes against a 101-byte file, and DE names a file
  // that does not exist.
  body["languages"] = {
      {{"language", "EN"}, {"source_path", (media / "EN.mp4").string()}, {"filename", "EN.mp4"}},
      {{"language", "FR"},
       {"source_path", (media / "FR.mp4").string()},
       {"filename", "FR.mp4"},
       {"size_bytes", 100}},
      {{"language", "DE"},
       {"source_path", (media / "DE.mp4").string()},
       {"filename", "DE.mp4"},
       {"size_bytes", 101}},
  };
  const auto created = http_post(url("/clips"), body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = body_of(created)["clip_id"];
  const auto status = http_get(url("/clips/" + id + "/languages/status"));
  ASSERT_EQ(status.status, 200);
  // The statuses come back in the order of the languages array: EN available, FR changed because
  // its size differs, DE missing.
  EXPECT_EQ(body_of(status), json({{"statuses", {"available", "changed", "missing"}}}));
  EXPECT_EQ(http_get(url("/clips/9b2d6f0e-1c4a-4e8b-a0d3-5f7e9c1b2a48/languages/status")).status,
            404);
}

TEST_F(LibraryTest, ConcurrentCreationsGetDistinctNumbers) {
  start();
  constexpr int COUNT = 12;
  std::vector<json> results(COUNT);
  std::vector<std::thread> threads;
  for (int i = 0; i < COUNT; ++i) {
    // Each thread writes only its own slot, so the results vector needs no lock. A failed request
    // leaves its slot as null JSON, which the object check below catches.
    threads.emplace_back([&, i] {
      const auto result = http_post(url("/clips"), clip_body("C" + std::to_string(i)).dump());
      if (result.status == 200) results[static_cast<std::size_t>(i)] = body_of(result);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> numbers;
  for (const auto& clip : results) {
    ASSERT_TRUE(clip.is_object());
    numbers.insert(clip["clip_number"].get<std::int64_t>());
  }
  // Twelve distinct numbers with a minimum of 1 and a maximum of 12 means exactly 1 to 12, with no
  // gaps or repeats. The counter therefore ends at 13.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(COUNT));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), COUNT);
  EXPECT_EQ(stored_counter(), COUNT + 1);
  EXPECT_EQ(body_of(http_get(url("/clips"))).size(), static_cast<std::size_t>(COUNT));
}

}  // namespace
}  // namespace olv::test
