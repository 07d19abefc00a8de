// The export documents as pure functions: file names, the envelope and block checks of both
// parsers, clips built from exported objects and the catalogue import plan.
#include "portable/cms_portable.hpp"

#include <gtest/gtest.h>

#include <typeindex>

#include "content/schema_test_support.hpp"

namespace olv::portable {
namespace {

using content::test::outcome_of;

const std::string ID_A = "3fa85f64-5717-4562-b3fc-2c963f66afa6";
const std::string ID_B = "11111111-2222-4333-8444-555555555555";
const std::string ID_C = "99999999-8888-4777-8666-555555555555";

// Builds a minimal clip with a single EN language entry whose path and file name come from `name`
// and whose last field is 64 'a' characters; the number is optional so callers can leave a clip
// unnumbered.
MediaClip clip(const std::string& id, const std::string& name, std::optional<std::int64_t> number) {
  MediaClip c;
  c.clip_id = id;
  c.display_name = name;
  c.clip_number = number;
  c.languages.push_back({"EN", "/media/" + name + ".mp4", name + ".mp4", 10, std::string(64, 'a')});
  return c;
}

// Export time and version are fixed so every document built here is identical from run to run; the
// parser test further down shows neither value is ever checked on the way back in.
json clip_export_of(const MediaClip& c) {
  return build_clip_export(c, "2026-03-01T14:05:09+01:00", "1.0.0");
}

// Each case shows one sanitising rule: a run of forbidden characters becomes one underscore,
// control characters act as separators, any whitespace run (non-breaking and em spaces included)
// becomes one space, blanks and dots are trimmed from both ends, an empty result becomes "export",
// and the stem is cut to 60 characters and then trimmed again, so 59 'y' plus " .z" loses its
// tail; non-ASCII letters are kept.
TEST(PortableNaming, FileNamesFromFriendlyNames) {
  struct Case {
    std::string name;
    std::string expected_stem;
  };
  const std::vector<Case> cases = {
      {"Forest: walk?", "Forest_ walk_"},
      {"a<>:\"/\\|?*b", "a_b"},                         // one underscore per run
      {"tab\there\nand\x01 ctl", "tab_here_and_ ctl"},  // control characters are separators
      {"  many   blanks\u00a0\u2003here  ", "many blanks here"},
      {" .. . ", "export"},
      {"", "export"},
      {"..hidden..", "hidden"},
      {std::string(100, 'x'), std::string(60, 'x')},
      {std::string(59, 'y') + " .z", std::string(59, 'y')},  // trimmed again after the cut
      {"Café ünïcode", "Café ünïcode"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename_stem(c.name), c.expected_stem) << c.name;

  // The file name is stem, underscore, the id's first eight hex digits and the extension;
  // "../../etc/passwd" becomes ".._.._etc_passwd" once slashes turn into underscores, then loses
  // its leading dots, leaving no path separator in the name.
  EXPECT_EQ(export_filename("Forest: walk?", ID_A, CLIP_EXPORT_EXTENSION),
            "Forest_ walk__3fa85f64.ovclip");
  EXPECT_EQ(export_filename("../../etc/passwd", ID_A, ".ocat"), "_.._etc_passwd_3fa85f64.ocat");
  // An empty id yields an empty short id rather than failing.
  EXPECT_EQ(short_id(""), "");
}

TEST(PortableNaming, DownloadHeadersCarryBothForms) {
  const std::string name = "Café \"x\"_3fa85f64.ovclip";
  // The ASCII form puts one '?' in place of é although it is two UTF-8 bytes, and turns quotes
  // into underscores; the encoded form percent-encodes the UTF-8 bytes, spaces and quotes.
  EXPECT_EQ(ascii_download_name(name), "Caf? _x__3fa85f64.ovclip");
  EXPECT_EQ(encoded_download_name(name), "Caf%C3%A9%20%22x%22_3fa85f64.ovclip");
  // The header carries the plain quoted name for old clients and the RFC 5987 `filename*` form
  // next to it.
  EXPECT_EQ(content_disposition("a b.ocat"),
            "attachment; filename=\"a b.ocat\"; filename*=UTF-8''a%20b.ocat");
}

// Upper case, braces, missing hyphens and a urn:uuid prefix all reduce to the lower-case
// hyphenated form in ID_A.
TEST(PortableNaming, ClipIdsInEveryAcceptedSpellingHaveOneCanonicalForm) {
  for (const std::string spelling :
       {ID_A, std::string("3FA85F64-5717-4562-B3FC-2C963F66AFA6"),
        std::string("{3fa85f64-5717-4562-b3fc-2c963f66afa6}"),
        std::string("3fa85f6457174562b3fc2c963f66afa6"),
        std::string("urn:uuid:3FA85F64-5717-4562-B3FC-2C963F66AFA6")}) {
    EXPECT_EQ(canonical_clip_id(spelling), ID_A) << spelling;
  }
  // Rejected: empty, a path, a single block, the bare prefix and a non-hex digit; each gives
  // nullopt rather than throwing.
  for (const std::string bad :
       {"", "../../x", "3fa85f64", "urn:uuid:", "zzz85f64-5717-4562-b3fc-2c963f66afa6"})
    EXPECT_EQ(canonical_clip_id(bad), std::nullopt) << bad;
}

// Every case changes exactly one key of a valid document, so its message shows which check fires;
// the table order follows the checks: object, format tag, export_version type (true, 1.0 and "1"
// all rejected), its value, unknown fields, then the clip block.
TEST(PortableClipExport, EnvelopeAndBlockChecksStopAtTheFirstProblem) {
  const json good = clip_export_of(clip(ID_A, "Forest", 4));
  auto with = [&](const std::string& key, const json& value) {
    json doc = good;
    doc[key] = value;
    return doc;
  };
  auto without = [&](const std::string& key) {
    json doc = good;
    doc.erase(key);
    return doc;
  };
  struct Case {
    json doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json::array(), "export document must be a JSON object"},
      {with("format", "olvanta-catalogue-export"),
       "not a Olvanta olvanta-clip-export document (format='olvanta-catalogue-export')"},
      {without("format"), "not a Olvanta olvanta-clip-export document (format=null)"},
      {with("format", 7), "not a Olvanta olvanta-clip-export document (format=7)"},
      {without("export_version"), "'export_version' must be an integer"},
      {with("export_version", true), "'export_version' must be an integer"},
      {with("export_version", 1.0), "'export_version' must be an integer"},
      {with("export_version", "1"), "'export_version' must be an integer"},
      {with("export_version", 2), "unsupported export_version 2 (this Studio supports 1)"},
      {with("comment", "hi"), "export document has unknown field(s): comment"},
      {without("clip"), "'clip' must be an object"},
      {with("clip", json::array()), "'clip' must be an object"},
  };
  for (const auto& c : cases) {
    // outcome_of runs the call and records the type and message of what it threw, so the test can
    // compare both without a try block per case.
    const auto outcome = outcome_of([&] { parse_clip_export(c.doc); });
    EXPECT_EQ(outcome.kind, std::type_index(typeid(content::PortableFormatError))) << c.doc.dump();
    EXPECT_EQ(outcome.message, c.message) << c.doc.dump();
  }
  // exported_at and studio_version are optional and never checked.
  json bare = without("exported_at");
  // A non-string studio_version still parses, and the result equals the clip's own dictionary, so
  // the envelope adds nothing to the clip.
  bare["studio_version"] = 12;
  EXPECT_EQ(parse_clip_export(bare), content::media_to_dict(clip(ID_A, "Forest", 4)));
}

TEST(PortableClipExport, ClipFromExportTakesTheLocalNumberAndTheCanonicalId) {
  json object = content::media_to_dict(clip(ID_A, "Forest", 4));
  // The braced upper-case id must come out canonical, and the local number 12 replaces the
  // exported 4.
  object["clip_id"] = "{3FA85F64-5717-4562-B3FC-2C963F66AFA6}";
  const MediaClip built = clip_from_export(object, 12, nullptr);
  EXPECT_EQ(built.clip_id, ID_A);
  EXPECT_EQ(built.clip_number, 12);

  // Validation first: an invalid clip is invalid even when its id exists locally.
  const MediaClip local = clip(ID_A, "Local", 3);
  // An invalid projection raises MalformedDataError even though a local clip with the same id is
  // passed, so validation runs before the conflict check.
  json invalid = object;
  invalid["projection"] = "cube";
  const auto outcome = outcome_of([&] { clip_from_export(invalid, 12, &local); });
  EXPECT_EQ(outcome.kind, std::type_index(typeid(content::MalformedDataError)));

  // A valid object whose id matches `local` throws ImportClipIdConflict; its text and detail both
  // carry the local label "#3 Local (3fa85f64)" and the incoming display name.
  try {
    clip_from_export(object, 12, &local);
    FAIL() << "no conflict";
  } catch (const ImportClipIdConflict& conflict) {
    EXPECT_EQ(std::string(conflict.what()),
              "clip_id " + ID_A +
                  " already exists locally as #3 Local (3fa85f64); the import ('Forest') was not "
                  "applied");
    const json detail = conflict.detail();
    EXPECT_EQ(detail["reason"], "clip_id_conflict");
    EXPECT_EQ(
        detail["existing"],
        (json{{"clip_number", 3}, {"display_name", "Local"}, {"label", "#3 Local (3fa85f64)"}}));
    EXPECT_EQ(detail["incoming"], (json{{"display_name", "Forest"}}));
    EXPECT_EQ(detail["decision_required"], std::string(DECISION_REQUIRED));
  }
  // Without a known local clip the existing number and name are null, the label is "(unknown
  // clip)" and the message names the id itself.
  const ImportClipIdConflict unknown(ID_A, std::nullopt, "Forest");
  EXPECT_EQ(
      unknown.detail()["existing"],
      (json{{"clip_number", nullptr}, {"display_name", nullptr}, {"label", "(unknown clip)"}}));
  EXPECT_NE(std::string(unknown.what()).find("already exists locally as " + ID_A + ";"),
            std::string::npos);
}

// Id and name carry surrounding blanks so the tests can check that parsing trims them; members and
// embedded clips are passed in whole.
json catalogue_doc(json members, json embedded = json::object()) {
  return {{"format", "olvanta-catalogue-export"},
          {"export_version", 1},
          {"catalogue", {{"catalogue_id", " cat-1 "}, {"name", " Evening "}, {"clips", members}}},
          {"clips", embedded}};
}

TEST(PortableCatalogueExport, BlockChecks) {
  const json embedded_b = content::media_to_dict(clip(ID_B, "B", 2));
  auto with_block = [](const std::string& key, const json& value) {
    json doc = catalogue_doc(json::object());
    doc["catalogue"][key] = value;
    return doc;
  };
  struct Case {
    json doc;
    std::string message;
  };
  // Documents that cannot come from with_block: the block missing, an unknown block field, and an
  // embedded clip keyed by ID_C that carries ID_B's object.
  json no_block = catalogue_doc(json::object());
  no_block.erase("catalogue");
  json extra = catalogue_doc(json::object());
  extra["catalogue"]["owner"] = "x";
  json wrong_id = catalogue_doc(json::object(), {{ID_C, embedded_b}});
  const std::vector<Case> cases = {
      {no_block, "'catalogue' must be an object"},
      {extra, "'catalogue' has unknown field(s): owner"},
      {with_block("catalogue_id", "  "), "'catalogue.catalogue_id' must be a non-empty string"},
      {with_block("catalogue_id", 5), "'catalogue.catalogue_id' must be a non-empty string"},
      {with_block("name", nullptr), "'catalogue.name' must be a non-empty string"},
      {with_block("clips", json::array()), "'catalogue.clips' must be an object"},
      {catalogue_doc({{" ", {"EN"}}}), "catalogue clip ids must be non-empty strings"},
      {catalogue_doc({{ID_A, json::array()}}),
       "catalogue clip '" + ID_A + "' must list at least one language"},
      {catalogue_doc({{ID_A, "EN"}}),
       "catalogue clip '" + ID_A + "' must list at least one language"},
      {catalogue_doc({{ID_A, {"EN", 3}}}), "language code must be a non-empty string"},
      {catalogue_doc({{ID_A, {" "}}}), "language code must be a non-empty string"},
      {catalogue_doc(json::object(), json::array()), "'clips' must be an object"},
      {catalogue_doc(json::object(), {{ID_B, "x"}}),
       "embedded clip '" + ID_B + "' must be an object"},
      {wrong_id, "embedded clip '" + ID_C + "' carries a different clip_id"},
  };
  // Only the message and the fact that something was thrown are checked here, not the error type.
  for (const auto& c : cases) {
    const auto outcome = outcome_of([&] { parse_catalogue_export(c.doc); });
    EXPECT_EQ(outcome.message, c.message) << c.doc.dump();
    EXPECT_TRUE(outcome.kind.has_value()) << c.doc.dump();
  }
  // The wrong format tag is checked first, also for the catalogue parser.
  json clip_doc = clip_export_of(clip(ID_A, "A", 1));
  // A clip export given to the catalogue parser fails on its format tag before any block check.
  EXPECT_EQ(outcome_of([&] { parse_catalogue_export(clip_doc); }).message,
            "not a Olvanta olvanta-catalogue-export document (format='olvanta-clip-export')");
}

TEST(PortableCatalogueExport, MembershipIsNormalised) {
  const json embedded = content::media_to_dict(clip(ID_B, "B", 2));
  // The three ID_A spellings merge into one member whose languages are trimmed, upper-cased,
  // deduplicated and sorted (" en ", "EN", "de", "FR" become DE, EN, FR); "free-text" is not a
  // UUID and stays a member unchanged; the unhyphenated embedded key is stored under ID_B.
  const auto parsed =
      parse_catalogue_export(catalogue_doc({{ID_A, {" en ", "EN", "de"}},
                                            {"3FA85F64-5717-4562-B3FC-2C963F66AFA6", {"FR"}},
                                            {"free-text", {"EN"}}},
                                           {{"11111111222243338444555555555555", embedded}}));
  EXPECT_EQ(parsed.catalogue_id, "cat-1");
  EXPECT_EQ(parsed.name, "Evening");
  EXPECT_EQ(parsed.clips,
            (catalogues::Selection{{ID_A, {"DE", "EN", "FR"}}, {"free-text", {"EN"}}}));
  ASSERT_EQ(parsed.embedded.size(), 1u);
  EXPECT_TRUE(parsed.embedded.contains(ID_B));
}

TEST(PortableCataloguePlan, ReusesCreatesAndKeepsBrokenReferences) {
  // A exists locally, B is only embedded and C is neither; the embedded copy of A is set aside
  // because the local A is reused.
  const catalogues::LibraryIndex library({clip(ID_A, "A", 1)});
  const json embedded_b = content::media_to_dict(clip(ID_B, "B", 7));
  const json embedded_a = content::media_to_dict(clip(ID_A, "A elsewhere", 9));
  const auto parsed = parse_catalogue_export(catalogue_doc(
      {{ID_A, {"EN"}}, {ID_B, {"EN"}}, {ID_C, {"EN"}}}, {{ID_A, embedded_a}, {ID_B, embedded_b}}));

  catalogues::CatalogueStore store;
  const auto plan = plan_catalogue_import(parsed, store, library);
  EXPECT_EQ(plan.reuse, std::vector<std::string>{ID_A});
  ASSERT_EQ(plan.create.size(), 1u);
  EXPECT_EQ(plan.create[0], embedded_b);
  EXPECT_EQ(plan.unresolvable, std::vector<std::string>{ID_C});
  EXPECT_EQ(plan.clips.size(), 3u);  // C stays a member

  // Once the store holds cat-1 under another name, the same plan throws CatalogueIdConflictError
  // naming both the local and the incoming catalogue.
  store.catalogues["cat-1"] = {"cat-1", "Morning", {}};
  const auto conflict = outcome_of([&] { plan_catalogue_import(parsed, store, library); });
  EXPECT_EQ(conflict.kind, std::type_index(typeid(content::CatalogueIdConflictError)));
  EXPECT_EQ(conflict.message,
            "catalogue_id cat-1 already exists locally as 'Morning'; the import ('Evening') was "
            "not applied");
}

TEST(PortableCatalogueExport, DocumentListsMembersAndEmbedsOnlyPresentClips) {
  const catalogues::LibraryIndex library({clip(ID_A, "A", 1)});
  // Languages are listed EN then DE to show the export sorts them; C is a member that the library
  // lacks.
  const catalogues::Catalogue catalogue{"cat-9", "Evening", {{ID_A, {"EN", "DE"}}, {ID_C, {"EN"}}}};
  const json doc = build_catalogue_export(catalogue, library, "t", "v");
  // C is still listed as a member but has no embedded clip; parsing the document back gives the
  // same membership and A's embedded object unchanged.
  EXPECT_EQ(doc["catalogue"]["clips"], (json{{ID_A, {"DE", "EN"}}, {ID_C, {"EN"}}}));
  EXPECT_EQ(doc["clips"].size(), 1u);
  EXPECT_EQ(doc["clips"][ID_A], content::media_to_dict(clip(ID_A, "A", 1)));
  const auto parsed = parse_catalogue_export(doc);
  EXPECT_EQ(parsed.clips, (catalogues::Selection{{ID_A, {"DE", "EN"}}, {ID_C, {"EN"}}}));
  EXPECT_EQ(parsed.embedded.at(ID_A), doc["clips"][ID_A]);
}

}  // namespace
}  // namespace olv::portable
