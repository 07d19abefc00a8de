// Runs a short helper command and captures its standard output, with a hard time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace olv::platform {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output
};

// argv[0] is looked up on PATH.  Returns nullopt when the command cannot be started or does not
// finish within the time-out (it is then killed and reaped).
std::optional<CommandResult> run_command(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         const std::filesystem::path& working_dir = {});

}  // namespace olv::platform
