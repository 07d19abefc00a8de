// The clip library as plain functions over a folder: scanning, lookup by number and by path id,
// number allocation, source-file status, thumbnail ids and base64.
#include <gtest/gtest.h>

#include <thread>

#include "content/schema_test_support.hpp"
#include "library/cms_library.hpp"
#include "library/demo_seed.hpp"

namespace olv::library {
namespace {

namespace fs = std::filesystem;
using content::test::outcome_of;
using content::test::TempFolder;
using content::test::write_bytes;

// Builds a UUID-shaped id whose last group is n padded with zeros to 12 digits, so 7 gives
// "00000000-0000-4000-8000-000000000007". Ids therefore sort in the same order as n.
std::string id_for(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A minimal clip: only its id, a display name and an optional clip_number are set.
MediaClip make_clip(int n, std::optional<std::int64_t> number) {
  MediaClip clip;
  clip.clip_id = id_for(n);
  clip.display_name = "Clip " + std::to_string(n);
  clip.clip_number = number;
  return clip;
}

// The file name is the clip id plus ".ovm", the form that scanning and id listing look for.
void store(const fs::path& clips_dir, const MediaClip& clip) {
  content::save_media(clips_dir / (clip.clip_id + ".ovm"), clip);
}

// Only regular ".ovm" files that load come back. Broken JSON, a document holding only
// schema_version 2, other extensions, ".tmp" files and a directory named like a clip are all
// skipped.
TEST(LibraryScan, BrokenFilesAreSkippedAndNothingElseIsRead) {
  TempFolder folder;
  const fs::path clips = folder.path();
  store(clips, make_clip(3, 1));
  store(clips, make_clip(1, 2));
  write_bytes(clips / (id_for(2) + ".ovm"), "{broken");
  write_bytes(clips / (id_for(4) + ".ovm"), R"({"schema_version": 2})");
  write_bytes(clips / "notes.txt", "{}");
  write_bytes(clips / (id_for(5) + ".ovm.k2x8q0ab.tmp"), "{}");
  fs::create_directory(clips / "folder.ovm");

  const auto loaded = scan_media_library(clips);
  ASSERT_EQ(loaded.size(), 2u);
  // Results follow file-path order, not clip_number: id 1, which holds number 2, comes before id
  // 3, which holds number 1.
  EXPECT_EQ(loaded[0].clip_id, id_for(1));  // ascending path order
  EXPECT_EQ(loaded[1].clip_id, id_for(3));

  // The id list reads no file: broken documents are listed too.
  EXPECT_EQ(list_clip_ids(clips),
            (std::vector<std::string>{id_for(1), id_for(2), id_for(3), id_for(4)}));
  // A clips folder that does not exist yields an empty list rather than an exception.
  EXPECT_TRUE(scan_media_library(clips / "absent").empty());
}

// resolve_clip_number throws distinct error types for no match and for several matches. The
// duplicate message lists the claiming ids in the order the clips are given.
TEST(LibraryLookup, ResolvesNumbersWithoutGuessing) {
  const std::vector<MediaClip> clips = {make_clip(1, 4), make_clip(2, std::nullopt),
                                        make_clip(3, 7), make_clip(4, 4)};
  EXPECT_EQ(resolve_clip_number(clips, 7).clip_id, id_for(3));

  // outcome_of captures the exception's type and message so both can be compared.
  auto missing = outcome_of([&] { resolve_clip_number(clips, 9); });
  EXPECT_EQ(missing.kind, std::type_index(typeid(content::ClipNumberNotFoundError)));
  EXPECT_EQ(missing.message, "no clip is assigned clip_number 9");

  auto duplicate = outcome_of([&] { resolve_clip_number(clips, 4); });
  EXPECT_EQ(duplicate.kind, std::type_index(typeid(content::DuplicateClipNumberError)));
  EXPECT_EQ(duplicate.message,
            "clip_number 4 is claimed by more than one clip: " + id_for(1) + ", " + id_for(4));

  // find_clip_by_id returns an optional; an unknown id gives nullopt rather than throwing.
  EXPECT_EQ(find_clip_by_id(clips, id_for(2))->display_name, "Clip 2");
  EXPECT_FALSE(find_clip_by_id(clips, id_for(9)).has_value());
}

// A usable path id is a UUID in canonical, uppercase, braced or unhyphenated form. Any URN prefix,
// dot name, separator or drive prefix is refused. For every accepted id, clip_file_path must be a
// direct child of the clips folder.
TEST(LibraryLookup, PathIdsNameOnlyFilesInsideTheClipsFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"3fa85f64-5717-4562-b3fc-2c963f66afa6", true},
      {"3FA85F64-5717-4562-B3FC-2C963F66AFA6", true},
      {"{3fa85f64-5717-4562-b3fc-2c963f66afa6}", true},
      {"3fa85f6457174562b3fc2c963f66afa6", true},
      {"urn:uuid:3fa85f64-5717-4562-b3fc-2c963f66afa6", false},
      {"..", false},
      {"...", false},
      {"", false},
      {"../config/program_config", false},
      {"..\\..\\config\\program_config", false},
      {"C:evil", false},
      {"3fa85f64-5717-4562-b3fc-2c963f66afa6/../x", false},
      {"3fa85f64-5717-4562-b3fc-2c963f66afa6\\x", false},
      {"clip-7", false},
  };
  for (const auto& [id, usable] : cases) {
    EXPECT_EQ(is_clip_path_id(id), usable) << id;
    const auto path = clip_file_path("/data/clips", id);
    EXPECT_EQ(path.has_value(), usable) << id;
    if (path) EXPECT_EQ(path->parent_path(), fs::path("/data/clips")) << id;
  }
}

// The counter reads as 0 unless next_clip_number is a JSON integer. A string, a boolean, a float
// such as 13.0, an array, an empty object and text that is not JSON all read as 0.
TEST(LibraryNumbering, CounterReadsAsZeroUnlessItHoldsAnInteger) {
  TempFolder folder;
  const fs::path counter = folder / "clip_number_counter.json";
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"not json", 0},
      {"[13]", 0},
      {"{}", 0},
      {R"({"next_clip_number": "13"})", 0},
      {R"({"next_clip_number": true})", 0},
      {R"({"next_clip_number": 13.0})", 0},
      {R"({"next_clip_number": 13})", 13},
  };
  EXPECT_EQ(read_clip_number_counter(counter), 0);  // missing file
  for (const auto& [text, expected] : cases) {
    write_bytes(counter, text);
    EXPECT_EQ(read_clip_number_counter(counter), expected) << text;
  }
  // The counter is written with a two-space indent and a trailing newline.
  store_clip_number_counter(counter, 14);
  EXPECT_EQ(content::test::read_bytes(counter), "{\n  \"next_clip_number\": 14\n}\n");
}

// Worked cases: stored 5 with clips 3 and 9 gives the largest of 5, 10 and 1, which is 10. Stored
// 11 gives 11, and with no counter and no positive numbers the floor is 1.
TEST(LibraryNumbering, NextNumberIsTheLargestOfCounterHighestPlusOneAndOne) {
  TempFolder folder;
  const fs::path counter = folder / "clip_number_counter.json";
  struct Case {
    std::optional<std::int64_t> stored;
    std::vector<std::optional<std::int64_t>> numbers;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, 1},
      {std::nullopt, {std::nullopt, 0}, 1},
      {5, {3, 9}, 10},
      {11, {3, 9}, 11},  // the highest clip was deleted: its number is not handed out again
      {std::nullopt, {3, std::nullopt, 9}, 10},
      {0, {}, 1},
  };
  for (const auto& c : cases) {
    // Each case starts with no counter file, so a value stored by an earlier case cannot leak in.
    fs::remove(counter);
    if (c.stored) store_clip_number_counter(counter, *c.stored);
    std::vector<MediaClip> clips;
    for (std::size_t i = 0; i < c.numbers.size(); ++i)
      clips.push_back(make_clip(static_cast<int>(i), c.numbers[i]));
    EXPECT_EQ(next_clip_number(counter, clips), c.expected);
  }
}

// A source is available when the file exists and either no size is recorded or the recorded size
// matches. It is changed when the recorded size differs (100 against 101), and missing when the
// path is absent or is a directory.
TEST(LibraryStatus, SourceStatusesFollowTheFileOnDisk) {
  TempFolder folder;
  write_bytes(folder / "101.mp4", std::string(101, 'x'));
  fs::create_directory(folder / "dir.mp4");
  struct Case {
    std::string file;
    std::optional<std::uint64_t> recorded;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"101.mp4", std::nullopt, "available"},
      {"101.mp4", 101, "available"},
      {"101.mp4", 100, "changed"},
      {"absent.mp4", std::nullopt, "missing"},
      {"absent.mp4", 101, "missing"},
      {"dir.mp4", std::nullopt, "missing"},
  };
  MediaClip clip = make_clip(1, 1);
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each row gets its own language name and source path, and the statuses come back in row
    // order.
    clip.languages.push_back({"L" + std::to_string(i), (folder / cases[i].file).string(),
                              cases[i].file, cases[i].recorded, std::nullopt});
    expected.push_back(cases[i].expected);
  }
  EXPECT_EQ(language_source_statuses(clip), expected);

  // The demo's media that the headset player carries itself is never looked up on disk; the
  // same file name on any other clip is operator media like any other.
  MediaClip demo = make_clip(2, 2);
  // Only a row whose language and filename both match the built-in pair reports "builtin". The
  // EN-GB row carrying the EN filename is checked on disk and reported missing.
  demo.clip_id = std::string(DEMO_CLIP_ID);
  demo.languages = {{"EN", "/absent/EN_Olvanta_Intro.mp4", "EN_Olvanta_Intro.mp4", 5, std::nullopt},
                    {"EN-GB", "/absent/x.mp4", "EN_Olvanta_Intro.mp4", std::nullopt, std::nullopt}};
  EXPECT_EQ(language_source_statuses(demo), (std::vector<std::string>{"builtin", "missing"}));
  // The same row on a clip other than the demo is looked up on disk and reported missing.
  clip.languages = {demo.languages[0]};
  EXPECT_EQ(language_source_statuses(clip), (std::vector<std::string>{"missing"}));
}

// Only word characters are kept, non-ASCII letters and underscores included. Dots, slashes,
// backslashes and spaces are dropped, so ".." reduces to an empty id.
TEST(LibraryThumbnails, PathIdIsReducedToWordCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3fa85f64-5717-4562-b3fc-2c963f66afa6", "3fa85f64-5717-4562-b3fc-2c963f66afa6"},
      {"../../config/x", "configx"},
      {"..\\..\\x y_z", "xy_z"},
      {"Café.Ünï", "CaféÜnï"},
      {"..", ""},
  };
  for (const auto& [id, reduced] : cases) EXPECT_EQ(reduce_thumbnail_id(id), reduced) << id;
}

// Two uploads for one clip at once: the file and the copy embedded in the document always end up
// as the same image.
TEST(LibraryThumbnails, ConcurrentUploadsLeaveTheFileAndTheEmbeddedCopyAlike) {
  TempFolder folder;
  content::DocumentLocks locks;
  // The library shares this DocumentLocks instance across both upload threads.
  const ClipLibrary library{folder / "clips", folder / "config" / "counter.json", folder / "thumbs",
                            locks};
  fs::create_directories(library.clips_dir);
  const MediaClip clip = make_clip(1, 1);
  store(library.clips_dir, clip);
  // Two valid data URLs of different lengths, so that a torn pair shows.
  const json a = "data:image/png;base64,iVBORw0KGgo=";
  const json b = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
  // Forty rounds of two racing uploads give interleavings many chances to occur. Each round must
  // still leave the file and the embedded copy alike.
  for (int round = 0; round < 40; ++round) {
    std::thread first([&] { store_thumbnail(library, clip.clip_id, a); });
    std::thread second([&] { store_thumbnail(library, clip.clip_id, b); });
    first.join();
    second.join();
    const auto stored = content::load_media(library.clips_dir / (clip.clip_id + ".ovm"));
    ASSERT_TRUE(stored.thumbnail.has_value());
    const std::string& embedded = stored.thumbnail->data_url;
    const auto file = content::test::read_bytes(library.thumbs_dir / (clip.clip_id + ".png"));
    // Decodes the part of the embedded data URL after the first comma and compares it with the
    // bytes of the thumbnail file.
    ASSERT_EQ(decode_base64(embedded.substr(embedded.find(',') + 1)), file) << "round " << round;
  }
}

// Strict decoding: newlines are skipped, the length must be a multiple of four, and padding may
// only end the text. Characters outside the standard alphabet, such as "-" or "!", give nullopt,
// as does a group made mostly of padding.
TEST(LibraryThumbnails, Base64DecodesStrictly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"TWFu", std::string("Man")},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"TWFu\nTWE=", std::string("ManMa")},
      {"iVBORw0KGgo=", std::string("\x89PNG\r\n\x1a\n")},
      {"TWF", std::nullopt},
      {"TW=u", std::nullopt},
      {"TQ==TWFu", std::nullopt},
      {"TW!u", std::nullopt},
      {"T===", std::nullopt},
      {"TWFu-", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(decode_base64(text), decoded) << text;
}

}  // namespace
}  // namespace olv::library
