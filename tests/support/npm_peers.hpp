// The real peers some tests run against are npm packages, installed by
// `npm ci` in tests/peers (the test command does it). A test that needs one
// fails at once when it is missing, naming it, rather than timing out or
// skipping: a skipped peer test would hide a missing install step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::test {

// Why `package` cannot run here (node is not on the PATH, or the package is
// not installed under tests/peers/node_modules), or nothing when it can.
std::optional<std::string> missing_peer(std::string_view package);

}  // namespace tarnwick::test
