// The network profile over HTTP on the real binary: the headsets' answer before and after a save,
// the password stored protected and never written to the log, older plain-text documents, and
// documents that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/studio_process.hpp"

namespace olv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

const std::string PASSWORD = "Zebra-Pässwort 9!";

class NetworkProfileEndToEnd : public ::testing::Test {
 protected:
  TempDir tmp;
  StudioProcess studio{tmp.path()};

  fs::path profile_file() const { return studio.data_dir() / "config" / "network_profile.json"; }
  fs::path key_file() const { return tmp.path() / "machine.key"; }
  HttpResult save(const json& body) {
    return http_post(studio.url("/config/network"), body.dump());
  }
  HttpResult answer() { return http_get(studio.url("/api/headset/config")); }
};

TEST_F(NetworkProfileEndToEnd, SavedProfileReachesTheHeadsetsWithThePasswordProtectedAtRest) {
  auto fresh = answer();
  ASSERT_EQ(fresh.status, 200);
  ojson first = ojson::parse(fresh.body);
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "target_ssid", "target_password",
                                            "friendly_name", "use_network_lock", "server_ip"}));
  EXPECT_EQ(first["configured"], false);
  EXPECT_TRUE(first["target_ssid"].is_null() && first["target_password"].is_null() &&
              first["friendly_name"].is_null());
  EXPECT_EQ(first["use_network_lock"], false);
  EXPECT_FALSE(first["server_ip"].get<std::string>().empty());

  auto saved = save({{"target_ssid", "Venue 5G"},
                     {"target_password", PASSWORD},
                     {"friendly_name", "Salle Nord"},
                     {"use_network_lock", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(json::parse(saved.body), (json{{"ok", true}}));

  ojson got = ojson::parse(answer().body);
  EXPECT_EQ(got["configured"], true);
  EXPECT_EQ(got["target_ssid"], "Venue 5G");
  EXPECT_EQ(got["target_password"], PASSWORD);
  EXPECT_EQ(got["friendly_name"], "Salle Nord");
  EXPECT_EQ(got["use_network_lock"], true);
  EXPECT_EQ(got["server_ip"], first["server_ip"]);

  // At rest: protected in the document, the key outside the data folder and private.
  std::string stored = read_file(profile_file());
  EXPECT_EQ(stored.find("Pässwort"), std::string::npos);
  EXPECT_TRUE(
      json::parse(stored)["target_password"].get<std::string>().starts_with("olv-aesgcm:v1:"));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : fs::recursive_directory_iterator(studio.data_dir()))
    EXPECT_NE(e.path().filename(), "machine.key");

  // The log names the profile but never the password.
  std::string log = studio.server_log();
  EXPECT_NE(
      log.find("Network profile saved: ssid='Venue 5G' name='Salle Nord' use_network_lock=True"),
      std::string::npos);
  EXPECT_EQ(log.find("Pässwort"), std::string::npos);
  EXPECT_EQ(studio.output().find("Pässwort"), std::string::npos);

  // The lock flag without a Wi-Fi name is the page's concern, not the Studio's.
  ASSERT_EQ(save({{"use_network_lock", true}}).status, 200);
  got = ojson::parse(answer().body);
  EXPECT_EQ(got["target_ssid"], "");
  EXPECT_EQ(got["target_password"], "");
  EXPECT_NE(
      studio.server_log().find("Network profile saved: ssid='' name='' use_network_lock=True"),
      std::string::npos);
}

TEST_F(NetworkProfileEndToEnd, PlainTextIsReadAndUnreadableDocumentsFail) {
  fs::create_directories(profile_file().parent_path());
  std::ofstream(profile_file()) << R"({"target_ssid": "Old", "target_password": "plain-pw",
                                       "friendly_name": "Before", "use_network_lock": false})";
  ojson got = ojson::parse(answer().body);
  EXPECT_EQ(got["configured"], true);
  EXPECT_EQ(got["target_password"], "plain-pw");

  // A protected password that was altered is refused, not handed out garbled.
  ASSERT_EQ(save({{"target_password", PASSWORD}}).status, 200);
  json doc = json::parse(read_file(profile_file()));
  std::string text = doc["target_password"];
  text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
  doc["target_password"] = text;
  std::ofstream(profile_file(), std::ios::trunc) << doc.dump();
  auto tampered = answer();
  EXPECT_EQ(tampered.status, 500);
  EXPECT_EQ(tampered.body.find("Pässwort"), std::string::npos);

  std::ofstream(profile_file(), std::ios::trunc) << "{not json";
  EXPECT_EQ(answer().status, 500);

  // Fields of the wrong type answer 422 and leave the document alone.
  for (json body : {json{{"target_ssid", 5}}, json{{"use_network_lock", "yes"}},
                    json{{"friendly_name", json::array()}}, json::array()}) {
    EXPECT_EQ(save(body).status, 422) << body;
  }
  EXPECT_EQ(read_file(profile_file()), "{not json");
}

}  // namespace
}  // namespace olv::test
