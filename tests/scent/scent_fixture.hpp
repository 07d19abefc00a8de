// A data folder with the default program configuration, and a UDP receiver on loopback that
// stands in for a running bridge: its port is bound, so making sure the bridge runs finds it up.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/program_config.hpp"
#include "platform/platform_test_helpers.hpp"
#include "scent/cartridge.hpp"

namespace olv::scent {

class ScentFixture : public ::testing::Test {
 protected:
  ScentFixture() {
    settings_.exe_path = (data_ / "no-bridge-installed").string();
    settings_.udp_port = receiver_.port();
    settings_.serial_port = (data_ / "no-tty").string();
    content::save_program_config(ctx_.program_config_path,
                                    content::default_program_config(data_));
  }

  void set_cartridge(const std::map<std::string, std::string>& cartridge) {
    auto config = content::load_program_config(ctx_.program_config_path);
    config.scent_cartridge = cartridge;
    content::save_program_config(ctx_.program_config_path, config);
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Every datagram that arrives within a short quiet period.
  std::vector<std::string> received() {
    std::vector<std::string> texts;
    while (auto text = receiver_.receive(std::chrono::milliseconds(150))) texts.push_back(*text);
    return texts;
  }

  test::TempDir dir_;
  std::filesystem::path data_ = std::filesystem::canonical(dir_.path());
  test::UdpSocket receiver_{"127.0.0.1"};
  ScentSettings settings_;
  ScentBridge bridge_{
      "127.0.0.1", receiver_.port(), "01", "FF", false, std::chrono::milliseconds(5)};
  BridgeState bridge_state_;
  content::DocumentLocks locks_;
  std::vector<std::string> log_;
  ScentContext ctx_{data_ / "config" / "program_config.ovc",
                    data_ / "config" / "cartridge_profiles",
                    data_ / "ui",
                    bridge_,
                    bridge_state_,
                    settings_,
                    locks_,
                    [this](std::string_view level, std::string_view message) {
                      log_.push_back(std::string(level) + ": " + std::string(message));
                    }};
};

}  // namespace olv::scent
