/*
 * Hands the process arguments to launcher_main and returns its exit code.
 */
#include "shell/desktop_launcher.hpp"

int main(int argc, char** argv) { return olv::shell::launcher_main(argc, argv); }
