// The clip document: validation order and messages, the written form, and the identity rules of
// save and update.
#include "content/media.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "content/schema_test_support.hpp"

namespace olv::content::test {
namespace {

using Mutation = std::function<void(json&)>;

// The id inside EXAMPLE_TEXT; the MediaFiles fixture also names its file after it.
const std::string CLIP_ID = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
// A second well-formed id, used where a different clip_id must be refused.
const std::string OTHER_ID = "9b2d6f0e-1c4a-4e8b-a0d3-5f7e9c1b2a48";

// A complete saved document exactly as the canonical writer produces it.
const std::string EXAMPLE_TEXT = R"({
  "chapters": [
    {
      "name": "Opening",
      "time_s": 0.0
    }
  ],
  "clip_id": "3fa85f64-5717-4562-b3fc-2c963f66afa6",
  "clip_number": 7,
  "cues": [
    {
      "duration_s": 5,
      "scent": "Forest",
      "time_s": 12.5,
      "type": "scent"
    }
  ],
  "display_name": "Forest walk",
  "languages": [
    {
      "filename": "EN_Forest_walk.mp4",
      "language": "EN",
      "sha256": null,
      "size_bytes": null,
      "source_path": "D:\\Media\\EN_Forest_walk.mp4"
    }
  ],
  "projection": "equirect180",
  "reference_media": {
    "filename": "Forest_walk_reference.mp4"
  },
  "schema_version": 1,
  "stereo": "sbs",
  "thumbnail": null
}
)";

// Parses afresh on every call, so one case's changes never reach the next.
json base_document() {
  return json::parse(EXAMPLE_TEXT);
}

// A minimal valid language entry, with code, source path and filename but no size or hash.
json language(const std::string& code) {
  return {
      {"language", code}, {"source_path", "/media/" + code + ".mp4"}, {"filename", code + ".mp4"}};
}

// 64 lowercase hex characters, the form sha256 must have.
const std::string HASH = std::string(64, 'a');

// Parsing the example and writing it back must give the exact text. Keys stay sorted, the chapter
// time stays 0.0, duration_s stays the integer 5, and null members are written out.
TEST(MediaDocument, ExampleRoundTripsToTheSameText) {
  const MediaClip clip = media_from_dict(base_document());
  EXPECT_EQ(clip.clip_id, CLIP_ID);
  EXPECT_EQ(clip.clip_number, 7);
  EXPECT_EQ(clip.projection, Projection::Equirect180);
  EXPECT_EQ(clip.stereo, Stereo::Sbs);
  ASSERT_EQ(clip.cues.size(), 1u);
  EXPECT_EQ(clip.cues[0].scent, "Forest");
  EXPECT_EQ(clip.cues[0].duration_s, 5);
  // A scent cue's known members go into fields, so nothing is left in extra.
  EXPECT_TRUE(clip.cues[0].extra.empty());
  EXPECT_EQ(dumps_canonical(media_to_dict(clip)), EXAMPLE_TEXT);
}

// One refusal: a label, the change made to the example, and the exact error type and message.
struct RejectCase {
  std::string name;
  Mutation mutate;
  std::type_index kind;
  std::string message;
};

const std::type_index MALFORMED = typeid(MalformedDataError);

std::vector<RejectCase> reject_cases() {
  return {
      // Version first, even when other fields are wrong too.
      {"version_before_unknown_fields",
       [](json& d) {
         // Version 2 plus an unknown member: the version error wins.
         d["schema_version"] = 2;
         d["vr_sync_id"] = "x";
       },
       typeid(UnsupportedSchemaVersionError),
       "unsupported schema_version 2 (this code supports 1)"},
      {"retired_fields_are_unknown",
       [](json& d) {
         // Both retired names count as unknown, and the message lists them sorted and
         // comma-separated.
         d["vr_sync_id"] = "x";
         d["clip_index"] = 3;
       },
       MALFORMED, "'.ovm' document has unknown field(s): clip_index, vr_sync_id"},
      {"unknown_before_clip_id",
       [](json& d) {
         // Even with clip_id removed as well, the unknown member is the error reported.
         d["extra"] = 1;
         d.erase("clip_id");
       },
       MALFORMED, "'.ovm' document has unknown field(s): extra"},
      {"clip_id_missing", [](json& d) { d.erase("clip_id"); }, MALFORMED,
       "'clip_id' must be a non-empty string"},
      {"clip_id_not_uuid", [](json& d) { d["clip_id"] = "clip-7"; }, MALFORMED,
       "'clip_id' is not a valid UUID: 'clip-7'"},
      {"clip_id_bad_grouping",
       [](json& d) { d["clip_id"] = "3fa85f645717-4562-b3fc-2c963f66afa6"; }, MALFORMED,
       "'clip_id' is not a valid UUID: '3fa85f645717-4562-b3fc-2c963f66afa6'"},
      {"display_name_blank", [](json& d) { d["display_name"] = " \t "; }, MALFORMED,
       "'display_name' must be a non-empty string"},
      {"projection_legacy_combined", [](json& d) { d["projection"] = "180sbs"; }, MALFORMED,
       "'projection' must be one of: equirect180, equirect360, planar (got '180sbs')"},
      {"projection_absent", [](json& d) { d.erase("projection"); }, MALFORMED,
       "'projection' must be one of: equirect180, equirect360, planar (got null)"},
      {"stereo_unknown", [](json& d) { d["stereo"] = "3d"; }, MALFORMED,
       "'stereo' must be one of: mono, sbs, tb (got '3d')"},
      {"clip_number_bool", [](json& d) { d["clip_number"] = true; }, MALFORMED,
       "'clip_number' must be an integer"},
      {"clip_number_float", [](json& d) { d["clip_number"] = 3.0; }, MALFORMED,
       "'clip_number' must be an integer"},
      {"clip_number_negative", [](json& d) { d["clip_number"] = -1; }, MALFORMED,
       "'clip_number' must not be negative"},
      {"reference_not_object", [](json& d) { d["reference_media"] = "a.mp4"; }, MALFORMED,
       "'reference_media' must be an object or null"},
      {"reference_unknown_key", [](json& d) { d["reference_media"]["path"] = "x"; }, MALFORMED,
       "'reference_media' has unknown field(s): path"},
      {"reference_without_filename", [](json& d) { d["reference_media"] = json::object(); },
       MALFORMED, "'filename' must be a non-empty string"},
      {"thumbnail_not_object", [](json& d) { d["thumbnail"] = json::array(); }, MALFORMED,
       "'thumbnail' must be an object or null"},
      {"thumbnail_unknown_key",
       [](json& d) {
         // An unknown thumbnail member is refused before the kind is looked at, even when the kind
         // is valid.
         d["thumbnail"] = {{"kind", "file"}, {"url", "x"}};
       },
       MALFORMED, "'thumbnail' has unknown field(s): url"},
      {"thumbnail_kind_unknown",
       [](json& d) {
         // Errors inside the thumbnail use dotted names such as 'thumbnail.kind'.
         d["thumbnail"] = {{"kind", "url"}};
       },
       MALFORMED, "'thumbnail.kind' must be one of: embedded, file (got 'url')"},
      {"thumbnail_embedded_not_image",
       [](json& d) {
         // An embedded thumbnail needs a data_url that starts with 'data:image/', so a text data
         // URL fails.
         d["thumbnail"] = {{"kind", "embedded"}, {"data_url", "data:text/plain,x"}};
       },
       MALFORMED,
       "'thumbnail.data_url' is required and must start with 'data:image/' when kind is "
       "'embedded'"},
      {"thumbnail_file_without_name",
       [](json& d) {
         // A file thumbnail needs its own filename, and a valid data_url does not stand in for it.
         d["thumbnail"] = {{"kind", "file"}, {"data_url", "data:image/png;base64,"}};
       },
       MALFORMED,
       "'thumbnail.filename' is required and must be a non-empty string when kind is 'file'"},
      {"languages_not_list", [](json& d) { d["languages"] = "EN"; }, MALFORMED,
       "'languages' must be a list"},
      {"language_not_object",
       [](json& d) {
         // The index in the message is the element's position, here 1 for the number 5.
         d["languages"] = {language("EN"), 5};
       },
       MALFORMED, "languages[1] must be an object"},
      {"language_unknown_key", [](json& d) { d["languages"][0]["codec"] = "h265"; }, MALFORMED,
       "languages[0] has unknown field(s): codec"},
      {"language_without_source", [](json& d) { d["languages"][0].erase("source_path"); },
       MALFORMED, "'source_path' must be a non-empty string"},
      {"size_text", [](json& d) { d["languages"][0]["size_bytes"] = "100"; }, MALFORMED,
       "'size_bytes' must be an integer"},
      {"size_negative", [](json& d) { d["languages"][0]["size_bytes"] = -1; }, MALFORMED,
       "'size_bytes' must not be negative"},
      {"sha_not_string", [](json& d) { d["languages"][0]["sha256"] = 5; }, MALFORMED,
       "'sha256' must be a string"},
      {"sha_upper_case", [](json& d) { d["languages"][0]["sha256"] = std::string(64, 'A'); },
       MALFORMED,
       "'sha256' must be 64 lowercase hex characters, got '" + std::string(64, 'A') + "'"},
      {"sha_short", [](json& d) { d["languages"][0]["sha256"] = "abc"; }, MALFORMED,
       "'sha256' must be 64 lowercase hex characters, got 'abc'"},
      {"duplicate_language_trimmed_case_folded",
       [](json& d) {
         // 'en' and ' EN ' match once trimmed and compared without case, so the second is the
         // duplicate, and the message quotes it as written.
         d["languages"] = {language("en"), language(" EN ")};
       },
       typeid(DuplicateLanguageError),
       "language ' EN ' appears more than once (at most one playable asset per language is "
       "allowed)"},
      // The duplicate check runs only after every element passed its own checks.
      {"element_error_before_duplicate",
       [](json& d) {
         json bad = language("FR");
         bad["size_bytes"] = -5;
         // Entries 0 and 1 collide and entry 2 is malformed, so the expected message is entry 2's.
         d["languages"] = {language("EN"), language("en"), bad};
       },
       MALFORMED, "'size_bytes' must not be negative"},
      {"cues_not_list", [](json& d) { d["cues"] = json::object(); }, MALFORMED,
       "'cues' must be a list"},
      {"cue_not_object", [](json& d) { d["cues"].push_back("scent"); }, MALFORMED,
       "cues[1] must be an object"},
      {"cue_time_text", [](json& d) { d["cues"][0]["time_s"] = "5"; }, MALFORMED,
       "cues[0].time_s must be a number"},
      {"cue_time_bool", [](json& d) { d["cues"][0]["time_s"] = false; }, MALFORMED,
       "cues[0].time_s must be a number"},
      {"cue_time_negative", [](json& d) { d["cues"][0]["time_s"] = -0.5; }, MALFORMED,
       "cues[0].time_s must not be negative"},
      {"cue_type_blank", [](json& d) { d["cues"][0]["type"] = " "; }, MALFORMED,
       "cues[0].type must be a non-empty string"},
      {"scent_cue_without_scent", [](json& d) { d["cues"][0].erase("scent"); }, MALFORMED,
       "cues[0].scent must be a non-empty string"},
      {"scent_duration_zero", [](json& d) { d["cues"][0]["duration_s"] = 0; }, MALFORMED,
       "cues[0].duration_s must be positive"},
      {"scent_duration_fraction", [](json& d) { d["cues"][0]["duration_s"] = 2.5; }, MALFORMED,
       "cues[0].duration_s must be an integer"},
      {"scent_duration_float_whole", [](json& d) { d["cues"][0]["duration_s"] = 5.0; }, MALFORMED,
       "cues[0].duration_s must be an integer"},
      {"scent_duration_missing", [](json& d) { d["cues"][0].erase("duration_s"); }, MALFORMED,
       "cues[0].duration_s must be an integer"},
      {"chapters_not_list", [](json& d) { d["chapters"] = 1; }, MALFORMED,
       "'chapters' must be a list"},
      {"chapter_unknown_key", [](json& d) { d["chapters"][0]["colour"] = "red"; }, MALFORMED,
       "chapters[0] has unknown field(s): colour"},
      {"chapter_name_blank", [](json& d) { d["chapters"][0]["name"] = ""; }, MALFORMED,
       "chapters[0].name must be a non-empty string"},
      {"chapter_time_negative", [](json& d) { d["chapters"][0]["time_s"] = -1; }, MALFORMED,
       "chapters[0].time_s must not be negative"},
      {"chapter_times_equal_as_floats",
       [](json& d) {
         // 12 and 12.0 are the same time as numbers, and the message prints the value as a float,
         // 12.0.
         d["chapters"] = {{{"name", "A"}, {"time_s", 12}}, {{"name", "B"}, {"time_s", 12.0}}};
       },
       MALFORMED, "duplicate chapter time_s 12.0 - each chapter must have a distinct timestamp"},
  };
}

// Each case starts from a fresh example. ASSERT stops at the first case that is accepted and names
// it.
TEST(MediaDocument, RejectsWithTheFirstFailingCheck) {
  for (const auto& c : reject_cases()) {
    json document = base_document();
    c.mutate(document);
    const Outcome outcome = outcome_of([&] { media_from_dict(document); });
    ASSERT_TRUE(outcome.kind.has_value()) << c.name << " was accepted";
    EXPECT_EQ(*outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
  }
}

// An array holding a valid document is still refused, with this function's own message.
TEST(MediaDocument, TopLevelArrayIsNotADocument) {
  const Outcome outcome = outcome_of([] { media_from_dict(json::array({base_document()})); });
  EXPECT_EQ(outcome.message, "top-level document must be a JSON object");
}

// A change that must be accepted, plus a check on both the parsed record and its media_to_dict
// form.
struct AcceptCase {
  std::string name;
  Mutation mutate;
  std::function<void(const MediaClip&, const json& written)> check;
};

std::vector<AcceptCase> accept_cases() {
  return {
      {"integer_cue_time_written_as_float", [](json& d) { d["cues"][0]["time_s"] = 5; },
       [](const MediaClip&, const json& w) {
         // An integer time_s comes back as a float and is written as 5.0.
         EXPECT_TRUE(w["cues"][0]["time_s"].is_number_float());
         EXPECT_NE(dumps_canonical(w).find("\"time_s\": 5.0"), std::string::npos);
       }},
      {"other_cue_types_travel_unchanged",
       [](json& d) {
         // Cues whose type is not exactly 'scent' skip the scent checks. The haptic cue's scent 42
         // and duration 'long' are kept, and 'Scent' with no scent passes, so the type match is
         // case-sensitive.
         d["cues"] = {{{"time_s", 1.5},
                       {"type", "haptic"},
                       {"intensity", {{"left", 0.3}, {"pattern", {1, 2}}}},
                       {"scent", 42},
                       {"duration_s", "long"}},
                      {{"time_s", 2}, {"type", "Scent"}}};
       },
       [](const MediaClip& clip, const json& w) {
         // Apart from time_s and type, the haptic cue's other three members all land in extra,
         // scent and duration_s included.
         EXPECT_EQ(clip.cues[0].extra.size(), 3u);
         EXPECT_FALSE(clip.cues[0].scent.has_value());
         EXPECT_EQ(w["cues"][0], json({{"time_s", 1.5},
                                       {"type", "haptic"},
                                       {"intensity", {{"left", 0.3}, {"pattern", {1, 2}}}},
                                       {"scent", 42},
                                       {"duration_s", "long"}}));
         // The integer time 2 is written as 2.0 as well.
         EXPECT_EQ(w["cues"][1], json({{"time_s", 2.0}, {"type", "Scent"}}));
       }},
      {"scent_cue_keeps_extra_members", [](json& d) { d["cues"][0]["note"] = "hi"; },
       [](const MediaClip& clip, const json& w) {
         // A scent cue keeps members it does not know in extra and writes them back.
         EXPECT_EQ(clip.cues[0].extra, json({{"note", "hi"}}));
         EXPECT_EQ(w["cues"][0]["note"], "hi");
       }},
      {"distinct_regional_languages",
       [](json& d) {
         // Regional codes count as distinct languages, not as duplicates of EN.
         d["languages"] = {language("EN"), language("EN-GB")};
       },
       [](const MediaClip& clip, const json&) { EXPECT_EQ(clip.languages.size(), 2u); }},
      {"language_stored_as_received", [](json& d) { d["languages"] = {language(" en ")}; },
       [](const MediaClip& clip, const json&) { EXPECT_EQ(clip.languages[0].language, " en "); }},
      {"zero_size_and_number",
       [](json& d) {
         // Zero is allowed for clip_number and size_bytes; the refusals are for negatives.
         d["clip_number"] = 0;
         d["languages"][0]["size_bytes"] = 0;
         // HASH passes the sha256 form check and is written back unchanged.
         d["languages"][0]["sha256"] = HASH;
       },
       [](const MediaClip& clip, const json& w) {
         EXPECT_EQ(clip.clip_number, 0);
         EXPECT_EQ(w["languages"][0]["size_bytes"], 0);
         EXPECT_EQ(w["languages"][0]["sha256"], HASH);
       }},
      {"embedded_thumbnail_drops_filename",
       [](json& d) {
         // For an embedded thumbnail, the stray filename is dropped on write.
         d["thumbnail"] = {{"kind", "embedded"},
                           {"data_url", "data:image/png;base64,AA=="},
                           {"filename", "old.png"}};
       },
       [](const MediaClip&, const json& w) {
         EXPECT_EQ(w["thumbnail"],
                   json({{"kind", "embedded"}, {"data_url", "data:image/png;base64,AA=="}}));
       }},
      {"file_thumbnail_drops_data_url",
       [](json& d) {
         // For a file thumbnail, data_url is not validated, even as the number 5, and it is
         // dropped on write.
         d["thumbnail"] = {{"kind", "file"}, {"filename", "t.png"}, {"data_url", 5}};
       },
       [](const MediaClip&, const json& w) {
         EXPECT_EQ(w["thumbnail"], json({{"kind", "file"}, {"filename", "t.png"}}));
       }},
      {"absent_and_null_members_fill_in",
       [](json& d) {
         // Three optional members are removed and three lists are set to null.
         for (const char* key : {"clip_number", "reference_media", "thumbnail"}) d.erase(key);
         for (const char* key : {"languages", "cues", "chapters"}) d[key] = nullptr;
       },
       [](const MediaClip& clip, const json& w) {
         // The removed members come back as explicit nulls, and the null lists come back as empty
         // arrays.
         EXPECT_FALSE(clip.clip_number.has_value());
         for (const char* key : {"clip_number", "reference_media", "thumbnail"}) {
           ASSERT_TRUE(w.contains(key)) << key;
           EXPECT_TRUE(w[key].is_null()) << key;
         }
         for (const char* key : {"languages", "cues", "chapters"})
           EXPECT_EQ(w[key], json::array()) << key;
       }},
  };
}

TEST(MediaDocument, AcceptedDocumentsAndTheirWrittenForm) {
  for (const auto& c : accept_cases()) {
    json document = base_document();
    c.mutate(document);
    // Default-constructed so the try can assign it. A refusal is reported with its message and the
    // remaining cases still run.
    MediaClip clip;
    try {
      clip = media_from_dict(document);
    } catch (const CmsSchemaError& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
      continue;
    }
    const json written = media_to_dict(clip);
    SCOPED_TRACE(c.name);
    c.check(clip, written);
    // What is written always loads back to the same record.
    EXPECT_EQ(media_from_dict(json::parse(dumps_canonical(written))), clip);
  }
}

TEST(MediaDocument, ClipIdFormsFromOtherGeneratorsLoadAsReceived) {
  // Upper case, braces, a urn prefix, no hyphens and a non-version-4 id all load, and clip_id
  // keeps the text as given. Misplaced hyphens are refused in the reject cases.
  for (const std::string id :
       {"3FA85F64-5717-4562-B3FC-2C963F66AFA6", "{3fa85f64-5717-4562-b3fc-2c963f66afa6}",
        "urn:uuid:3fa85f64-5717-4562-b3fc-2c963f66afa6", "3fa85f6457174562b3fc2c963f66afa6",
        "00000000-0000-1000-8000-000000000000"}) {
    json document = base_document();
    document["clip_id"] = id;
    EXPECT_EQ(media_from_dict(document).clip_id, id);
  }
}

TEST(MediaDocument, GeneratedIdsAreRandomVersion4) {
  // The version nibble must be 4 and the variant nibble 8, 9, a or b, all in lower case.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_clip_id();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // 200 calls must give 200 different ids.
  EXPECT_EQ(seen.size(), 200u);
}

// ---- files

class MediaFiles : public ::testing::Test {
 protected:
  TempFolder folder;
  // Named after CLIP_ID with the .ovm extension.
  std::filesystem::path path = folder / (CLIP_ID + ".ovm");

  void write_example() { save_media(path, media_from_dict(base_document())); }
};

TEST_F(MediaFiles, SaveWritesCanonicalTextAndLoadReadsItBack) {
  write_example();
  // save_media writes exactly the canonical example text.
  EXPECT_EQ(read_bytes(path), EXAMPLE_TEXT);
  EXPECT_EQ(load_media(path), media_from_dict(base_document()));
  EXPECT_EQ(count_temporary_files(folder.path()), 0);
}

TEST_F(MediaFiles, SaveRefusesAnotherClipsFile) {
  write_example();
  MediaClip other = media_from_dict(base_document());
  other.clip_id = OTHER_ID;
  // Saving a record with another clip_id over an existing file is refused. The message names the
  // path, both ids and the two ways out.
  const Outcome outcome = outcome_of([&] { save_media(path, other); });
  EXPECT_EQ(outcome.kind, std::type_index(typeid(ClipIdImmutableError)));
  EXPECT_EQ(outcome.message, "refusing to overwrite " + path.string() + " (clip_id='" + CLIP_ID +
                                 "') with a different clip_id ('" + OTHER_ID +
                                 "') - use a different path for a new clip, or update_media() to "
                                 "edit this one in place");
  // The refused save leaves the file byte for byte as before.
  EXPECT_EQ(read_bytes(path), EXAMPLE_TEXT);
}

TEST_F(MediaFiles, SaveNeverOverwritesAFileItCannotVerify) {
  for (const std::string content :
       {std::string("{not json"), std::string("{\"schema_version\": 1}")}) {
    write_bytes(path, content);
    const Outcome outcome = outcome_of([&] { save_media(path, media_from_dict(base_document())); });
    EXPECT_EQ(outcome.message, outcome_of([&] { load_media(path); }).message);
    EXPECT_TRUE(outcome.kind.has_value());
    EXPECT_EQ(read_bytes(path), content);
  }
}

TEST_F(MediaFiles, SaveRefusesARecordThatWouldNotLoadBack) {
  MediaClip clip = media_from_dict(base_document());
  clip.display_name = " ";
  // The record is validated before writing, so a blank display_name is refused and no file is
  // created.
  EXPECT_THROW(save_media(path, clip), MalformedDataError);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MediaFiles, UpdateMergesShallowlyAndKeepsIdentity) {
  write_example();
  // Changes merge over the stored document member by member. Repeating the same clip_id is
  // allowed, and members that are not named, such as languages, are kept.
  const MediaClip renamed = update_media(path, {{"clip_id", CLIP_ID}, {"display_name", "New"}});
  EXPECT_EQ(renamed.display_name, "New");
  EXPECT_EQ(renamed.languages.size(), 1u);
  EXPECT_EQ(load_media(path), renamed);

  const MediaClip stripped =
      update_media(path, {{"languages", nullptr}, {"reference_media", nullptr}});
  EXPECT_TRUE(stripped.languages.empty());
  EXPECT_FALSE(stripped.reference_media.has_value());
  EXPECT_EQ(stripped.display_name, "New");
  EXPECT_EQ(load_media(path), stripped);
}

TEST_F(MediaFiles, UpdateRefusalsLeaveTheFileUnchanged) {
  struct Case {
    json changes;
    std::type_index kind;
    std::string message;
  };
  // The refusals are a different clip_id, a non-string clip_id printed unquoted, an unknown
  // member, an unsupported version, and a null required name.
  const std::vector<Case> cases = {
      {{{"clip_id", OTHER_ID}, {"display_name", "X"}},
       typeid(ClipIdImmutableError),
       "cannot change clip_id of an existing clip (existing='" + CLIP_ID + "', requested='" +
           OTHER_ID + "')"},
      {{{"clip_id", 5}},
       typeid(ClipIdImmutableError),
       "cannot change clip_id of an existing clip (existing='" + CLIP_ID + "', requested=5)"},
      {{{"vr_sync_id", "x"}}, MALFORMED, "'.ovm' document has unknown field(s): vr_sync_id"},
      {{{"schema_version", 2}},
       typeid(UnsupportedSchemaVersionError),
       "unsupported schema_version 2 (this code supports 1)"},
      {{{"display_name", nullptr}}, MALFORMED, "'display_name' must be a non-empty string"},
  };
  write_example();
  for (const auto& c : cases) {
    const Outcome outcome = outcome_of([&] { update_media(path, c.changes); });
    EXPECT_EQ(outcome.kind, c.kind) << c.changes.dump();
    EXPECT_EQ(outcome.message, c.message);
    // After every refusal the file still holds the example bytes.
    EXPECT_EQ(read_bytes(path), EXAMPLE_TEXT);
  }
  EXPECT_EQ(count_temporary_files(folder.path()), 0);
}

TEST(MediaNumbers, FirstRepeatedNumberNamesBothClips) {
  // Four copies of one clip, with distinct ids ending in their index and numbers 3, none, none and
  // 3.
  std::vector<MediaClip> clips(4, media_from_dict(base_document()));
  const std::vector<std::optional<std::int64_t>> numbers = {3, std::nullopt, std::nullopt, 3};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    clips[i].clip_id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    clips[i].clip_number = numbers[i];
  }
  const Outcome outcome = outcome_of([&] { validate_unique_clip_numbers(clips); });
  EXPECT_EQ(outcome.kind, std::type_index(typeid(DuplicateClipNumberError)));
  // The error names the first and fourth clips, the two that hold number 3.
  EXPECT_EQ(outcome.message,
            "clip_number 3 is used by both clip_id '00000000-0000-4000-8000-000000000000' and "
            "'00000000-0000-4000-8000-000000000003'");

  clips[3].clip_number = std::nullopt;  // unassigned clips never collide
  EXPECT_NO_THROW(validate_unique_clip_numbers(clips));
}

}  // namespace
}  // namespace olv::content::test
