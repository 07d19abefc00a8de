/*
 * These tests cover the pure functions that turn a clip and a headset's language into the JSON
 * commands sent to that headset. The language is resolved from the saved value, then the live
 * value, then English. That code picks an asset without falling back to another language, and the
 * headset's own prefix is stripped from the filename. The prepare command then carries the clip's
 * rendering and a legacy projection name, with a special case for built-in demo media. The last
 * tests fix the exact wire text of every playback command, the flooring of clock offsets and the
 * rounding of positions.
 */
#include "playback/play_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/demo_seed.hpp"

namespace olv::playback {
namespace {

using content::LanguageAsset;
using content::MediaClip;
using content::Projection;
using content::Stereo;
using nlohmann::json;

// This is an operator clip id, not the demo id, so commands built for it always carry the clip_id.
const std::string OPERATOR_CLIP_ID = "3fa85f64-5717-4562-b3fc-2c963f66afa6";

// Equirect180 with Sbs is the default, which is one of the pairs with its own legacy name.
MediaClip clip_with(std::string clip_id, std::vector<LanguageAsset> languages,
                    Projection projection = Projection::Equirect180, Stereo stereo = Stereo::Sbs) {
  MediaClip clip;
  clip.clip_id = std::move(clip_id);
  clip.display_name = "Forest walk";
  clip.projection = projection;
  clip.stereo = stereo;
  clip.languages = std::move(languages);
  return clip;
}

// The path is "/media/" followed by the filename, and the last two optional fields are left empty.
LanguageAsset asset(std::string language, std::string filename) {
  return {std::move(language), "/media/" + filename, std::move(filename), std::nullopt,
          std::nullopt};
}

TEST(HeadsetLanguage, SavedThenLiveThenEnglish) {
  struct Case {
    json saved;
    json live;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" he ", "EN", "HE"},                 // the saved language wins, trimmed and upper-cased
      {nullptr, "fr", "FR"},                // no saved language: the live one
      {"  ", "nl", "NL"},                   // a blank saved language counts as none
      {nullptr, nullptr, "EN"},             // neither
      {"", "\t", "EN"},                     // blank both
      {42, "es", "ES"},                     // a saved value that is not text counts as none
      {"pt-br", "EN", "PT-BR"},             // any code, not only the catalogue's
      {"\xc3\xa9s", nullptr, "\xc3\x89S"},  // upper case beyond ASCII: "és" -> "ÉS"
  };
  // dump() prints the raw JSON inputs when a case fails, including non-text and null values.
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_headset_language(c.saved, c.live), c.expected)
        << c.saved.dump() << " / " << c.live.dump();
  }
}

TEST(LanguageAsset, MatchesTrimmedWithoutCaseAndNeverFallsBack) {
  const MediaClip clip =
      clip_with(OPERATOR_CLIP_ID, {asset("en", "EN_Forest.mp4"), asset(" HE ", "HE_Forest.mp4"),
                                   asset("EN-GB", "GB_Forest.mp4")});
  struct Case {
    std::string code;
    const LanguageAsset* expected;
  };
  // The expected values are addresses inside clip.languages, so the lookup must return the stored
  // asset itself and not a copy. "E" shows that a prefix of a code does not match, and "FR" gives
  // nullptr instead of falling back to English.
  for (const Case& c :
       {Case{"EN", &clip.languages[0]}, Case{"he", &clip.languages[1]},
        Case{" en-gb ", &clip.languages[2]}, Case{"FR", nullptr}, Case{"E", nullptr}}) {
    EXPECT_EQ(find_language_asset(clip, c.code), c.expected) << c.code;
  }
}

TEST(WireFilename, RemovesOnlyTheHeadsetsOwnPrefixOnce) {
  struct Case {
    std::string filename;
    std::string code;
    std::string expected;
  };
  // The prefix is removed only when the name starts with the code followed by "_", matched without
  // case. It is removed once, so "EN_EN_Intro.mp4" keeps its second prefix.
  const std::vector<Case> cases = {
      {"EN_Chocolate.mp4", "EN", "Chocolate.mp4"},
      {"en_Intro.mp4", "EN", "Intro.mp4"},
      {"EN_EN_Intro.mp4", "EN", "EN_Intro.mp4"},
      {"HE_Chocolate.mp4", "EN", "HE_Chocolate.mp4"},  // another language's prefix stays
      {"ENChocolate.mp4", "EN", "ENChocolate.mp4"},    // no underscore, no prefix
      {"EN_", "EN", ""},
      {"EN", "EN", "EN"},
      {"Chocolate.mp4", "EN", "Chocolate.mp4"},
      {"PT-BR_Film.mp4", "PT-BR", "Film.mp4"},
      {"\xc3\xa9s_Film.mp4", "\xc3\x89S", "Film.mp4"},  // "és_" for "ÉS"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_wire_filename(c.filename, c.code), c.expected) << c.filename;
  }
}

TEST(LegacyProjection, NamedPairsAndTheDefault) {
  struct Case {
    Projection geometry;
    Stereo stereo;
    std::string expected;
  };
  // Only 180/Sbs, 360/Tb and 360/Mono have their own names. Every other pair, including each
  // Planar one, falls back to "180sbs".
  const std::vector<Case> cases = {
      {Projection::Equirect180, Stereo::Sbs, "180sbs"},
      {Projection::Equirect360, Stereo::Tb, "360tb"},
      {Projection::Equirect360, Stereo::Mono, "360mono"},
      {Projection::Equirect180, Stereo::Tb, "180sbs"},
      {Projection::Equirect180, Stereo::Mono, "180sbs"},
      {Projection::Equirect360, Stereo::Sbs, "180sbs"},
      {Projection::Planar, Stereo::Mono, "180sbs"},
      {Projection::Planar, Stereo::Sbs, "180sbs"},
      {Projection::Planar, Stereo::Tb, "180sbs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacy_projection(c.geometry, c.stereo), c.expected)
        << content::to_string(c.geometry) << "/" << content::to_string(c.stereo);
  }
}

TEST(PrepareCommand, CarriesTheHeadsetsLanguageAndTheClipsRendering) {
  const MediaClip clip = clip_with(OPERATOR_CLIP_ID, {asset("en", "EN_Forest.mp4")},
                                   Projection::Equirect360, Stereo::Tb);
  const Command cmd = build_headset_play_cmd(clip, clip.languages[0], "EN");
  // Comparing the dumped text means no extra key may appear. The filename has lost its "EN_"
  // prefix, and "projection" is the legacy name for 360/Tb.
  EXPECT_EQ(cmd.dump(), Command({{"command", "prepare"},
                                 {"clip_id", OPERATOR_CLIP_ID},
                                 {"filename", "Forest.mp4"},
                                 {"language", "EN"},
                                 {"geometry", "equirect360"},
                                 {"stereo", "tb"},
                                 {"projection", "360tb"}})
                            .dump());
}

TEST(PrepareCommand, BuiltinDemoMediaIsAddressedWithoutClipId) {
  const std::string demo_id(library::DEMO_CLIP_ID);
  struct Case {
    std::string name;
    std::string clip_id;
    LanguageAsset asset;
    std::string code;
    json clip_id_sent;
    std::string filename_sent;
  };
  // Of these cases, clip_id is null only for the demo clip id with the stripped name
  // Olvanta_Intro.mp4 in ES or EN. A different file or the language DE still sends the demo id.
  const std::vector<Case> cases = {
      {"demo ES", demo_id, asset("ES", "ES_Olvanta_Intro.mp4"), "ES", nullptr, "Olvanta_Intro.mp4"},
      {"demo en with blanks", demo_id, asset(" en ", "EN_Olvanta_Intro.mp4"), "EN", nullptr,
       "Olvanta_Intro.mp4"},
      {"operator clip, same file name", OPERATOR_CLIP_ID, asset("ES", "ES_Olvanta_Intro.mp4"), "ES",
       OPERATOR_CLIP_ID, "Olvanta_Intro.mp4"},
      {"demo clip, other file", demo_id, asset("ES", "ES_Intro_v2.mp4"), "ES", demo_id,
       "Intro_v2.mp4"},
      {"demo clip, non-demo language", demo_id, asset("DE", "DE_Olvanta_Intro.mp4"), "DE", demo_id,
       "Olvanta_Intro.mp4"},
  };
  for (const auto& c : cases) {
    const MediaClip clip = clip_with(c.clip_id, {c.asset});
    const Command cmd = build_headset_play_cmd(clip, clip.languages[0], c.code);
    // Wrapping the value in json makes a missing or null clip_id compare equal to nullptr.
    EXPECT_EQ(json(cmd["clip_id"]), c.clip_id_sent) << c.name;
    EXPECT_EQ(cmd["filename"], c.filename_sent) << c.name;
  }
}

TEST(PlanHeadsetPlay, ResolvesLanguageAndFindsMediaOrSkips) {
  const MediaClip clip =
      clip_with(OPERATOR_CLIP_ID, {asset("en", "EN_Choc.mp4"), asset("HE", "HE_Choc.mp4")});
  struct Case {
    json saved;
    json live;
    std::string language;
    std::optional<std::string> filename;  // none: skipped for missing language
  };
  // A missing language leaves prepare empty, while the resolved language is still reported, here
  // "FR".
  const std::vector<Case> cases = {
      {nullptr, nullptr, "EN", "Choc.mp4"},  // the stored "en" matches, the command says "EN"
      {" he ", "EN", "HE", "Choc.mp4"},
      {nullptr, "fr", "FR", std::nullopt},
  };
  for (const auto& c : cases) {
    const HeadsetPlay play = plan_headset_play(clip, c.saved, c.live);
    EXPECT_EQ(play.language, c.language);
    ASSERT_EQ(play.prepare.has_value(), c.filename.has_value()) << c.language;
    if (play.prepare) {
      EXPECT_EQ((*play.prepare)["language"], c.language);
      EXPECT_EQ((*play.prepare)["filename"], *c.filename);
    }
  }
  const MediaClip hebrew_only = clip_with(OPERATOR_CLIP_ID, {asset("HE", "HE_Choc.mp4")});
  // With the live language EN and only Hebrew media, nothing is prepared, so there is no fallback
  // to another language.
  EXPECT_FALSE(plan_headset_play(hebrew_only, nullptr, "EN").prepare.has_value());
}

TEST(PlaybackCommands, EveryShapeOnTheWire) {
  const std::string id = "0b7c1a52-9f57-4c2c-9a40-1f7b8f5c2d11";
  struct Case {
    Command cmd;
    std::string wire;
  };
  // The timecode in waiting_room_hold is rounded to two places, so 12.3456 becomes 12.35. 7.0
  // keeps its decimal point on the wire. seek has no seek_id unless one is given, and seek_resume
  // always carries offset_ms 0.
  const std::vector<Case> cases = {
      {play_at_command(1700000000500), R"({"command":"play_at","timestamp":1700000000500})"},
      {pause_command(), R"({"command":"pause"})"},
      {resume_command(), R"({"command":"resume"})"},
      {stop_command(), R"({"command":"stop"})"},
      {waiting_room_hold_command(12.3456), R"({"command":"waiting_room_hold","timecode":12.35})"},
      {waiting_room_resume_command(7.0), R"({"command":"waiting_room_resume","timecode":7.0})"},
      {seek_command(42.5), R"({"command":"seek","timecode":42.5})"},
      {seek_command(42.5, id), R"({"command":"seek","timecode":42.5,"seek_id":")" + id + "\"}"},
      {seek_prepare_command(id, 30.0),
       R"({"command":"seek_prepare","seek_id":")" + id + R"(","timecode":30.0})"},
      {seek_resume_command(id, 1700000000999), R"({"command":"seek_resume","seek_id":")" + id +
                                                   R"(","timestamp":1700000000999,"offset_ms":0})"},
      {seek_cancel_command(id), R"({"command":"seek_cancel","seek_id":")" + id + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cmd.dump(), c.wire);
}

TEST(PlaybackCommands, HeadsetTimestampsCutTheOffsetDownFirst) {
  struct Case {
    std::optional<double> offset_ms;
    std::int64_t expected;
  };
  const std::int64_t moment = 1700000000500;
  // The timestamp is the moment minus the floored offset. 199.9 floors to 199, giving moment -
  // 199. -150.7 floors to -151, giving moment + 151. With no offset the moment is unchanged.
  const std::vector<Case> cases = {
      {200.0, moment - 200}, {-150.0, moment + 150}, {std::nullopt, moment},
      {199.9, moment - 199}, {-150.7, moment + 151}, {3000.0, moment - 3000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(headset_timestamp_ms(moment, c.offset_ms), c.expected) << c.offset_ms.value_or(-1.0);
  }
  // Two headsets at +200 and -150 ms get timestamps 350 ms apart.
  EXPECT_EQ(headset_timestamp_ms(moment, -150.0) - headset_timestamp_ms(moment, 200.0), 350);
}

TEST(PlaybackCommands, RoundingOfPositions) {
  struct Case {
    double value;
    int digits;
    double expected;
  };
  // 2.675 gives 2.67 because the nearest double lies just below 2.675. 9.96 carries over to 10.0.
  // -0.049 gives -0.0, which compares equal to 0.0.
  for (const Case& c : {Case{12.345678, 2, 12.35}, Case{0.0, 2, 0.0}, Case{2.675, 2, 2.67},
                        Case{3.04, 1, 3.0}, Case{-0.049, 1, -0.0}, Case{9.96, 1, 10.0}}) {
    EXPECT_EQ(round_to(c.value, c.digits), c.expected) << c.value;
  }
}

}  // namespace
}  // namespace olv::playback
