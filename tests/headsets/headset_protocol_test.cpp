// Decoding of headset frames and the small value rules of status messages.
#include <gtest/gtest.h>

#include "headsets/headset_manager.hpp"

namespace olv::headsets {
namespace {

TEST(HeadsetFrame, DecodesDoubleEncodingAndNestedMessages) {
  struct Case {
    std::string frame;
    json expected;
  };
  const std::vector<Case> cases = {
      {R"({"status":"idle"})", {{"status", "idle"}}},
      // The object encoded as a JSON text.
      {R"("{\"status\":\"playing\",\"battery\":50}")", {{"status", "playing"}, {"battery", 50}}},
      // A wrapper whose field holds the message as text.
      {R"({"type":"status","data":"{\"status\":\"idle\",\"battery\":9}"})",
       {{"status", "idle"}, {"battery", 9}}},
      // Texts that start with "{" but do not parse are skipped; the first good one wins.
      {R"({"a":"{broken","b":"{\"n\":1}","c":"{\"n\":2}"})", {{"n", 1}}},
      // A text holding a JSON array is no nested message.
      {R"({"a":"[1]","status":"idle"})", {{"a", "[1]"}, {"status", "idle"}}},
      // Double encoding and nesting together.
      {R"("{\"data\":\"{\\\"battery\\\":3}\"}")", {{"battery", 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(json(decode_headset_frame(c.frame)), c.expected) << c.frame;
}

TEST(HeadsetFrame, RejectsWhatIsNotAnObject) {
  for (std::string frame : {"not json", "[1,2]", "42", "\"just text\"", "\"[1]\"", "", "{\"a\":1"})
    EXPECT_THROW(decode_headset_frame(frame), std::runtime_error) << frame;
}

TEST(HeadsetFrame, KeysAreLowerCasedAndTheLaterKeyWins) {
  auto message =
      decode_headset_frame(R"({"Status":"PLAYING","BATTERY":4,"battery":5,"HOSTNAME":"Q-1"})");
  json lowered = lower_case_keys(message);
  EXPECT_EQ(lowered, (json{{"status", "PLAYING"}, {"battery", 5}, {"hostname", "Q-1"}}));
}

TEST(Charging, TextsNumbersAndBooleans) {
  struct Case {
    json value;
    std::optional<bool> expected;
  };
  const std::vector<Case> cases = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {2, std::nullopt},
      {" Charging ", true},
      {"YES", true},
      {"1", true},
      {"discharging", false},
      {"No", false},
      {"no", false},
      {"0", false},
      {"maybe", std::nullopt},
      {nullptr, std::nullopt},
      {1.0, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_charging(c.value), c.expected) << c.value.dump();
}

}  // namespace
}  // namespace olv::headsets
