// The updater's pure rules: version order, addresses, manifest validation and the signer match.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updater/update_manifest.hpp"
#include "updater/update_signer.hpp"
#include "updater/update_version.hpp"

namespace olv::updater {
namespace {

using nlohmann::json;

// Checks that parse_version trims surrounding whitespace and ignores leading zeros, so "01.002.0"
// gives {1, 2, 0}. Anything other than exactly three dot-separated digit parts throws
// VersionError. That includes pre-release or build suffixes, a "v" prefix, a sign, a space inside
// a part and a part too large for its type.
TEST(UpdateVersion, ParseVersionAcceptsOnlyThreeDigitParts) {
  EXPECT_EQ(parse_version(" 1.2.3\n"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_version("01.002.0"), (Version{1, 2, 0}));
  // Streaming the input into the failure message names the exact string that was wrongly accepted.
  for (const char* bad : {"", "1.2", "1.2.3.4", "1.2.x", "1..3", "1.2.3-rc.1", "1.2.3+b1", "v1.2.3",
                          "1.2. 3", "-1.2.3", "1.2.99999999999999999999"}) {
    EXPECT_THROW(parse_version(bad), VersionError) << bad;
  }
}

// Pins the order version_sort_key gives. Core parts compare as numbers, so 1.0.9 < 1.0.10, and any
// pre-release sorts before its own release. Numeric identifiers compare numerically and before
// alphanumeric ones (0 < 2 < 10 < alpha). A tag that is a prefix of a longer one sorts first, so
// alpha < alpha.1.
TEST(UpdateVersion, SortKeyOrdersPreReleasesBeforeTheirRelease) {
  // Each strictly before the next.
  const std::vector<std::string> ascending = {"0.2.2",
                                              "1.0.0-0",
                                              "1.0.0-2",
                                              "1.0.0-10",
                                              "1.0.0-alpha",
                                              "1.0.0-alpha.1",
                                              "1.0.0-alpha.beta",
                                              "1.0.0-beta",
                                              "1.0.0-beta.2",
                                              "1.0.0-beta.11",
                                              "1.0.0-rc.1",
                                              "1.0.0-rc.2",
                                              "1.0.0-rc.5",
                                              "1.0.0",
                                              "1.0.9",
                                              "1.0.10",
                                              "1.1.0",
                                              "2.0.0"};
  // Comparing each neighbouring pair with a strict less-than is enough to prove the whole list
  // ascending. Writing the bound as i + 1 < size avoids reading past the end.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(version_sort_key(ascending[i]), version_sort_key(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  // Leading zeros in a numeric identifier do not change the key, so rc.01 equals rc.1. Surrounding
  // whitespace is trimmed as in parse_version.
  EXPECT_EQ(version_sort_key("1.0.0-rc.01"), version_sort_key("1.0.0-rc.1"));
  EXPECT_EQ(version_sort_key(" 1.0.0 "), version_sort_key("1.0.0"));
}

// version_sort_key throws on these inputs: an empty tag or an empty identifier, a character such
// as underscore, any build suffix after "+", fewer than three core parts, and a tag with no core
// at all.
TEST(UpdateVersion, SortKeyRefusesMalformedTags) {
  for (const char* bad : {"1.0.0-", "1.0.0-rc..1", "1.0.0-rc.", "1.0.0-rc_1", "1.0.0-rc.1+b7",
                          "1.0.0+b7", "1.0-rc.1", "rc.1"}) {
    EXPECT_THROW(version_sort_key(bad), VersionError) << bad;
  }
  // Hyphens inside identifiers are allowed; only the first hyphen splits off the tag.
  EXPECT_NO_THROW(version_sort_key("1.0.0-rc-1.x-y"));
}

// is_newer_version is true only when the candidate sorts strictly after the current version, so a
// release beats its own pre-releases and 1.0.10 beats 1.0.9. An unparsable side, or both sides
// empty, answers false rather than throwing.
TEST(UpdateVersion, IsNewerVersion) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.0", "1.0.0-rc.2", true},      {"1.0.0", "1.0.0-rc.5", true},
      {"1.0.0", "1.0.0", false},          {"1.0.9", "1.0.10", false},
      {"1.0.10", "1.0.9", true},          {"0.9.9", "1.0.0-rc.1", false},
      {"1.0.0-rc.3", "1.0.0-rc.2", true}, {"garbage", "1.0.0", false},
      {"1.0.1", "garbage", false},        {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
}

TEST(UpdateAddress, IsLocalhostUrl) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/updates/stable.json", true},
      {"https://LOCALHOST/x", true},
      {"http://[::1]:9/x", true},
      {"ftp://localhost/x", true},
      {"http://localhost.example.com/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"https://example.com/localhost", false},
      {"https://example.com/?h=127.0.0.1", false},
      {"http://localhost@example.com/x", false},
      {"http://127.0.0.2/x", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_localhost_url(c.url), c.local) << c.url;
}

// The allowance needs both of two things: the configured address must differ from the vendor
// default, and it must point at a local host. A remote mirror gets nothing, and so does a local
// address that is itself the default.
TEST(UpdateAddress, AllowanceNeedsAnOverrideToALocalHost) {
  const std::string vendor = "https://updates.example.com/updates/stable.json";
  EXPECT_FALSE(local_development_allowance(vendor, vendor));
  EXPECT_TRUE(local_development_allowance("http://127.0.0.1:9/updates/stable.json", vendor));
  EXPECT_FALSE(local_development_allowance("http://mirror.example.com/stable.json", vendor));
  EXPECT_FALSE(
      local_development_allowance("http://localhost/stable.json", "http://localhost/stable.json"));

  // With the allowance off, https passes whatever the case of its scheme and a local plain-http
  // address is refused. With it on, plain http passes only to a local host, and a file URL is
  // refused even then.
  EXPECT_TRUE(is_allowed_fetch_url("HTTPS://example.com/x", false));
  EXPECT_FALSE(is_allowed_fetch_url("http://127.0.0.1/x", false));
  EXPECT_TRUE(is_allowed_fetch_url("http://127.0.0.1/x", true));
  EXPECT_FALSE(is_allowed_fetch_url("http://example.com/x", true));
  EXPECT_FALSE(is_allowed_fetch_url("file:///etc/passwd", true));
}

// A manifest parse_manifest accepts, copied and altered by each test. The upper-case hash tests
// lower-casing, and the unknown "ignored" key tests that extra fields are tolerated.
json good_manifest() {
  return {{"schema_version", 1},
          {"channel", "stable"},
          {"latest_version", "1.2.0"},
          {"minimum_version", "1.0.0"},
          {"download_url", "https://updates.example.com/olvanta-studio_1.2.0_amd64.deb"},
          {"sha256", std::string(64, 'A')},
          {"release_notes_url", "https://updates.example.com/notes/1.2.0"},
          {"mandatory", true},
          {"ignored", {1, 2, 3}}};
}

TEST(UpdateManifestTest, ValidManifestIsKept) {
  // The false argument withholds the local-development allowance, so the https download address is
  // required here.
  auto m = parse_manifest(good_manifest(), false);
  EXPECT_EQ(m.latest_version, "1.2.0");
  EXPECT_EQ(m.minimum_version, "1.0.0");
  // The 64 upper-case hex characters are stored lower-cased.
  EXPECT_EQ(m.sha256, std::string(64, 'a'));
  EXPECT_EQ(m.release_notes_url, "https://updates.example.com/notes/1.2.0");
  EXPECT_TRUE(m.mandatory);

  // Optional fields set to JSON null read as absent instead of failing validation.
  auto optional_null = good_manifest();
  optional_null["minimum_version"] = nullptr;
  optional_null["release_notes_url"] = nullptr;
  optional_null["mandatory"] = "yes";  // only a boolean counts
  // A float equal to 1 passes as the schema version, while true and the string "1" are refused in
  // the next test.
  optional_null["schema_version"] = 1.0;
  auto n = parse_manifest(optional_null, false);
  EXPECT_FALSE(n.minimum_version);
  EXPECT_FALSE(n.release_notes_url);
  EXPECT_FALSE(n.mandatory);
}

// Each case breaks the manifest in one or more ways; the first reason in the fixed order wins.
TEST(UpdateManifestTest, EachReasonInOrder) {
  // Each case gives a label, a change to a fresh copy of the good manifest, and the exact text
  // ManifestInvalid must carry.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"array", [](json& m) { m = json::array({1}); }, "manifest is not a JSON object"},
      {"text", [](json& m) { m = "{}"; }, "manifest is not a JSON object"},
      {"no schema", [](json& m) { m.erase("schema_version"); },
       "unsupported or missing schema_version"},
      {"schema 2, bad channel too",
       [](json& m) {
         // Two faults at once: the schema check runs before the channel check, so only the schema
         // reason is reported.
         m["schema_version"] = 2;
         m["channel"] = "beta";
       },
       "unsupported or missing schema_version"},
      {"schema true", [](json& m) { m["schema_version"] = true; },
       "unsupported or missing schema_version"},
      {"schema text", [](json& m) { m["schema_version"] = "1"; },
       "unsupported or missing schema_version"},
      {"beta channel", [](json& m) { m["channel"] = "beta"; }, "unsupported or missing channel"},
      {"no channel", [](json& m) { m.erase("channel"); }, "unsupported or missing channel"},
      {"no latest", [](json& m) { m.erase("latest_version"); },
       "latest_version missing or not a string"},
      {"numeric latest", [](json& m) { m["latest_version"] = 1.2; },
       "latest_version missing or not a string"},
      {"pre-release latest", [](json& m) { m["latest_version"] = "1.1.0-rc.1"; },
       "latest_version does not parse as MAJOR.MINOR.PATCH"},
      {"two-part latest", [](json& m) { m["latest_version"] = "1.1"; },
       "latest_version does not parse as MAJOR.MINOR.PATCH"},
      {"numeric minimum", [](json& m) { m["minimum_version"] = 1; },
       "minimum_version present but not a string"},
      {"bad minimum", [](json& m) { m["minimum_version"] = "1.0"; },
       "minimum_version does not parse as MAJOR.MINOR.PATCH"},
      {"no download", [](json& m) { m.erase("download_url"); },
       "download_url missing or not a string"},
      {"plain http download", [](json& m) { m["download_url"] = "http://127.0.0.1/x.deb"; },
       "download_url must be https (or an explicit localhost dev override)"},
      {"no sha", [](json& m) { m.erase("sha256"); },
       "sha256 missing or not exactly 64 hex characters"},
      {"short sha", [](json& m) { m["sha256"] = std::string(63, 'a'); },
       "sha256 missing or not exactly 64 hex characters"},
      {"non-hex sha", [](json& m) { m["sha256"] = std::string(63, 'a') + "g"; },
       "sha256 missing or not exactly 64 hex characters"},
      {"http notes", [](json& m) { m["release_notes_url"] = "http://example.com/notes"; },
       "release_notes_url present but not https"},
      {"numeric notes", [](json& m) { m["release_notes_url"] = 7; },
       "release_notes_url present but not https"},
  };
  // Every case starts from a fresh manifest, so one case's change cannot leak into the next.
  for (const auto& c : cases) {
    auto manifest = good_manifest();
    c.change(manifest);
    // If parse_manifest returns, the case fails as accepted. An exception of any other type
    // escapes the catch and fails the whole test.
    try {
      parse_manifest(manifest, false);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ManifestInvalid& e) {
      EXPECT_EQ(e.what(), c.reason) << c.what;
    }
  }
}

// With the allowance, a plain-http download is kept only for a local host, and a remote http host
// still throws. An https address with a capitalised scheme passes even without the allowance.
TEST(UpdateManifestTest, PlainHttpDownloadOnlyToALocalHostUnderTheAllowance) {
  auto m = good_manifest();
  m["download_url"] = "http://127.0.0.1:8123/olvanta.deb";
  EXPECT_EQ(parse_manifest(m, true).download_url, "http://127.0.0.1:8123/olvanta.deb");
  m["download_url"] = "http://updates.example.com/olvanta.deb";
  EXPECT_THROW(parse_manifest(m, true), ManifestInvalid);
  m["download_url"] = "HTTPS://updates.example.com/olvanta.deb";
  EXPECT_NO_THROW(parse_manifest(m, false));
}

// The bad field's value must never appear in the exception text; a marker word in the value makes
// any echo detectable.
TEST(UpdateManifestTest, ReasonsNeverEchoContent) {
  auto m = good_manifest();
  m["sha256"] = "<script>secret</script>";
  try {
    parse_manifest(m, false);
    FAIL();
  } catch (const ManifestInvalid& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

// parse_subject splits on unescaped commas, trims spaces around keys and values, and upper-cases
// keys. It turns "\," into a literal comma and lets a later duplicate key replace an earlier one.
// It drops pieces without "=", and splits each piece at its first "=", so "X=a=b" yields "a=b".
TEST(UpdateSigner, SubjectParsing) {
  auto a =
      parse_subject(R"( cn = Olvanta Studio Ltd , O=Olvanta\, Studio Ltd,junk, C=GB,cn=Later )");
  EXPECT_EQ(a.at("CN"), "Later");
  EXPECT_EQ(a.at("O"), "Olvanta, Studio Ltd");
  EXPECT_EQ(a.at("C"), "GB");
  EXPECT_EQ(a.count("JUNK"), 0u);
  EXPECT_TRUE(parse_subject("").empty());
  EXPECT_TRUE(parse_subject("no attributes here").empty());
  EXPECT_EQ(parse_subject("X=a=b").at("X"), "a=b");
}

// is_olvanta_signer needs CN and O both equal to the vendor's legal name and C equal to "GB",
// compared case-sensitively. Attributes may come in any order, with others around them. A missing
// O, an empty or absent subject, or the name tucked into another attribute's value or behind an
// escaped comma all fail.
TEST(UpdateSigner, IsOlvantaSigner) {
  struct Case {
    std::optional<std::string> subject;
    bool match;
  };
  const Case cases[] = {
      {"CN=Olvanta Studio Ltd,O=Olvanta Studio Ltd,C=GB", true},
      {"C=GB, L=London, O=Olvanta Studio Ltd, STREET=1 High St, CN=Olvanta Studio Ltd, "
       "postalCode=N1",
       true},
      {"CN=Olvanta Studio Ltd,O=Olvanta Studio Ltd,C=gb", false},
      {"CN=olvanta studio ltd,O=Olvanta Studio Ltd,C=GB", false},
      {"CN=Olvanta Studio Ltd,O=Other Ltd,C=GB", false},
      {"CN=Olvanta Studio Ltd,C=GB", false},
      // The required text inside another attribute's value is not the attribute.
      {"CN=Mallory,O=Olvanta Studio Ltd,C=GB,OU=CN\\=Olvanta Studio Ltd", false},
      {"CN=Mallory\\, CN=Olvanta Studio Ltd,O=Olvanta Studio Ltd,C=GB", false},
      {"CN=Mallory,O=Olvanta Studio Ltd,C=GB,CN=Olvanta Studio Ltd", true},  // the later one counts
      {"", false},
      {std::nullopt, false},
  };
  // value_or prints "(none)" in the failure message for the case without a subject.
  for (const auto& c : cases)
    EXPECT_EQ(is_olvanta_signer(c.subject), c.match) << c.subject.value_or("(none)");
}

}  // namespace
}  // namespace olv::updater
