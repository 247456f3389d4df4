// Running a peer program (git, rg) from a test: a shell command line whose
// standard output is collected.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::search::test {

// Single-quotes `text` for sh.
std::string shell_quote(std::string_view text);

// Runs `command` through sh with `input` on its standard input; its standard
// output, or none when it could not run or exited with a status other than
// those in `ok_statuses` (e.g. "01" for grep-like tools).
std::optional<std::string> run_peer(const std::string& command, std::string_view input = {},
                                    std::string_view ok_statuses = "0");

bool have_program(const char* name);

}  // namespace tarnwick::search::test
