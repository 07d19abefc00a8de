// Request bodies from anyone on the network: whatever their shape, the answer is a clear refusal
// (never a 500, never a crash), nothing is written, and the Studio serves on.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// "a" holds depth empty arrays nested inside each other; for example, nested(2) is
// {"image":"x","a":[[]]}.
std::string nested(std::size_t depth) {
  return R"({"image":"x","a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

class RequestSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The marker is written before the StudioProcess is created, so it is already there when the
    // server first starts.
    fs::create_directories(data() / "config");
    // No demo clip: the library starts empty.
    std::ofstream(data() / "config" / "demo_seed.json") << R"({"clip_id": "x"})";
    studio = std::make_unique<StudioProcess>(tmp.path());
  }
  fs::path data() const { return tmp.path() / "programdata" / "Olvanta"; }
  std::string url(const std::string& path) const { return studio->url(path); }
  // Counts entries without throwing, so a thumbs folder that was never created counts as zero
  // files.
  std::size_t files_in(const fs::path& folder) const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }

  TempDir tmp;
  std::unique_ptr<StudioProcess> studio;
};

TEST_F(RequestSafetyTest, MalformedBodiesAreRefusedAndTheStudioServesOn) {
  const std::string too_big = std::string(400, '9');
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    long status;
    std::string loc_field;  // for a 422: the field the first error names ("" for the body)
  } cases[] = {
      {"brackets 400,000 deep", "/clips/abc/thumbnail", nested(400000), 422, ""},
      {"brackets 65 deep", "/clips/abc/thumbnail", nested(65), 422, ""},
      {"a double beyond range", "/program/play", R"({"clip_number": 1e309})", 422, ""},
      {"a negative double beyond range", "/program/play", R"({"clip_number": -1e309})", 422, ""},
      {"a 400-digit integer", "/program/play", R"({"clip_number": )" + too_big + "}", 422, ""},
      {"an integer above 2^63", "/program/play", R"({"clip_number": 18446744073709551615})", 422,
       "clip_number"},
      {"a clip id longer than a file name", "/clips/" + std::string(300, 'c') + "/thumbnail",
       R"({"image": "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg=="})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking /health after each case, not just at the end, shows which body, if any, stopped the
    // server.
    const HttpResult result = http_post(url(c.path), c.body);
    EXPECT_EQ(result.status, c.status) << result.body.substr(0, 300);
    // With exceptions turned off, a body that is not JSON parses to a discarded value. That makes
    // is_object() fail with the body shown, rather than throwing.
    const json answer = json::parse(result.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << result.body.substr(0, 300);
    if (c.status == 422) {
      ASSERT_TRUE(answer["detail"].is_array());
      if (!c.loc_field.empty()) EXPECT_EQ(answer["detail"][0]["loc"][1], c.loc_field);
    }
    ASSERT_EQ(http_get(url("/health")).status, 200) << "the Studio must serve on";
  }
  // Not one case may leave a thumbnail behind, including the valid PNG header sent under an
  // oversized clip id.
  EXPECT_EQ(files_in(data() / "static" / "thumbs"), 0u) << "nothing is written";
}

TEST_F(RequestSafetyTest, NullForAnOptionalFieldMeansAbsent) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
  } cases[] = {
      {"acknowledge_warnings", "/sync/start",
       R"({"headset_ids": ["q1"], "acknowledge_warnings": null})"},
      {"headset_id", "/headset/command", R"({"command": "stop", "headset_id": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult result = http_post(url(c.path), c.body);
    // Any refusal below 500 is accepted here; the point is that a null optional field is not
    // treated as a broken request.
    EXPECT_LT(result.status, 500) << result.body;
    // Status 0 is ruled out separately because it is below 500 and would otherwise pass.
    EXPECT_NE(result.status, 0);
  }
}

}  // namespace
}  // namespace olv::test
