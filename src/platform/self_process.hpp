// The running process: its executable and arguments, its replacement on restart, its end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace olv::platform {

std::filesystem::path executable_path();
std::vector<std::string> command_line();  // argv of this process, argv[0] included

// Starts a detached copy of this program with the same arguments and environment plus `extra_env`
// ("NAME=value").  Returns its pid; throws std::system_error when it cannot be started.
int spawn_replacement(const std::vector<std::string>& extra_env);

// Ends the whole process at once, without any clean-up.
[[noreturn]] void terminate_now(int status);

}  // namespace olv::platform
