// Reference videos without the service: the MP4 duration reader on files built from a few boxes,
// the preview token registry with its clock passed in, base names and reference resolution.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "build_dirs.hpp"
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "content/program_config.hpp"
#include "library/reference_preview_registry.hpp"
#include "mp4_boxes.hpp"
#include "support/studio_process.hpp"

namespace olv::library {
namespace {

namespace fs = std::filesystem;
using namespace test;
using olv::test::TempDir;

// Creates missing parent folders, then truncates, so reusing one path for every case replaces the
// previous case's bytes rather than appending to them.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// ---------------------------------------------------------------- MP4 duration

TEST(Mp4Duration, ReadsTheMovieHeaderOrGivesNothing) {
  // A version 0 movie header with timescale 600 and duration 36000 units: 36000 / 600 = 60 s, the
  // duration most cases below expect.
  const std::string moov60 = box("moov", mvhd_v0(600, 36000));
  // Divided by the timescale of 90000, this duration must come back as 36000 s, so the reader has
  // to take the full 64-bit field of a version 1 header.
  const std::uint64_t ten_hours_90k = 90000ull * 36000;  // beyond 32 bits
  // Each row is a name for the failure trace, the whole file's bytes and the expected seconds;
  // nullopt means the reader must report no duration at all.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> expected;
  } cases[] = {
      {"version 0 header", ftyp() + moov60 + box("mdat", "xxxx"), 60.0},
      {"version 1 header, 64-bit duration", ftyp() + box("moov", mvhd_v1(90000, ten_hours_90k)),
       36000.0},
      {"fractional", ftyp() + box("moov", mvhd_v0(1000, 1500)), 1.5},
      {"moov after a 64-bit mdat", ftyp() + box64("mdat", std::string(5000, 'm')) + moov60, 60.0},
      {"other boxes before mvhd inside moov",
       box("moov", box("udta", "meta") + box("trak", box("tkhd", std::string(84, '\0'))) +
                       mvhd_v0(600, 36000)),
       60.0},
      {"movie header at the top level", ftyp() + mvhd_v0(600, 36000), 60.0},
      {"moov with 64-bit size", box64("moov", mvhd_v0(600, 36000)), 60.0},
      {"moov of size 0 runs to the end of the file", header("moov", 0) + mvhd_v0(600, 36000), 60.0},
      {"moov claiming more than the file", header("moov", 1000000) + mvhd_v0(600, 36000), 60.0},
      {"timescale 0", ftyp() + box("moov", mvhd_v0(0, 36000)), std::nullopt},
      {"duration unknown (all ones)", ftyp() + box("moov", mvhd_v0(600, 0xFFFFFFFFull)),
       std::nullopt},
      {"duration unknown (all ones), version 1", box("moov", mvhd_v1(600, ~0ull)), std::nullopt},
      {"timescale 0, version 1", box("moov", mvhd_v1(0, 5)), std::nullopt},
      {"no moov", ftyp() + box("mdat", "data"), std::nullopt},
      {"empty file", "", std::nullopt},
      {"text file", "This is not a video at all, just words.\n", std::nullopt},
      {"fewer than 8 bytes", "\0\0\0", std::nullopt},
      {"box size smaller than its header", be(4, 4) + "ftyp" + moov60, std::nullopt},
      {"64-bit size smaller than its header", be(1, 4) + "mdat" + be(15, 8) + moov60, std::nullopt},
      {"64-bit size cut off", be(1, 4) + "mdat" + be(0, 4), std::nullopt},
      {"mdat of size 0 before moov swallows the rest", header("mdat", 0) + moov60, std::nullopt},
      {"mdat larger than the file", ftyp() + box64("mdat", "", 1ull << 40) + moov60, std::nullopt},
      {"64-bit size near the top of the range", box64("mdat", "", ~0ull) + moov60, std::nullopt},
      {"truncated inside the movie header", (ftyp() + moov60).substr(0, ftyp().size() + 8 + 8 + 14),
       std::nullopt},
      {"movie header box too small for its fields",
       box("moov", box("mvhd", be(0, 4) + be(0, 8) + be(600, 4))), std::nullopt},
      {"version 1 header cut short by its box",
       box("moov", box("mvhd", be(0x01000000, 4) + std::string(16, '\0') + be(600, 4) + be(1, 4))),
       std::nullopt},
      {"mvhd without version byte", box("moov", box("mvhd", "")), std::nullopt},
  };
  // One temporary folder serves every case, because each case rewrites the same file name.
  TempDir tmp;
  for (const auto& c : cases) {
    // The case name is attached to any failure in this iteration, since the rows share one
    // assertion.
    SCOPED_TRACE(c.name);
    const fs::path path = tmp.path() / "video.mp4";
    write_file(path, c.bytes);
    // Exact equality is used on doubles; the expected values (60, 36000, 1.5) are quotients that a
    // double holds exactly.
    EXPECT_EQ(read_mp4_duration_s(path), c.expected);
  }
  // A path that does not exist and a path that names a folder must both give no duration rather
  // than an error.
  EXPECT_EQ(read_mp4_duration_s(tmp.path() / "missing.mp4"), std::nullopt);
  EXPECT_EQ(read_mp4_duration_s(tmp.path()), std::nullopt);  // a folder
}

// A fragmented movie keeps its media in fragments after the movie box; its movie header counts
// only the samples inside the movie box, so the length is the movie extends box's fragment
// duration (`mehd`, in the movie's timescale) or unknown.
TEST(Mp4Duration, FragmentedMovieIsAsLongAsItsFragmentDurationSays) {
  // A track extends box with 24 zero bytes; it is another child of mvex, so the reader has to step
  // over it to find mehd, or to find none.
  const std::string trex = box("trex", std::string(24, '\0'));
  // The 4-byte word after the box header holds version 0 and zero flags; a 32-bit duration follows
  // it.
  const auto mehd_v0 = [](std::uint32_t d) { return box("mehd", be(0, 4) + be(d, 4)); };
  // 0x01000000 puts version 1 in the top byte of that word, which selects a duration 8 bytes wide.
  const auto mehd_v1 = [](std::uint64_t d) { return box("mehd", be(0x01000000, 4) + be(d, 8)); };
  // A movie fragment (a header holding sequence number 1) and its media box, laid after the movie
  // box as a fragmented file has them.
  const std::string moof = box("moof", box("mfhd", be(0, 4) + be(1, 4))) + box("mdat", "frames");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> expected;
  } cases[] = {
      {"empty movie header, no fragment duration",
       ftyp() + box("moov", mvhd_v0(1000, 0) + box("mvex", trex)) + moof, std::nullopt},
      {"empty movie header without any movie extends box", ftyp() + box("moov", mvhd_v0(1000, 0)),
       std::nullopt},
      {"empty version 1 movie header", box("moov", mvhd_v1(1000, 0)), std::nullopt},
      {"fragment duration", ftyp() + box("moov", mvhd_v0(1000, 0) + box("mvex", mehd_v0(12000) + trex)) + moof,
       12.0},
      {"fragment duration in the movie's timescale",
       box("moov", mvhd_v0(600, 0) + box("mvex", trex + mehd_v0(900))), 1.5},
      {"64-bit fragment duration",
       box("moov", mvhd_v1(90000, 0) + box("mvex", mehd_v1(90000ull * 36000))), 36000.0},
      {"movie extends box before the movie header",
       box("moov", box("mvex", mehd_v0(12000)) + mvhd_v0(1000, 0)), 12.0},
      {"fragment duration wins over the first fragment's samples in the movie box",
       box("moov", mvhd_v0(1000, 1000) + box("mvex", mehd_v0(12000))), 12.0},
      {"first fragment in the movie box, no fragment duration",
       box("moov", mvhd_v0(1000, 1000) + box("trak", "t") + box("mvex", trex)) + moof,
       std::nullopt},
      {"fragment duration 0", box("moov", mvhd_v0(1000, 0) + box("mvex", mehd_v0(0))),
       std::nullopt},
      {"fragment duration all ones", box("moov", mvhd_v0(1000, 0) + box("mvex", mehd_v0(0xFFFFFFFFu))),
       std::nullopt},
      {"fragment duration cut short by its box",
       box("moov", mvhd_v0(1000, 0) + box("mvex", box("mehd", be(0, 4) + be(12, 2)))),
       std::nullopt},
      {"fragment duration with timescale 0", box("moov", mvhd_v0(0, 0) + box("mvex", mehd_v0(12000))),
       std::nullopt},
      {"a broken box after the movie header keeps the header's duration",
       box("moov", mvhd_v0(600, 36000) + header("trak", 3)), 60.0},
      {"a movie extends box outside the movie box is not the movie's",
       ftyp() + box("moov", mvhd_v0(600, 36000)) + box("mvex", trex), 60.0},
  };
  // The same loop as the unfragmented cases: one file rewritten for each row. For example, mehd
  // 12000 at timescale 1000 gives 12 s, and 900 at timescale 600 gives 1.5 s.
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = tmp.path() / "video.mp4";
    write_file(path, c.bytes);
    EXPECT_EQ(read_mp4_duration_s(path), c.expected);
  }
}

// The 12 s files as ffmpeg 5.1 writes them (a black 64x36 picture at 10 frames/s, H.264, a key
// frame every second, bit-exact), made with
//   ffmpeg -f lavfi -i color=c=black:s=64x36:r=10 -t 12 -c:v libx264 -g 10 -bitexact
//          -fflags +bitexact -flags:v +bitexact -map_metadata -1 [-movflags FLAGS] NAME.mp4
// None of ffmpeg's fragmented shapes carries a fragment duration: with an empty movie box the
// movie header says 0, with the first fragment inside it says 1 s.
fs::path ffmpeg_file(const std::string& name) {
  // The fixtures are found from the source folder, so the test does not depend on the folder it is
  // run from.
  return fs::path(OLVANTA_SOURCE_DIR) / "tests" / "library" / "fixtures" / name;
}

// The bytes of `file` with a fragment duration box put into its movie extends box (the box sizes
// of mvex and moov grow with it).
std::string with_fragment_duration(const std::string& file, std::uint32_t duration) {
  // A version 0 mehd is 8 header bytes, 4 version and flag bytes and 4 duration bytes, 16 in all;
  // moov and mvex each grow by exactly that much.
  const std::string mehd = box("mehd", be(0, 4) + be(duration, 4));
  // Reads the big-endian 32-bit size at an offset. Each char goes through uint8_t first, so a byte
  // above 0x7F does not sign-extend into the higher bits.
  const auto size_at = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(file[at])) << 24) |
           (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(file[at + 2])) << 8) | std::uint32_t(std::uint8_t(file[at + 3]));
  };
  // A box type follows its 4-byte size field, so the size starts 4 bytes before the first "moov".
  // The file must hold a moov, with an mvex after it, both using 32-bit sizes.
  const std::size_t moov = file.find("moov") - 4;
  // The search starts at moov, so that only an mvex after the movie box's start is taken.
  const std::size_t mvex = file.find("mvex", moov) - 4;
  std::string out = file;
  // size_at reads the untouched `file`, so the old sizes are still read here. Both offsets lie
  // before the insertion point, so the insert does not move them.
  out.replace(moov, 4, be(size_at(moov) + mehd.size(), 4));
  out.replace(mvex, 4, be(size_at(mvex) + mehd.size(), 4));
  // Offset mvex + 8 is just past mvex's header, which makes mehd its first child. An mvex of 40
  // bytes, for example, becomes 56.
  out.insert(mvex + 8, mehd);
  return out;
}

// Checks real fragmented layouts, then the same files with a fragment duration added, to show that
// the missing mehd is what leaves them without a length.
TEST(Mp4Duration, FilesWrittenByFfmpeg) {
  struct Case {
    const char* file;
    std::optional<double> expected;
  } cases[] = {
      {"plain.mp4", 12.0},
      {"fragmented-empty-moov.mp4", std::nullopt},                // -movflags frag_keyframe+empty_moov
      {"fragmented-default-base-moof.mp4", std::nullopt},         // ... +default_base_moof
      {"fragmented-first-fragment-in-moov.mp4", std::nullopt},    // -movflags frag_keyframe
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = ffmpeg_file(c.file);
    // A missing fixture ends the whole test here, not just this row.
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(read_mp4_duration_s(path), c.expected);
    // Only the fragmented fixtures are patched and checked a second time.
    if (std::string(c.file) == "plain.mp4") continue;
    // The same file as a writer that knows the length lays it out.
    const fs::path with_mehd = tmp.path() / c.file;
    // The expected 12.0 from a duration of 12000 holds only if the fixtures' movie timescale is
    // 1000.
    write_file(with_mehd, with_fragment_duration(::olv::test::read_file(path), 12000));
    EXPECT_EQ(read_mp4_duration_s(with_mehd), 12.0);
  }
}

// With one nested box per level, a reader that recursed once per box would need 200000 nested
// calls; the expected 60 s shows it walks down to the header without that.
TEST(Mp4Duration, DeeplyNestedMoovBoxesNeedNoStack) {
  // 200000 moov boxes, each holding the next, then the movie header.
  constexpr std::uint32_t DEPTH = 200000;
  const std::string inner = mvhd_v0(600, 36000);
  std::string bytes;
  // Reserving the exact final size (8 bytes per header plus the movie header) saves the many
  // reallocations of 200000 appends.
  bytes.reserve(DEPTH * 8 + inner.size());
  for (std::uint32_t i = 0; i < DEPTH; ++i)
    bytes += header("moov", static_cast<std::uint32_t>((DEPTH - i) * 8 + inner.size()));
  bytes += inner;
  TempDir tmp;
  write_file(tmp.path() / "deep.mp4", bytes);
  EXPECT_EQ(read_mp4_duration_s(tmp.path() / "deep.mp4"), 60.0);
}

TEST(Mp4Duration, SkipsAMediaBoxBeyondFourGibibytesWithoutReadingIt) {
  // A sparse file: ftyp, an mdat of 5 GiB declared with a 64-bit size, then moov.
  TempDir tmp;
  const fs::path path = tmp.path() / "large.mp4";
  // 5 GiB is 5 × 2^30 = 5368709120 bytes, more than a 32-bit size field can hold, so the 64-bit
  // size form is needed.
  const std::uint64_t mdat_size = 5ull << 30;
  // A size word of 1 says an 8-byte size follows the type. That size counts the whole 16-byte
  // header too, which is why moov starts exactly mdat_size bytes after ftyp.
  const std::string head = ftyp() + be(1, 4) + "mdat" + be(mdat_size, 8);
  write_file(path, head);
  const std::uint64_t moov_at = ftyp().size() + mdat_size;
  {
    // Only the header was written. Writing at an offset past the end extends the file and leaves
    // the gap unwritten, which reads as zeros and is not stored on file systems that keep sparse
    // files.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // 90000 × 7200 units at timescale 90000 is 7200 s.
    const std::string moov = box("moov", mvhd_v1(90000, 90000ull * 7200));
    ASSERT_EQ(::pwrite(fd, moov.data(), moov.size(), static_cast<off_t>(moov_at)),
              static_cast<ssize_t>(moov.size()));
    ::close(fd);
  }
  // The expected 7200 s can only come from the movie box past the 5 GiB gap, so the reader must
  // have stepped over the mdat box using its declared size.
  EXPECT_EQ(read_mp4_duration_s(path), 7200.0);
}

// ---------------------------------------------------------------- preview tokens

struct TokenFiles {
  // Every file made by one TokenFiles lives in its own temporary folder.
  TempDir tmp;
  fs::path file(const std::string& name) {
    const fs::path p = tmp.path() / name;
    // The file is written only when absent, so repeated calls return the same path unchanged. Its
    // bytes are not a movie, so a token can depend only on the name and the file's existence.
    if (!fs::exists(p)) write_file(p, "video");
    return p;
  }
};

TEST(PreviewTokens, OnlyAbsoluteExistingVideoFilesGetAToken) {
  TokenFiles files;
  PreviewTokenRegistry registry;
  // Registration and resolution here use the same instant, so no token can expire during the test.
  const auto now = PreviewTokenRegistry::Clock::now();
  // A folder whose name ends in .mp4 shows that the extension alone is not enough for a token.
  fs::create_directories(files.tmp.path() / "folder.mp4");
  struct Case {
    const char* name;
    fs::path path;
    bool accepted;
  } cases[] = {
      {"mp4", files.file("a.mp4"), true},
      {"upper-case MOV", files.file("b.MOV"), true},
      {"m4v", files.file("c.m4v"), true},
      {"mkv", files.file("d.mkv"), false},
      {"no extension", files.file("e"), false},
      {"relative", fs::path("a.mp4"), false},
      {"missing", files.tmp.path() / "missing.mp4", false},
      {"folder", files.tmp.path() / "folder.mp4", false},
  };
  // 43 characters, all letters, digits, '_' or '-', so a token sits in a URL without escaping.
  const std::regex url_safe_43("[A-Za-z0-9_-]{43}");
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = registry.register_path(c.path, now);
    // A mismatch here ends the whole test, because the checks below assume a token exists.
    ASSERT_EQ(token.has_value(), c.accepted);
    if (!token) continue;
    EXPECT_TRUE(std::regex_match(*token, url_safe_43)) << *token;
    // The token must not carry the file's name.
    EXPECT_EQ(token->find(c.path.filename().string()), std::string::npos);
    // Resolving at the registration instant returns the exact registered path.
    EXPECT_EQ(registry.resolve_token(*token, now), c.path);
    tokens.insert(*token);
  }
  // The accepted rows are a.mp4, b.MOV and c.m4v. Three distinct tokens show they never repeat,
  // and a registry size of 3 shows that refused paths left no entries.
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_EQ(registry.size(), 3u);
  // The same file registered again gets another token.
  EXPECT_NE(registry.register_path(files.file("a.mp4"), now),
            registry.register_path(files.file("a.mp4"), now));
}

TEST(PreviewTokens, ExpireAfterFourHoursAndVanishWithTheirFile) {
  TokenFiles files;
  PreviewTokenRegistry registry;
  // A fixed instant on the registry's clock lets the test decide expiry instead of the wall clock.
  const auto t0 = PreviewTokenRegistry::Clock::time_point{} + std::chrono::hours(100);
  const auto token = *registry.register_path(files.file("a.mp4"), t0);
  const auto gone = *registry.register_path(files.file("b.mp4"), t0);

  // At exactly the lifetime the token still resolves; it only lapses once that time is past.
  EXPECT_EQ(registry.resolve_token(token, t0 + PREVIEW_TOKEN_LIFETIME), files.file("a.mp4"));
  // Neither an unknown token nor an empty one resolves.
  EXPECT_EQ(registry.resolve_token("unknown", t0), std::nullopt);
  EXPECT_EQ(registry.resolve_token("", t0), std::nullopt);

  // files.file still exists here, so it only returns the path and the file is then removed.
  fs::remove(files.file("b.mp4"));
  // A token whose file is gone resolves to nothing, but its entry stays, as the size shows.
  EXPECT_EQ(registry.resolve_token(gone, t0), std::nullopt);
  EXPECT_EQ(registry.size(), 2u);  // kept until it expires or is evicted
  // The file is written directly, with new bytes. Resolution succeeds again, so resolving checks
  // that the path exists now and not what it held.
  write_file(files.tmp.path() / "b.mp4", "back");
  EXPECT_EQ(registry.resolve_token(gone, t0), files.tmp.path() / "b.mp4");

  const auto later = t0 + PREVIEW_TOKEN_LIFETIME + std::chrono::seconds(1);
  // One second past the lifetime, the token has expired.
  EXPECT_EQ(registry.resolve_token(token, later), std::nullopt);
  // Resolving the expired token dropped only that entry; `gone`, also expired, is still counted
  // until the next registration.
  EXPECT_EQ(registry.size(), 1u);
  // A registration purges whatever else has expired.
  registry.register_path(files.file("c.mp4"), later);
  // Registering c.mp4 purged `gone` and added c, so one entry is left.
  EXPECT_EQ(registry.size(), 1u);
  // Even at t0, `gone` no longer resolves, because its entry has left the registry.
  EXPECT_EQ(registry.resolve_token(gone, t0), std::nullopt);
}

// 201 registrations one second apart; the cap removes the oldest, tokens[0], while every other
// token stays within its lifetime.
TEST(PreviewTokens, KeepsTheTwoHundredMostRecent) {
  TokenFiles files;
  PreviewTokenRegistry registry;
  const auto t0 = PreviewTokenRegistry::Clock::time_point{} + std::chrono::hours(100);
  std::vector<std::string> tokens;
  for (int i = 0; i < 201; ++i)
    tokens.push_back(*registry.register_path(files.file("v" + std::to_string(i) + ".mp4"),
                                             t0 + std::chrono::seconds(i)));
  // 201 s after t0 is far inside the lifetime, so only the cap can have removed an entry.
  const auto now = t0 + std::chrono::seconds(201);
  EXPECT_EQ(registry.size(), PREVIEW_TOKEN_MAX_ENTRIES);
  EXPECT_EQ(registry.resolve_token(tokens[0], now), std::nullopt);
  // tokens[1] surviving shows that exactly one entry was dropped.
  EXPECT_EQ(registry.resolve_token(tokens[1], now), files.file("v1.mp4"));
  EXPECT_EQ(registry.resolve_token(tokens[200], now), files.file("v200.mp4"));
}

// ---------------------------------------------------------------- names and resolution

TEST(ReferenceBaseName, KeepsOnlyTheLastComponent) {
  // Backslashes and slashes both separate components, and a leading drive such as "D:" is dropped,
  // while a colon inside a name stays. Names made only of dots, empty names, names ending in a
  // separator and names holding a NUL all give nothing.
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"Intro.mp4", "Intro.mp4"},
      {"C:\\Users\\x\\Intro.mp4", "Intro.mp4"},
      {"/home/op/videos/Intro.mp4", "Intro.mp4"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"D:Intro.mp4", "Intro.mp4"},
      {"Intro: Part 1.mp4", "Intro: Part 1.mp4"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"videos/", std::nullopt},
      {"a/..", std::nullopt},
      {"C:", std::nullopt},
      {std::string("evil\0.mp4", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reference_base_name(c.name), c.expected);
  }
}

class ReferenceResolution : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialised in declaration order, so tmp must be declared before the paths built
  // from it.
  fs::path data = tmp.path() / "data";
  fs::path config_path = data / "config" / "program_config.ovc";
  fs::path reference_clips = data / "reference_clips";
  fs::path configured = tmp.path() / "configured";
  fs::path elsewhere = tmp.path() / "elsewhere";

  // The saved configuration points the reference clip setting at `configured`; this folder is not
  // created here.
  void SetUp() override {
    auto config = content::default_program_config(data);
    config.reference_clips_path = configured.string();
    content::save_program_config(config_path, config);
  }
  // A stored name of nullopt leaves the clip without any reference media.
  std::optional<fs::path> resolve(const std::optional<std::string>& stored) {
    content::MediaClip clip;
    if (stored) clip.reference_media = content::ReferenceMedia{*stored};
    return resolve_reference_video_path(clip, config_path, reference_clips);
  }
};

TEST_F(ReferenceResolution, AbsolutePathThenConfiguredFolderThenReferenceClips) {
  // A clip with no reference resolves to nothing.
  EXPECT_EQ(resolve(std::nullopt), std::nullopt);

  // An absolute path is used in place even when the setting points elsewhere.
  write_file(elsewhere / "Intro.mp4", "a");
  // The file exists at the absolute path, so it is used there.
  EXPECT_EQ(resolve((elsewhere / "Intro.mp4").string()), elsewhere / "Intro.mp4");

  // Moved into reference_clips/: the same reference still resolves by base name.
  fs::create_directories(reference_clips);
  fs::rename(elsewhere / "Intro.mp4", reference_clips / "Intro.mp4");
  // The absolute path no longer exists, so its base name is looked up in reference_clips.
  EXPECT_EQ(resolve((elsewhere / "Intro.mp4").string()), reference_clips / "Intro.mp4");
  // A Windows path is reduced to its base name in the same way.
  EXPECT_EQ(resolve("C:\\Users\\op\\Intro.mp4"), reference_clips / "Intro.mp4");

  // The configured folder wins over reference_clips/.
  write_file(configured / "Intro.mp4", "b");
  // Once Intro.mp4 also exists in the configured folder, that copy is chosen over reference_clips.
  EXPECT_EQ(resolve("Intro.mp4"), configured / "Intro.mp4");

  // A configuration that does not load only skips the configured folder.
  write_file(config_path, "{broken");
  // The broken configuration cannot be loaded, so the configured folder is skipped and
  // reference_clips still answers.
  EXPECT_EQ(resolve("Intro.mp4"), reference_clips / "Intro.mp4");

  EXPECT_EQ(resolve("Other.mp4"), std::nullopt);
  // ".." has no base name, so there is nothing to look up.
  EXPECT_EQ(resolve(".."), std::nullopt);
  fs::create_directories(reference_clips / "folder.mp4");
  // A folder with a video-like name does not count as a file.
  EXPECT_EQ(resolve("folder.mp4"), std::nullopt);
}

TEST_F(ReferenceResolution, AbsolutePathsMustNameAVideoFile) {
  // Clip documents arrive over the network; the preview streams what this resolves to.
  write_file(elsewhere / "secrets.txt", "password");
  write_file(elsewhere / "clip.MOV", "video");
  // An absolute path whose extension is not a video's resolves to nothing, even though the file
  // exists.
  EXPECT_EQ(resolve((elsewhere / "secrets.txt").string()), std::nullopt);
  // The extension check ignores case, so .MOV is accepted.
  EXPECT_EQ(resolve((elsewhere / "clip.MOV").string()), elsewhere / "clip.MOV");
  // The base name of a non-video path is still looked up in the reference folders.
  write_file(reference_clips / "secrets.txt", "uploaded");
  // The base-name fallback in the reference folders applies no video-extension check.
  EXPECT_EQ(resolve((elsewhere / "secrets.txt").string()), reference_clips / "secrets.txt");
}

}  // namespace
}  // namespace olv::library
