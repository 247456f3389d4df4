// The official client libraries run under Node.js as second decoders of the
// recorded streams: the scripts in tests/llm/peers, the packages installed by
// `npm ci` in tests/peers.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "provider_harness.hpp"
#include "support/npm_peers.hpp"
#include "support/paths.hpp"
#include "support/shell_output.hpp"

namespace tarnwick::llm::testing {

// Runs `node tests/llm/peers/<script> <base_url>` and parses the JSON it
// prints on standard output; its standard error passes through to the test's.
// Throws when it does not exit with status 0 or prints something else.
inline Json run_peer(std::string_view script, const std::string& base_url) {
  const auto path = test::source_dir() / "tests/llm/peers" / script;
  const std::string command = "node '" + path.string() + "' '" + base_url + "'";
  std::string out;
  if (test::run_shell(command, out) != 0) throw std::runtime_error(command + " failed: " + out);
  return parse_json(out);
}

}  // namespace tarnwick::llm::testing
