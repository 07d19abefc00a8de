// The stored network profile and its protected Wi-Fi password: round trip, refusal of altered
// or foreign texts, plain text from older documents, the key file, and the headsets' answer.
#include "headsets/network_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "content/common.hpp"
#include "platform/protected_text.hpp"
#include "support/studio_process.hpp"

namespace olv::headsets {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class ProtectedProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("OLVANTA_MACHINE_KEY_FILE")) saved_env_ = old;
    ::setenv("OLVANTA_MACHINE_KEY_FILE", key_path.c_str(), 1);
  }
  void TearDown() override {
    if (saved_env_)
      ::setenv("OLVANTA_MACHINE_KEY_FILE", saved_env_->c_str(), 1);
    else
      ::unsetenv("OLVANTA_MACHINE_KEY_FILE");
  }
  void write(const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  test::TempDir tmp;
  fs::path key_path = tmp.path() / "keys" / "machine.key";
  fs::path path = tmp.path() / "config" / "network_profile.json";
  std::optional<std::string> saved_env_;
};

TEST_F(ProtectedProfileTest, PasswordIsStoredProtectedAndReadBack) {
  NetworkProfile profile{"Venue Wi-Fi", "pässwörd \"42\"", "Lobby Nord", true};
  save_network_profile(path, profile);

  std::string text = test::read_file(path);
  EXPECT_EQ(text.find("pässwörd"), std::string::npos);
  ojson doc = ojson::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_ssid", "target_password", "friendly_name",
                                            "use_network_lock"}));
  EXPECT_TRUE(platform::is_protected_text(doc["target_password"].get<std::string>()));
  EXPECT_EQ(load_network_profile(path), profile);

  // The key was made on first use, readable by its owner only, inside its own folder.
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same password protects differently each time (fresh nonce), under the same key.
  std::string a = platform::protect_text("same"), b = platform::protect_text("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::unprotect_text(a), "same");
  EXPECT_EQ(platform::unprotect_text(b), "same");
}

TEST_F(ProtectedProfileTest, AlteredOrForeignTextsAreRefused) {
  const std::string stored = platform::protect_text("venue-secret");
  const std::string body = stored.substr(platform::PROTECTED_TEXT_TAG.size());
  auto with_body = [&](std::string b) { return std::string(platform::PROTECTED_TEXT_TAG) + b; };
  auto flip = [&](std::size_t at) {
    std::string b = body;
    b[at] = b[at] == 'A' ? 'B' : 'A';
    return with_body(b);
  };
  const std::vector<std::string> altered = {
      flip(2),                // nonce
      flip(body.size() / 2),  // ciphertext
      flip(body.size() - 4),  // tag (its last full base64 digit)
      with_body(body.substr(0, body.size() - 4)),
      with_body("not base64 at all!"),
      with_body(""),
  };
  for (const auto& text : altered)
    EXPECT_THROW(platform::unprotect_text(text), platform::ProtectedTextError) << text;

  // Another machine's key does not open it.
  fs::remove(key_path);
  platform::protect_text("new key");
  EXPECT_THROW(platform::unprotect_text(stored), platform::ProtectedTextError);
  // Without a key nothing opens, and reading never creates one.
  fs::remove(key_path);
  EXPECT_THROW(platform::unprotect_text(stored), platform::ProtectedTextError);
  EXPECT_FALSE(fs::exists(key_path));
}

TEST_F(ProtectedProfileTest, PlainTextAndMissingKeysFromOlderDocumentsAreRead) {
  write(R"({"target_ssid": "Venue", "target_password": "plain-pw"})");
  EXPECT_EQ(load_network_profile(path), (NetworkProfile{"Venue", "plain-pw", "", false}));
  EXPECT_FALSE(fs::exists(key_path));  // reading plain text needs no key

  // An empty password is stored as it is.
  save_network_profile(path, NetworkProfile{"Open", "", "", false});
  EXPECT_EQ(ojson::parse(test::read_file(path))["target_password"], "");

  EXPECT_EQ(load_network_profile(tmp.path() / "none.json"), std::nullopt);
  for (std::string bad :
       {"{oops", "[]", R"({"use_network_lock": "yes"})", R"({"target_ssid": 5})"}) {
    write(bad);
    EXPECT_THROW(load_network_profile(path), content::MalformedDataError) << bad;
  }
}

TEST(HeadsetConfigAnswer, FieldsInOrderWithAndWithoutAProfile) {
  EXPECT_EQ(headset_config_answer(std::nullopt, "10.1.2.3").dump(),
            R"({"configured":false,"target_ssid":null,"target_password":null,)"
            R"("friendly_name":null,"use_network_lock":false,"server_ip":"10.1.2.3"})");
  EXPECT_EQ(headset_config_answer(NetworkProfile{"V", "p", "N", true}, "10.1.2.3").dump(),
            R"({"configured":true,"target_ssid":"V","target_password":"p",)"
            R"("friendly_name":"N","use_network_lock":true,"server_ip":"10.1.2.3"})");
}

}  // namespace
}  // namespace olv::headsets
