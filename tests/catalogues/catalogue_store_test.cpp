/*
 * Checks the catalogue rules against a fixed three-clip library: language-code normalisation,
 * runtime file names, random ids, library lookups, reading and writing the stored document,
 * catalogue names, clip selections, headset assignments and the assets a headset should hold.
 * Refusals are judged through outcome_of, which yields the kind and message of what the call
 * threw, and most tests compare the whole store before and after a refused call to show that
 * nothing changed. The last test runs change_catalogue_store from several threads on one file with
 * shared DocumentLocks, so every concurrent change must be kept and a change that throws must
 * leave the file as it was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "catalogue_test_support.hpp"
#include "catalogues/cms_catalogues.hpp"

namespace olv::catalogues {
namespace {

using content::MalformedDataError;
using content::UnsupportedSchemaVersionError;
using test::AssetSpec;
using test::make_clip;
using test::outcome_of;
using test::read_bytes;
using test::TempFolder;
using test::write_bytes;

// The kind is compared exactly: a DuplicateCatalogueNameError counts as DUPLICATE_NAME, not NAME,
// even though it may also be caught as a CatalogueNameError.
const std::type_index MALFORMED = typeid(MalformedDataError);
const std::type_index UNSUPPORTED = typeid(UnsupportedSchemaVersionError);
const std::type_index NOT_FOUND = typeid(CatalogueNotFoundError);
const std::type_index NAME = typeid(CatalogueNameError);
const std::type_index DUPLICATE_NAME = typeid(DuplicateCatalogueNameError);
const std::type_index MEMBERSHIP = typeid(CatalogueMembershipError);

// Ids in version-4 form so that messages can quote them; GONE is never in library(), and DESERT
// has no number, so its label is its title alone.
const std::string FOREST = "11111111-1111-4111-8111-111111111111";
const std::string SEA = "22222222-2222-4222-8222-222222222222";
const std::string DESERT = "33333333-3333-4333-8333-333333333333";  // no number
const std::string GONE = "99999999-9999-4999-8999-999999999999";    // not in the library

// Strings of SHA-256 length; they only need to differ from each other.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');

// Forest #3 has EN, FR and a padded lower-case "de "; Sea #12 has EN; Desert has NL, no number.
LibraryIndex library() {
  // The " de " asset has neither size nor hash, and its padded lower-case code shows that stored
  // codes are matched after trimming and folding.
  return LibraryIndex({
      make_clip(FOREST, 3, "Forest",
                {{"EN", "EN_Forest.mp4", 100, SHA_A},
                 {"fr", "FR_Forest.MOV", 200, SHA_B},
                 {" de ", "DE_Forest.mp4", std::nullopt, std::nullopt}}),
      make_clip(SEA, 12, "Sea", {{"EN", "EN_Sea.mp4", 300, SHA_B}}),
      make_clip(DESERT, std::nullopt, "Desert", {{"NL", "NL_Desert.mkv", 400, SHA_A}}),
  });
}

// ---------------------------------------------------------------- small rules

TEST(LanguageCode, NormalisesOrRefuses) {
  // The input is a json value so that numbers, null and arrays can be fed in as well as strings.
  struct Case {
    json value;
    std::optional<std::string> expected;  // nullopt: refused
  } cases[] = {
      {"EN", "EN"},
      {" en ", "EN"},
      {"en-gb", "EN-GB"},
      {"\tfr\n", "FR"},
      {"\u00a0es", "ES"},
      {"stra\u00dfe", "STRASSE"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {5, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({"EN"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    if (c.expected) {
      EXPECT_EQ(normalize_language_code(c.value), *c.expected);
    } else {
      auto o = outcome_of([&] { normalize_language_code(c.value); });
      EXPECT_EQ(o.kind, MALFORMED);
      EXPECT_EQ(o.message, "language code must be a non-empty string");
    }
  }
}

TEST(RuntimeAssetFilename, CodePlusShortLowerCaseExtension) {
  // The code is upper-cased and a lower-cased extension is added only when the last path
  // component, split at either slash, has one made of short ASCII letters: eight letters are kept,
  // eleven are dropped, and "final-cut", a leading dot, a trailing dot and a non-ASCII letter all
  // leave the code alone.
  struct Case {
    const char* language;
    std::optional<std::string> source;
    const char* expected;
  } cases[] = {
      {"en", "Intro Film.MP4", "EN.mp4"},
      {"de", "Film.MKV", "DE.mkv"},
      {"de", "Film.verylongext", "DE"},
      {"de", "Film.abcdefgh", "DE.abcdefgh"},
      {"en", std::nullopt, "EN"},
      {"en", "clip.final-cut", "EN"},
      {"en", "  movie.mp4  ", "EN.mp4"},
      {"en", "C:\\media\\v1.2\\film", "EN"},
      {"en", "/media/v1.2/film.m4v", "EN.m4v"},
      {"en", ".mp4", "EN"},
      {"en", "film.", "EN"},
      {"en", "film.mp\u00e9", "EN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("<none>"));
    EXPECT_EQ(runtime_asset_filename(c.language, c.source), c.expected);
  }
  // A DesiredAsset derives its runtime name from its own language and source file name, here "FR"
  // and "FR_Forest.MOV" giving "FR.mov"; its key joins the clip id and the language with '/'.
  DesiredAsset asset;
  asset.clip_id = FOREST;
  asset.language = "FR";
  asset.source_filename = "FR_Forest.MOV";
  EXPECT_EQ(asset.runtime_filename(), "FR.mov");
  EXPECT_EQ(asset_key_str(asset.key()), FOREST + "/FR");
}

TEST(GenerateCatalogueId, RandomVersion4Text) {
  // Lower-case hex only, version nibble 4 and variant nibble 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = generate_catalogue_id();
    EXPECT_TRUE(std::regex_match(id, uuid4)) << id;
    seen.insert(id);
  }
  // A repeated id would shrink the set below 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(LibraryIndexTest, LanguageLookupFoldsShortAsciiAndOtherCodesAlike) {
  const std::string LONG = "x-private-use-code-longer";  // beyond the in-place folding
  const LibraryIndex lib({make_clip(FOREST, 3, "Forest",
                                    {{"pt-BR", "a.mp4", 1, SHA_A},
                                     {"Straße", "b.mp4", 2, SHA_A},
                                     {LONG, "c.mp4", 3, SHA_A},
                                     {"  EN ", "d.mp4", 4, SHA_A}})});
  // Lookup folds case on both sides, ß and SS included, and trims the stored code ("  EN " is
  // found as "en"); the query must equal the whole code, so the prefix "pt-b" and the empty string
  // find nothing.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"PT-br", "a.mp4"},    {"pt-BR", "a.mp4"},   {"STRASSE", "b.mp4"},
      {"straße", "b.mp4"},   {"X-PRIVATE-USE-CODE-LONGER", "c.mp4"},
      {"en", "d.mp4"},       {"pt-b", nullptr},    {"", nullptr},
      {"pt-BR ", nullptr},  // the code itself is not trimmed
  };
  for (const auto& [code, file] : cases) {
    const auto* asset = lib.find_asset(FOREST, code);
    // A null file name marks a case that must find no asset.
    if (file == nullptr)
      EXPECT_EQ(asset, nullptr) << code;
    else
      EXPECT_TRUE(asset != nullptr && asset->filename == file) << code;
  }
}

TEST(LibraryIndexTest, FindsAssetsIgnoringCaseAndBlanksAndLabelsClips) {
  auto lib = library();
  ASSERT_NE(lib.find_asset(FOREST, "FR"), nullptr);
  EXPECT_EQ(lib.find_asset(FOREST, "FR")->filename, "FR_Forest.MOV");
  EXPECT_EQ(lib.find_asset(FOREST, "de")->filename, "DE_Forest.mp4");
  EXPECT_EQ(lib.find_asset(FOREST, "ES"), nullptr);
  EXPECT_EQ(lib.find_asset(GONE, "EN"), nullptr);
  // Languages come back normalised and sorted, so the stored " de " appears as "DE" first.
  EXPECT_EQ(lib.available_languages(FOREST), (std::vector<std::string>{"DE", "EN", "FR"}));
  EXPECT_TRUE(lib.available_languages(GONE).empty());
  // A label is "#number title"; without a number it is the title alone, and an unknown clip is
  // labelled by its id.
  EXPECT_EQ(lib.label(FOREST), "#3 Forest");
  EXPECT_EQ(lib.label(DESERT), "Desert");
  EXPECT_EQ(lib.label(GONE), GONE);
}

// ---------------------------------------------------------------- reading and writing

struct DocCase {
  // Shown by SCOPED_TRACE so that a failing case can be told apart.
  const char* name;
  json document;
  std::type_index kind;
  std::string message;
};

TEST(StoreFromDict, RefusesEachProblemWithItsMessage) {
  const json cat_ok = {{"name", "Heritage"}, {"clips", {{FOREST, {"EN"}}}}};
  // The schema version is checked before unknown keys, so version 2 with an extra key is
  // UNSUPPORTED rather than MALFORMED; a missing name gives the same message as a blank one, and a
  // cleanup intent may hold only clip_id and language.
  const std::vector<DocCase> cases = {
      {"array", json::array(), MALFORMED, "top-level document must be a JSON object"},
      {"no version", json::object(), UNSUPPORTED, "schema_version is required"},
      {"version 2 with unknown key",
       {{"schema_version", 2}, {"extra", 1}},
       UNSUPPORTED,
       "unsupported schema_version 2 (this code supports 1)"},
      {"unknown keys",
       {{"schema_version", 1}, {"zeta", 1}, {"alpha", 2}},
       MALFORMED,
       "catalogue store has unknown field(s): alpha, zeta"},
      {"catalogues null",
       {{"schema_version", 1}, {"catalogues", nullptr}},
       MALFORMED,
       "'catalogues' must be an object"},
      {"blank catalogue id",
       {{"schema_version", 1}, {"catalogues", {{" ", cat_ok}}}},
       MALFORMED,
       "catalogue_id must be a non-empty string"},
      {"catalogue not object",
       {{"schema_version", 1}, {"catalogues", {{"c1", "x"}}}},
       MALFORMED,
       "catalogue 'c1' must be an object"},
      {"catalogue unknown key",
       {{"schema_version", 1}, {"catalogues", {{"c1", {{"name", "A"}, {"owner", "x"}}}}}},
       MALFORMED,
       "catalogue 'c1' has unknown field(s): owner"},
      {"blank name",
       {{"schema_version", 1}, {"catalogues", {{"c1", {{"name", " "}}}}}},
       MALFORMED,
       "catalogue 'c1' name must be a non-empty string"},
      {"missing name",
       {{"schema_version", 1}, {"catalogues", {{"c1", json::object()}}}},
       MALFORMED,
       "catalogue 'c1' name must be a non-empty string"},
      {"clips array",
       {{"schema_version", 1}, {"catalogues", {{"c1", {{"name", "A"}, {"clips", json::array()}}}}}},
       MALFORMED,
       "catalogue 'c1' clips must be an object"},
      {"blank clip id",
       {{"schema_version", 1},
        {"catalogues", {{"c1", {{"name", "A"}, {"clips", {{"", {"EN"}}}}}}}}},
       MALFORMED,
       "clip_id must be a non-empty string"},
      {"languages not list",
       {{"schema_version", 1}, {"catalogues", {{"c1", {{"name", "A"}, {"clips", {{"k", "EN"}}}}}}}},
       MALFORMED,
       "catalogue 'c1' clip 'k' languages must be a list"},
      {"blank code",
       {{"schema_version", 1},
        {"catalogues", {{"c1", {{"name", "A"}, {"clips", {{"k", {"EN", " "}}}}}}}}},
       MALFORMED,
       "language code must be a non-empty string"},
      {"assignments array",
       {{"schema_version", 1}, {"assignments", json::array()}},
       MALFORMED,
       "'assignments' must be an object"},
      {"assignment blank headset",
       {{"schema_version", 1}, {"assignments", {{"", json::array()}}}},
       MALFORMED,
       "headset_id must be a non-empty string"},
      {"assignment with number",
       {{"schema_version", 1}, {"assignments", {{"h1", {"c1", 5}}}}},
       MALFORMED,
       "assignments for 'h1' must be a list of catalogue ids"},
      {"assignment text",
       {{"schema_version", 1}, {"assignments", {{"h1", "c1"}}}},
       MALFORMED,
       "assignments for 'h1' must be a list of catalogue ids"},
      {"intents array",
       {{"schema_version", 1}, {"cleanup_intents", json::array()}},
       MALFORMED,
       "'cleanup_intents' must be an object"},
      {"intents not list",
       {{"schema_version", 1}, {"cleanup_intents", {{"h1", json::object()}}}},
       MALFORMED,
       "cleanup_intents for 'h1' must be a list"},
      {"intent not object",
       {{"schema_version", 1}, {"cleanup_intents", {{"h1", {"x"}}}}},
       MALFORMED,
       "cleanup intent for 'h1' must be an object"},
      {"intent unknown key",
       {{"schema_version", 1},
        {"cleanup_intents",
         {{"h1", {{{"clip_id", "k"}, {"language", "EN"}, {"filename", "EN.mp4"}}}}}}},
       MALFORMED,
       "cleanup intent for 'h1' has unknown field(s): filename"},
      {"intent blank clip",
       {{"schema_version", 1},
        {"cleanup_intents", {{"h1", {{{"clip_id", " "}, {"language", "EN"}}}}}}},
       MALFORMED,
       "clip_id must be a non-empty string"},
      {"intent without language",
       {{"schema_version", 1}, {"cleanup_intents", {{"h1", {{{"clip_id", "k"}}}}}}},
       MALFORMED,
       "language code must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each document must be refused, with the exact kind and message of its case.
    auto o = outcome_of([&] { store_from_dict(c.document); });
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(StoreFromDict, NormalisesCodesDropsDeadAssignmentsAndCollapsesIntents) {
  json doc = {
      {"schema_version", 1},
      {"catalogues",
       {{"c1",
         {{"name", " Heritage "},
          {"clips", {{FOREST, {"fr", "EN ", "en"}}, {SEA, json::array()}}}}},
        {"c2", {{"name", "Sea"}}}}},
      {"assignments", {{"h1", {"c2", "deleted", "c1", "c2"}}, {"h2", {"deleted"}}}},
      {"cleanup_intents",
       {{"h1",
         {{{"clip_id", SEA}, {"language", "en"}},
          {{"clip_id", FOREST}, {"language", "FR"}},
          {{"clip_id", SEA}, {"language", " EN"}}}},
        {"h2", json::array()}}},
  };
  // Catalogue names are taken as stored here, whereas create_catalogue trims them, and a clip with
  // an empty language list is kept on load.
  auto store = store_from_dict(doc);
  ASSERT_EQ(store.catalogues.size(), 2u);
  const auto& c1 = store.get("c1");
  EXPECT_EQ(c1.catalogue_id, "c1");
  EXPECT_EQ(c1.name, " Heritage ");  // taken as stored
  // "fr", "EN " and "en" normalise to FR, EN and EN, so the duplicate collapses and the rest is
  // sorted.
  EXPECT_EQ(c1.clips.at(FOREST), (std::vector<std::string>{"EN", "FR"}));
  EXPECT_TRUE(c1.clips.at(SEA).empty());
  EXPECT_EQ(c1.assets(), (std::set<AssetKey>{{FOREST, "EN"}, {FOREST, "FR"}}));
  EXPECT_TRUE(store.get("c2").clips.empty());

  // The id not among the catalogues is dropped and the repeated "c2" collapses: {"c2", "deleted",
  // "c1", "c2"} becomes {"c1", "c2"}.
  EXPECT_EQ(store.assignments.at("h1"), (std::vector<std::string>{"c1", "c2"}));
  ASSERT_TRUE(store.assignments.contains("h2"));  // kept in memory, empty
  EXPECT_TRUE(store.assignments.at("h2").empty());

  // (SEA, "en") and (SEA, " EN") are one key after normalisation; the keys are then ordered by
  // clip id, so FOREST comes before SEA, and h2's empty list leaves no entry at all.
  EXPECT_EQ(store.cleanup_intents.at("h1"), (std::vector<AssetKey>{{FOREST, "FR"}, {SEA, "EN"}}));
  EXPECT_FALSE(store.cleanup_intents.contains("h2"));

  // Written back: the dead id is gone and the headset left with nothing has no entry.
  json written = store_to_dict(store);
  // A headset left with no catalogues is omitted on writing, while a catalogue with no clips is
  // written with an empty clips object.
  EXPECT_EQ(written["assignments"], json({{"h1", {"c1", "c2"}}}));
  EXPECT_EQ(written["catalogues"]["c2"], json({{"name", "Sea"}, {"clips", json::object()}}));
  EXPECT_EQ(written["cleanup_intents"], json({{"h1",
                                               {{{"clip_id", FOREST}, {"language", "FR"}},
                                                {{"clip_id", SEA}, {"language", "EN"}}}}}));
  // Loading what was written and writing it again gives an equal store, so the form settles after
  // one pass.
  EXPECT_EQ(store_from_dict(written), store_from_dict(store_to_dict(store_from_dict(written))));
}

TEST(StoreFile, MissingIsEmptyAndBrokenFilesFailUntouched) {
  TempFolder tmp;
  const auto path = tmp / "config" / "catalogues.json";
  // A missing file loads as an empty store instead of failing.
  auto empty = load_catalogue_store(path);
  EXPECT_TRUE(empty.catalogues.empty() && empty.assignments.empty() &&
              empty.cleanup_intents.empty());

  std::filesystem::create_directories(path.parent_path());
  // Empty text, a top-level array, a wrongly typed field and unparsable JSON are all MALFORMED,
  // and the file keeps its exact bytes after each refusal.
  for (std::string broken : {"", "[]", "{\"schema_version\": 1, \"catalogues\": 5}", "{oops"}) {
    SCOPED_TRACE(broken);
    write_bytes(path, broken);
    auto o = outcome_of([&] { load_catalogue_store(path); });
    EXPECT_EQ(o.kind, MALFORMED);
    EXPECT_EQ(read_bytes(path), broken);
  }
  // A schema_version given as the string "1" is refused as unsupported, not as malformed.
  write_bytes(path, R"({"schema_version": "1"})");
  EXPECT_EQ(outcome_of([&] { load_catalogue_store(path); }).kind, UNSUPPORTED);
}

TEST(StoreFile, EquivalentStoresSaveByteIdentically) {
  TempFolder tmp;
  auto lib = library();
  auto build = [&](json fr_en, std::vector<std::string> headsets) {
    CatalogueStore store;
    auto& cat = create_catalogue(store, "Heritage", {{FOREST, fr_en}, {SEA, {"EN"}}}, lib);
    // Fixed id so that only the order of choices differs.
    Catalogue copy = cat;
    // create_catalogue gives the catalogue a random id, so the copy is stored again under "c1" to
    // make two builds comparable.
    copy.catalogue_id = "c1";
    store.catalogues.clear();
    store.catalogues.emplace("c1", copy);
    assign_catalogues(store, headsets, {"c1"});
    store.cleanup_intents["h1"] = {{SEA, "EN"}, {FOREST, "FR"}};
    return store;
  };
  save_catalogue_store(tmp / "a.json", build({"FR", "EN"}, {"h2", "h1"}));
  // This build differs only in order and repetition: languages EN, "fr " against FR, EN, headsets
  // h1, h2 against h2, h1, and intents reversed with one repeated.
  CatalogueStore other = build({"EN", "fr "}, {"h1", "h2"});
  other.cleanup_intents["h1"] = {{FOREST, "FR"}, {SEA, "EN"}, {SEA, "EN"}};
  save_catalogue_store(tmp / "b.json", other);
  // Equal bytes show that saving sorts and deduplicates, so how a store was built never shows in
  // the file.
  EXPECT_EQ(read_bytes(tmp / "a.json"), read_bytes(tmp / "b.json"));

  const std::string text = read_bytes(tmp / "a.json");
  // The file is exactly the canonical dump of the store it loads as, with "schema_version": 1
  // written with a colon and a space, and a final newline.
  EXPECT_EQ(text, content::dumps_canonical(store_to_dict(load_catalogue_store(tmp / "a.json"))));
  EXPECT_NE(text.find("\"schema_version\": 1"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

// ---------------------------------------------------------------- names and selections

TEST(CatalogueNames, TrimmedUniqueUnderCaseFolding) {
  auto lib = library();
  CatalogueStore store;
  const auto heritage =
      create_catalogue(store, "  Heritage ", {{FOREST, {"EN"}}}, lib).catalogue_id;
  // create_catalogue trims the name it stores.
  EXPECT_EQ(store.get(heritage).name, "Heritage");
  const auto coast = create_catalogue(store, "Coast", {{SEA, {"EN"}}}, lib).catalogue_id;

  // The duplicate check leaves out the catalogue being renamed, so changing only the case of its
  // own name is allowed.
  EXPECT_EQ(rename_catalogue(store, heritage, "heritage").name, "heritage");  // own name, new case

  // Duplicate messages quote the existing catalogue's stored name ('heritage', 'Coast'), not the
  // requested one; an unknown id is reported before a bad name, and a bad name before a bad
  // selection.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::type_index kind;
    std::string message;
  } cases[] = {
      {"duplicate in other case", [&] { rename_catalogue(store, coast, "HERITAGE"); },
       DUPLICATE_NAME, "a catalogue named 'heritage' already exists"},
      {"duplicate after trim on create",
       [&] {
         create_catalogue(store, " COAST\t", {{SEA, {"EN"}}}, lib);
       },
       DUPLICATE_NAME, "a catalogue named 'Coast' already exists"},
      {"blank", [&] { rename_catalogue(store, coast, "   "); }, NAME,
       "catalogue name must not be empty"},
      {"not a string", [&] { rename_catalogue(store, coast, 5); }, NAME,
       "catalogue name must not be empty"},
      {"unknown id before bad name", [&] { rename_catalogue(store, GONE, ""); }, NOT_FOUND,
       "catalogue '" + GONE + "' not found"},
      {"name error wins over selection",
       [&] {
         create_catalogue(store, "", {{GONE, {"EN"}}}, lib);
       },
       NAME, "catalogue name must not be empty"},
  };
  const auto before = store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = outcome_of(c.call);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
    // Every refused call leaves the store equal to what it was before, so no refusal makes a
    // partial change.
    EXPECT_EQ(store, before);
  }
  // The duplicate-name error is also a name error for callers that catch the broader kind.
  EXPECT_THROW(rename_catalogue(store, coast, "Heritage"), CatalogueNameError);

  // Full case folding: Straße and STRASSE are the same name.
  create_catalogue(store, "Stra\u00dfe", json::object(), lib);
  // Under full folding Straße and STRASSE are the same name, and the message quotes the stored
  // spelling.
  auto o = outcome_of([&] { create_catalogue(store, "STRASSE", json::object(), lib); });
  EXPECT_EQ(o.kind, DUPLICATE_NAME);
  EXPECT_EQ(o.message, "a catalogue named 'Stra\u00dfe' already exists");
}

// A selection maps clip ids to language lists; codes are normalised and deduplicated, an empty
// selection is allowed but a clip with no language is refused, a missing clip is named by its id
// and a missing variant by the clip's label.
TEST(CatalogueSelection, ValidatesAgainstTheLibrary) {
  auto lib = library();
  struct Case {
    const char* name;
    json clips;
    std::optional<Selection> expected;
    std::type_index kind = typeid(void);
    std::string message = {};
  } cases[] = {
      {"duplicates collapse", {{FOREST, {"en ", "EN", "fr"}}}, Selection{{FOREST, {"EN", "FR"}}}},
      {"padded library language", {{FOREST, {"DE"}}}, Selection{{FOREST, {"DE"}}}},
      {"several clips",
       {{SEA, {"en"}}, {DESERT, {"nl"}}},
       Selection{{DESERT, {"NL"}}, {SEA, {"EN"}}}},
      {"empty selection", json::object(), Selection{}},
      {"not an object", json::array(), std::nullopt, MALFORMED,
       "'clips' must be an object mapping clip_id to a list of languages"},
      {"blank clip id",
       {{" ", {"EN"}}},
       std::nullopt,
       MALFORMED,
       "clip_id must be a non-empty string"},
      {"languages not list",
       {{FOREST, "EN"}},
       std::nullopt,
       MALFORMED,
       "languages for clip '" + FOREST + "' must be a list"},
      {"bad code",
       {{FOREST, {"EN", 7}}},
       std::nullopt,
       MALFORMED,
       "language code must be a non-empty string"},
      {"no language",
       {{FOREST, json::array()}},
       std::nullopt,
       MEMBERSHIP,
       "#3 Forest: select at least one language or remove the clip"},
      {"no language, no number",
       {{DESERT, json::array()}},
       std::nullopt,
       MEMBERSHIP,
       "Desert: select at least one language or remove the clip"},
      {"missing clip",
       {{GONE, {"EN"}}},
       std::nullopt,
       MEMBERSHIP,
       "clip '" + GONE + "' does not exist in the Media Library"},
      {"missing variant",
       {{FOREST, {"EN", "ES"}}},
       std::nullopt,
       MEMBERSHIP,
       "#3 Forest has no 'ES' Headset Media variant"},
      {"variant of other clip",
       {{SEA, {"FR"}}},
       std::nullopt,
       MEMBERSHIP,
       "#12 Sea has no 'FR' Headset Media variant"},
  };
  // Valid cases must return their expected Selection, and the rest must throw the listed kind and
  // message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(validate_selection(c.clips, lib, nullptr), *c.expected);
    } else {
      auto o = outcome_of([&] { validate_selection(c.clips, lib, nullptr); });
      EXPECT_EQ(o.kind, c.kind);
      EXPECT_EQ(o.message, c.message);
    }
  }
}

TEST(CatalogueSelection, LostVariantStaysOnlyWhereItWasAlreadySelected) {
  auto before = library();
  CatalogueStore store;
  const auto id =
      create_catalogue(store, "Heritage", {{FOREST, {"EN", "FR"}}, {SEA, {"EN"}}}, before)
          .catalogue_id;
  const auto other = create_catalogue(store, "Other", {{SEA, {"EN"}}}, before).catalogue_id;

  // The library loses Forest's FR and the whole Sea clip.
  LibraryIndex after({make_clip(FOREST, 3, "Forest", {{"EN", "EN_Forest.mp4", 1, SHA_A}})});
  // Against the smaller library the catalogue reports Forest's lost FR as language_missing and the
  // lost Sea clip as clip_missing, with no language.
  EXPECT_EQ(catalogue_issues(store.get(id), after),
            (std::vector<CatalogueIssue>{{FOREST, "FR", "language_missing"},
                                         {SEA, std::nullopt, "clip_missing"}}));
  EXPECT_EQ(catalogue_issues(store.get(id), before), std::vector<CatalogueIssue>{});
  EXPECT_EQ(CatalogueIssue({SEA, std::nullopt, "clip_missing"}).to_json(),
            json({{"clip_id", SEA}, {"language", nullptr}, {"reason", "clip_missing"}}));

  // Re-saving keeps both broken references.
  set_catalogue_clips(store, id, {{FOREST, {"fr", "EN"}}, {SEA, {"EN"}}}, after);
  EXPECT_EQ(store.get(id).clips, (Selection{{FOREST, {"EN", "FR"}}, {SEA, {"EN"}}}));

  // The same variant cannot be added where it was not selected before.
  auto o = outcome_of([&] { set_catalogue_clips(store, other, {{FOREST, {"FR"}}}, after); });
  EXPECT_EQ(o.kind, MEMBERSHIP);
  EXPECT_EQ(o.message, "#3 Forest has no 'FR' Headset Media variant");
  EXPECT_EQ(store.get(other).clips, (Selection{{SEA, {"EN"}}}));

  // Dropping it is final: it cannot come back.
  set_catalogue_clips(store, id, {{FOREST, {"EN"}}}, after);
  o = outcome_of([&] { set_catalogue_clips(store, id, {{FOREST, {"EN", "FR"}}}, after); });
  EXPECT_EQ(o.message, "#3 Forest has no 'FR' Headset Media variant");

  // An unknown catalogue id is NOT_FOUND even when the selection is empty.
  o = outcome_of([&] { set_catalogue_clips(store, GONE, json::object(), after); });
  EXPECT_EQ(o.kind, NOT_FOUND);
}

// ---------------------------------------------------------------- assignments

CatalogueStore three_catalogues(std::string& a, std::string& b, std::string& c) {
  auto lib = library();
  CatalogueStore store;
  a = create_catalogue(store, "beta", {{FOREST, {"EN", "FR"}}}, lib).catalogue_id;
  b = create_catalogue(store, "Alpha", {{FOREST, {"EN"}}, {SEA, {"EN"}}}, lib).catalogue_id;
  c = create_catalogue(store, "gamma", {{DESERT, {"NL"}}}, lib).catalogue_id;
  return store;
}

TEST(Assignments, AssignUnassignAndDelete) {
  std::string a, b, c;
  auto store = three_catalogues(a, b, c);

  // Both headsets get a once, since the repeated id collapses.
  assign_catalogues(store, {"h2", "h1"}, {a, a});
  // New ids are merged with what h1 already has and kept sorted, hence the sorted vector below.
  assign_catalogues(store, {"h1"}, {c, b});
  // An empty catalogue list still creates an empty entry for h3.
  assign_catalogues(store, {"h3"}, {});
  EXPECT_EQ(store.assignments.at("h1"), ([&] {
              std::vector<std::string> v{a, b, c};
              std::sort(v.begin(), v.end());
              return v;
            }()));
  EXPECT_TRUE(store.assignments.at("h3").empty());
  // headsets_assigned lists the headsets in sorted order.
  EXPECT_EQ(headsets_assigned(store, a), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(headsets_assigned(store, c), (std::vector<std::string>{"h1"}));

  // An unknown catalogue changes nothing at all; a blank headset stops after the earlier ones.
  auto before = store;
  // All catalogue ids are checked before anything is assigned, so h4 receives nothing.
  auto o = outcome_of([&] { assign_catalogues(store, {"h4"}, {c, GONE}); });
  EXPECT_EQ(o.kind, NOT_FOUND);
  EXPECT_EQ(o.message, "catalogue '" + GONE + "' not found");
  EXPECT_EQ(store, before);
  // Headsets are taken in order: h4 is assigned before the blank id throws, and h5 is never
  // reached.
  o = outcome_of([&] { assign_catalogues(store, {"h4", " ", "h5"}, {c}); });
  EXPECT_EQ(o.kind, MALFORMED);
  EXPECT_EQ(o.message, "headset_id must be a non-empty string");
  EXPECT_EQ(store.assignments.at("h4"), std::vector<std::string>{c});
  EXPECT_FALSE(store.assignments.contains("h5"));

  // Unknown headsets and ids are passed over without error, and h4, left with nothing, loses its
  // entry.
  unassign_catalogues(store, {"h4", "nobody"}, {c, GONE});
  EXPECT_FALSE(store.assignments.contains("h4"));
  unassign_catalogues(store, {"h1"}, {c});
  EXPECT_EQ(store.assignments.at("h1").size(), 2u);

  // h2 has only a; h1 has a and b.
  EXPECT_EQ(delete_catalogue(store, a), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_FALSE(store.catalogues.contains(a));
  EXPECT_FALSE(store.assignments.contains("h2"));
  EXPECT_EQ(store.assignments.at("h1"), std::vector<std::string>{b});
  EXPECT_EQ(outcome_of([&] { delete_catalogue(store, a); }).kind, NOT_FOUND);
}

TEST(Assignments, SummaryStatesAndOrder) {
  std::string a, b, c;
  auto store = three_catalogues(a, b, c);  // names beta, Alpha, gamma
  assign_catalogues(store, {"h1", "h2"}, {a});
  assign_catalogues(store, {"h1"}, {b});

  // Rows are ordered by folded name (Alpha, beta, gamma); total counts distinct headsets, so
  // {"h1", "h2", "h1"} gives 2, and the state is all, some or none, with none also when there are
  // no headsets.
  auto rows = [&](std::vector<std::string> headsets) {
    std::vector<std::tuple<std::string, int, int, std::string>> out;
    for (const auto& r : assignment_summary(store, headsets))
      out.emplace_back(r.name, r.assigned_count, r.total, r.state);
    return out;
  };
  using Rows = std::vector<std::tuple<std::string, int, int, std::string>>;
  EXPECT_EQ(rows({"h1", "h2", "h1"}),
            (Rows{{"Alpha", 1, 2, "some"}, {"beta", 2, 2, "all"}, {"gamma", 0, 2, "none"}}));
  EXPECT_EQ(rows({"h2"}),
            (Rows{{"Alpha", 0, 1, "none"}, {"beta", 1, 1, "all"}, {"gamma", 0, 1, "none"}}));
  EXPECT_EQ(rows({}),
            (Rows{{"Alpha", 0, 0, "none"}, {"beta", 0, 0, "none"}, {"gamma", 0, 0, "none"}}));
  // An unknown headset still counts in the total.
  EXPECT_EQ(rows({"unknown"}),
            (Rows{{"Alpha", 0, 1, "none"}, {"beta", 0, 1, "none"}, {"gamma", 0, 1, "none"}}));

  // Names equal under folding (possible in a hand-edited file) fall back to the id.
  store.catalogues.emplace("0000", Catalogue{"0000", "ALPHA", {}});
  store.catalogues.emplace("zzzz", Catalogue{"zzzz", "alpha", {}});
  auto summary = assignment_summary(store, {"h1"});
  ASSERT_EQ(summary.size(), 5u);
  EXPECT_EQ(summary[0].catalogue_id, "0000");
  EXPECT_EQ(summary[2].catalogue_id, "zzzz");
  EXPECT_EQ(summary[0].to_json(), json({{"catalogue_id", "0000"},
                                        {"name", "ALPHA"},
                                        {"assigned_count", 0},
                                        {"total", 1},
                                        {"state", "none"}}));
}

// Each wanted (clip, language) is listed once with the sorted ids of the catalogues that ask for
// it; an assigned id with no catalogue adds nothing.
TEST(Assignments, DesiredAssetsIsTheUnionWithItsCatalogues) {
  std::string a, b, c;
  auto store = three_catalogues(a, b, c);
  // a: Forest EN+FR; b: Forest EN + Sea EN; a dead id is skipped.
  store.assignments["h1"] = {a, b, "dead"};
  // The stored list is sorted, as assign_catalogues would have left it.
  std::sort(store.assignments["h1"].begin(), store.assignments["h1"].end());

  // Sea has since lost its EN variant.
  LibraryIndex lib(
      {make_clip(FOREST, 3, "Forest",
                 {{"en", "EN_Forest.mp4", 100, SHA_A}, {"FR", "FR_Forest.MOV", 200, SHA_B}}),
       make_clip(SEA, 12, "Sea", {})});
  auto desired = desired_assets(store, "h1", lib);
  std::vector<std::string> ab{a, b};
  std::sort(ab.begin(), ab.end());
  // Sea EN is still wanted but absent from the library, so it is marked false and has no file
  // name, size or hash.
  std::map<AssetKey, DesiredAsset> expected = {
      {{FOREST, "EN"}, {FOREST, "EN", true, "EN_Forest.mp4", 100, SHA_A, ab}},
      {{FOREST, "FR"}, {FOREST, "FR", true, "FR_Forest.MOV", 200, SHA_B, {a}}},
      {{SEA, "EN"}, {SEA, "EN", false, std::nullopt, std::nullopt, std::nullopt, {b}}},
  };
  EXPECT_EQ(desired, expected);
  // With no source file name, the runtime name is the code alone.
  EXPECT_EQ(desired.at({SEA, "EN"}).runtime_filename(), "EN");
  EXPECT_TRUE(desired_assets(store, "h2", lib).empty());
}

// ---------------------------------------------------------------- the file under concurrent change

TEST(ChangeCatalogueStore, ConcurrentChangesAreAllKeptAndAFailedChangeSavesNothing) {
  TempFolder tmp;
  const auto path = tmp / "config" / "catalogues.json";
  content::DocumentLocks locks;
  LibraryIndex lib = library();

  // 4 threads with 10 changes each give 40 catalogues; each name is unique per thread and round,
  // so no change is refused as a duplicate.
  constexpr int THREADS = 4, EACH = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        auto name = "cat " + std::to_string(t) + "-" + std::to_string(i);
        // Every change reads, changes and writes the same file; a change lost between threads
        // would leave fewer than 40 catalogues or fewer than 10 per headset.
        change_catalogue_store(locks, path, [&](CatalogueStore& store) {
          const auto& cat = create_catalogue(store, name, {{SEA, {"EN"}}}, lib);
          assign_catalogues(store, {"h" + std::to_string(t)}, {cat.catalogue_id});
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  auto store = load_catalogue_store(path);
  EXPECT_EQ(store.catalogues.size(), static_cast<std::size_t>(THREADS * EACH));
  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(store.assignments.at("h" + std::to_string(t)).size(), static_cast<std::size_t>(EACH));

  const std::string saved = read_bytes(path);
  // The lambda clears the store and then throws on the blank name; the change in memory is
  // discarded and the file keeps its bytes.
  EXPECT_THROW(change_catalogue_store(locks, path,
                                      [&](CatalogueStore& s) {
                                        s.catalogues.clear();
                                        create_catalogue(s, "", json::object(), lib);
                                      }),
               CatalogueNameError);
  EXPECT_EQ(read_bytes(path), saved);
  EXPECT_EQ(
      change_catalogue_store(locks, path, [](CatalogueStore& s) { return s.catalogues.size(); }),
      static_cast<std::size_t>(THREADS * EACH));
}

}  // namespace
}  // namespace olv::catalogues
