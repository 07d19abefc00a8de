// Page assets: the packed bundle (round trip, damaged entries refused), the choice between the
// bundle and the program folder's files, and what each asset reports.
#include "pages/ui_resources.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pages/ui_assets_bundle.hpp"
#include "support/temp_folder.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using pages::UiAssetError;
using pages::UiBundle;
using pages::UiBundleEntry;
using pages::UiResources;

// The fixed seed makes the "random" bytes the same on every run; each output is cut to its low
// byte.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

TEST(UiBundleCodec, PackedAssetsComeBackByteForByte) {
  // Cases cover empty input, NUL and 0xFF bytes, 200000 random bytes that cannot shrink, and
  // 130000 repeats of one byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"text", "<!doctype html><title>Olvanta Studio</title>\n"},
      {"NUL bytes", std::string("\0\x01\xff\0", 4)},
      {"incompressible", random_bytes(200'000)},
      {"repetitive", std::string(130'000, 'a')},
  };
  for (const auto& [label, raw] : cases) {
    const std::string packed = pages::pack_ui_asset(raw);
    // Packed data may use only base64 characters.
    EXPECT_EQ(packed.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos)
        << label;
    std::string back;
    // Unpacking is given the recorded raw size.
    ASSERT_TRUE(pages::unpack_ui_asset(packed, raw.size(), back)) << label;
    EXPECT_EQ(back, raw) << label;
    UiBundleEntry entry{"static/x.js", "", raw.size(), packed};
    const std::string digest = pages::sha256_hex(raw);
    // The digest is set on the entry after it is built; read_ui_bundle_entry then returns the raw
    // bytes only when that digest matches.
    entry.sha256 = digest;
    EXPECT_EQ(pages::read_ui_bundle_entry(entry), raw) << label;
  }
}

TEST(UiBundleCodec, DigestIsLowerCaseHex) {
  EXPECT_EQ(pages::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The entity tag is the first 32 hex characters of the digest, in double quotes.
  EXPECT_EQ(pages::ui_entity_tag("abc"), "\"ba7816bf8f01cfea414140de5dae2223\"");
}

// A bundle held by the test: two good entries, and one damaged in the way each case says.
struct TestBundle {
  // The damage functions edit these vectors before build(), so a case can change a digest or
  // packed text before any entry exists.
  std::vector<std::string> names, digests, packs;
  std::vector<UiBundleEntry> entries;
  UiBundle bundle;

  void add(std::string name, const std::string& raw) {
    names.push_back(std::move(name));
    digests.push_back(pages::sha256_hex(raw));
    packs.push_back(pages::pack_ui_asset(raw));
  }
  const UiBundle* build() {
    entries.clear();
    for (std::size_t i = 0; i < names.size(); ++i)
      entries.push_back({names[i], digests[i], 0, packs[i]});
    // The bundle points into `entries`, so it is rebuilt on each build(). A later add() without
    // another build() is not seen in it.
    bundle = {"0123456789abcdef0123456789abcdef01234567", "2026-01-02T03:04:05Z", entries.data(),
              entries.size()};
    return &bundle;
  }
};

class EmbeddedMode : public ::testing::Test {
 protected:
  // The variable asks for the embedded bundle in every test of this fixture; TearDown resets it
  // even after a failure.
  void SetUp() override { setenv("OLVANTA_UI_EMBEDDED", "1", 1); }
  void TearDown() override { unsetenv("OLVANTA_UI_EMBEDDED"); }
  // An empty folder, so nothing can be served from files.
  TempFolder tmp;
};

TEST_F(EmbeddedMode, DamagedEntryIsRefusedAndTheOthersAreServed) {
  const std::string page = "<html>studio</html>";
  const std::string script = "console.log('collapse');";
  struct Case {
    const char* label;
    // Sizes live apart from the bundle, because entries are built with size 0 and the sizes are
    // copied in after build().
    void (*damage)(TestBundle&, std::vector<std::uint64_t>&);
  };
  const std::vector<Case> cases = {
      {"digest of other bytes",
       [](TestBundle& b, std::vector<std::uint64_t>&) { b.digests[1] = pages::sha256_hex("x"); }},
      {"packed data altered",
       [](TestBundle& b, std::vector<std::uint64_t>&) {
         // One letter changes but the length stays the same, so only the digest check can catch
         // it.
         b.packs[1] = pages::pack_ui_asset("console.log('collapsE');");
       }},
      {"recorded size too small",
       [](TestBundle&, std::vector<std::uint64_t>& sizes) { sizes[1] -= 1; }},
      {"recorded size too large",
       [](TestBundle&, std::vector<std::uint64_t>& sizes) { sizes[1] += 1; }},
      {"not base64", [](TestBundle& b, std::vector<std::uint64_t>&) { b.packs[1][0] = '*'; }},
      {"truncated stream",
       [](TestBundle& b, std::vector<std::uint64_t>&) {
         // Dropping the last 8 characters cuts the packed stream short.
         b.packs[1] = b.packs[1].substr(0, b.packs[1].size() - 8);
       }},
  };
  for (const auto& c : cases) {
    TestBundle b;
    b.add("ui_studio.html", page);
    b.add("static/collapse.js", script);
    std::vector<std::uint64_t> sizes = {page.size(), script.size()};
    c.damage(b, sizes);
    const UiBundle* bundle = b.build();
    // The sizes, some of them deliberately wrong, are copied into the built entries.
    for (std::size_t i = 0; i < sizes.size(); ++i) b.entries[i].size = sizes[i];

    UiResources ui({.files_dir = tmp.path(), .bundle = bundle});
    ASSERT_EQ(ui.mode(), "embedded") << c.label;
    // The good entry is still served beside the damaged one.
    EXPECT_EQ(ui.load_bytes("ui_studio.html"), page) << c.label;
    // exists() reports the damaged entry as present; only loading it detects the damage.
    EXPECT_TRUE(ui.exists("static/collapse.js")) << c.label;
    try {
      ui.load_bytes("static/collapse.js");
      ADD_FAILURE() << c.label << ": the damaged entry was served";
    } catch (const UiAssetError& e) {
      EXPECT_EQ(e.kind(), UiAssetError::Kind::Integrity) << c.label;
      EXPECT_STREQ(e.what(), "embedded UI asset 'static/collapse.js' failed its integrity check")
          << c.label;
    }
  }
}

TEST_F(EmbeddedMode, ReportsTheBundleAndItsAssets) {
  TestBundle b;
  b.add("ui_studio.html", "<html>studio</html>");
  const UiBundle* bundle = b.build();
  // 19 is the length of "<html>studio</html>".
  b.entries[0].size = 19;
  UiResources ui({.files_dir = tmp.path(), .bundle = bundle});

  EXPECT_EQ(ui.bundle_info(), (nlohmann::json{{"source_commit", bundle->source_commit},
                                              {"generated_at_utc", "2026-01-02T03:04:05Z"},
                                              {"asset_count", 1}}));
  auto rows = ui.inventory();
  // One row per known asset, in list order, whether or not the bundle holds it.
  ASSERT_EQ(rows.size(), pages::UI_ASSETS.size());
  EXPECT_EQ(rows[0]["name"], "ui.html");
  // ui.html is known but not in this bundle, so its row says not present and has no size.
  EXPECT_EQ(rows[0]["present"], false);
  EXPECT_FALSE(rows[0].contains("size"));
  EXPECT_EQ(rows[1], (nlohmann::json{{"name", "ui_studio.html"},
                                     {"mode", "embedded"},
                                     {"present", true},
                                     {"size", 19},
                                     {"sha256", pages::sha256_hex("<html>studio</html>")},
                                     {"content_type", "text/html; charset=utf-8"}}));

  struct Refusal {
    const char* name;
    UiAssetError::Kind kind;
    const char* message;
  };
  // A known name that is absent from the bundle, a path containing "..", and an unknown name each
  // raise their own kind of refusal.
  for (const auto& r : std::vector<Refusal>{{"ui.html", UiAssetError::Kind::NotInBundle,
                                             "'ui.html' is not in the embedded UI bundle"},
                                            {"static/../ui.html", UiAssetError::Kind::Unknown,
                                             "'static/../ui.html' is not a known Olvanta UI asset"},
                                            {"studio.html", UiAssetError::Kind::Unknown,
                                             "'studio.html' is not a known Olvanta UI asset"}}) {
    EXPECT_FALSE(ui.exists(r.name)) << r.name;
    try {
      ui.load_bytes(r.name);
      ADD_FAILURE() << r.name << " was served";
    } catch (const UiAssetError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.name;
      EXPECT_STREQ(e.what(), r.message);
    }
  }
}

TEST(UiAssetMode, EmbeddedOnlyWhenAskedForAndTheBundleIsUsable) {
  TestBundle good;
  good.add("sw.js", "self;");
  const UiBundle* usable = good.build();
  // A digest that is not 64 lowercase hex characters makes the bundle unusable, as does the empty
  // table below.
  UiBundleEntry bad_digest{"sw.js", "ABC", 5, "x"};
  UiBundle malformed{"c", "t", &bad_digest, 1};
  UiBundle empty_table{"c", "t", nullptr, 0};

  struct Case {
    bool installed;
    const char* env;  // nullptr: unset
    const UiBundle* bundle;
    const char* mode;
  };
  // Embedded mode appears only with a usable bundle and either the variable set to "1", or an
  // installed program with the variable unset.
  const std::vector<Case> cases = {
      {false, nullptr, usable, "files"}, {false, "0", usable, "files"},
      {false, "1", usable, "embedded"},  {true, nullptr, usable, "embedded"},
      {false, "1", nullptr, "files"},    {true, nullptr, nullptr, "files"},
      {false, "1", &malformed, "files"}, {false, "1", &empty_table, "files"},
  };
  for (const auto& c : cases) {
    if (c.env)
      setenv("OLVANTA_UI_EMBEDDED", c.env, 1);
    else
      unsetenv("OLVANTA_UI_EMBEDDED");
    // A folder that does not exist does not change which mode is chosen.
    UiResources ui({.files_dir = "/nonexistent", .installed = c.installed, .bundle = c.bundle});
    EXPECT_EQ(ui.mode(), c.mode) << c.installed << " " << (c.env ? c.env : "unset");
  }
  unsetenv("OLVANTA_UI_EMBEDDED");
}

TEST(UiAssetFiles, ReadFromTheFolderAtEveryCall) {
  unsetenv("OLVANTA_UI_EMBEDDED");
  TempFolder tmp;
  fs::create_directories(tmp.path() / "static");
  write_bytes(tmp.path() / "static" / "collapse.js", "one");
  // A file that exists but is off the asset list stays unknown.
  write_bytes(tmp.path() / "not_listed.html", "secret");
  UiResources ui({.files_dir = tmp.path()});

  EXPECT_EQ(ui.mode(), "files");
  EXPECT_EQ(ui.load_bytes("static/collapse.js"), "one");
  write_bytes(tmp.path() / "static" / "collapse.js", "two");
  // The second read sees the new bytes, so nothing is cached between calls.
  EXPECT_EQ(ui.load_bytes("static/collapse.js"), "two");
  EXPECT_FALSE(ui.exists("not_listed.html"));

  fs::remove(tmp.path() / "static" / "collapse.js");
  EXPECT_FALSE(ui.exists("static/collapse.js"));
  try {
    ui.load_bytes("static/collapse.js");
    ADD_FAILURE() << "a missing file was served";
  } catch (const UiAssetError& e) {
    EXPECT_EQ(e.kind(), UiAssetError::Kind::NotFound);
    // The error message for a missing file is that file's full path.
    EXPECT_EQ(std::string(e.what()), (tmp.path() / "static" / "collapse.js").string());
  }
  // collapse.js was the only listed file in the folder and it is gone now, so every row reads
  // absent.
  for (const auto& row : ui.inventory()) {
    EXPECT_EQ(row["mode"], "files");
    EXPECT_EQ(row["present"], false) << row["name"];
    EXPECT_FALSE(row.contains("size")) << row["name"];
  }
}

TEST(UiAssetTypes, ByNameAndExtension) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ui_studio.html", "text/html; charset=utf-8"},
      {"static/collapse.js", "text/javascript; charset=utf-8"},
      {"sw.js", "application/javascript; charset=utf-8"},
      {"manifest.json", "application/json; charset=utf-8"},
      {"static/Olvanta_Logo.png", "image/png"},
      {"static/frame.css", "text/css; charset=utf-8"},
      {"static/data.bin", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(pages::ui_content_type(name), type) << name;
}

}  // namespace
}  // namespace olv::test
