/*
 * Checks for a runnable node first and then for the package's own package.json under the source
 * tree, so the reason returned names the first thing that is missing.
 */
#include "support/npm_peers.hpp"

#include <cstdlib>
#include <filesystem>

#include "support/paths.hpp"

namespace tarnwick::test {

std::optional<std::string> missing_peer(std::string_view package) {
  if (std::system("node --version > /dev/null 2>&1") != 0) return "node is not on the PATH";
  const auto manifest = source_dir() / "tests/peers/node_modules" / package / "package.json";
  if (!std::filesystem::exists(manifest)) {
    return std::string(package) + " is not installed (no " + manifest.string() + "); run `npm ci` in tests/peers";
  }
  return std::nullopt;
}

}  // namespace tarnwick::test
