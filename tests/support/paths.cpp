/*
 * Walks up from the running executable to the CMake build tree and reads the source folder out of
 * its cache, once per process; both accessors return references into that one static result.
 */
#include "support/paths.hpp"

#include <fstream>
#include <stdexcept>
#include <string>

namespace tarnwick::test {
namespace {

struct Dirs {
  std::filesystem::path source;
  std::filesystem::path binary;
};

Dirs find_dirs() {
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    if (!cache) continue;
    constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);) {
      // The rest of the line is the path: a value of "/src/app" after the key becomes the source.
      // A cache without the key does not end the search, which goes on in the parent.
      if (line.starts_with(kKey)) return {line.substr(kKey.size()), dir};
    }
  }
  throw std::runtime_error("the test executable is not inside a CMake build tree");
}

const Dirs& dirs() {
  static const Dirs found = find_dirs();
  return found;
}

}  // namespace

const std::filesystem::path& source_dir() { return dirs().source; }
const std::filesystem::path& binary_dir() { return dirs().binary; }

}  // namespace tarnwick::test
