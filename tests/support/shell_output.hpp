// Runs a command line through the shell and collects what it prints, for
// tests that compare with another program (tomllib, sqlite3, node peers).
#pragma once

#include <string>

namespace tarnwick::test {

// Appends the command's standard output to `output` and returns its exit
// status; -1 when it could not be started or did not exit normally.
int run_shell(const std::string& command, std::string& output);

}  // namespace tarnwick::test
