// Where a test finds its fixtures and the build's helper programs. Found at
// run time from the test executable's own place in the build tree (the first
// folder above it that holds CMakeCache.txt, and the source folder that cache
// names), so that no absolute path is compiled into a test and a build in
// another checkout reuses the compiler cache.
#pragma once

#include <filesystem>

namespace tarnwick::test {

// The source tree's root.
const std::filesystem::path& source_dir();

// The build tree's root.
const std::filesystem::path& binary_dir();

}  // namespace tarnwick::test
