// Precompiled for most targets (see CMakeLists.txt): JSON and the standard headers nearly every
// unit includes.  Only standard and JSON headers belong here, no system or project headers, so
// that no unit gains a name or a macro it does not include itself.  Every unit still includes
// what it uses: the tree also builds with -DOLVANTA_PCH=OFF.
#pragma once
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
