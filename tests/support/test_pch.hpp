// Precompiled for the test executables (see tests/CMakeLists.txt): GoogleTest, JSON and the
// standard headers most tests include.  Every test still includes what it uses: the tree also
// builds with -DOLVANTA_PCH=OFF.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
