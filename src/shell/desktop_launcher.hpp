// The program's entry: single-instance guard, service thread, readiness wait, window.
#pragma once

#include <chrono>
#include <string>

namespace olv::shell {

int launcher_main(int argc, char** argv);

// Writes the release self-test report; returns the exit code (0, 1, or 2 without a path).
int run_release_selftest(int argc, char** argv);

// Polls GET url until any successful answer or until the overall time-out.
bool wait_until_ready(const std::string& url, std::chrono::milliseconds overall,
                      std::chrono::milliseconds poll, std::chrono::milliseconds probe_timeout);

}  // namespace olv::shell
