// Prints where this program finds the sqlite-vec extension, then whether it
// loads from there: "<path>\nloaded" or "<path>\n<error>".
#include <cstdio>

#include "memory/sqlite_vec.hpp"

int main() {
  using namespace tarnwick;
  const auto path = memory::bundled_sqlite_vec_path();
  auto registered = memory::register_sqlite_vec(path);
  std::printf("%s\n%s\n", path.c_str(), registered ? "loaded" : registered.error().display().c_str());
  return registered ? 0 : 1;
}
