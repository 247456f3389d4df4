// Prints this process's host identity text, for the host-identity tests: each
// case needs a fresh process, since the identity is computed once per process.
//
//   tw_session_host_probe [--host-name=TEXT | --host-name-fails] [--gate]
//
// --host-name replaces the system's host name with TEXT (any bytes), and
// --host-name-fails makes the call fail; --gate waits for standard input to
// close first, so that a test can start many probes at one moment.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "session/host_identity.hpp"

namespace {

std::optional<std::string> fake_host_name;

}  // namespace

int main(int argc, char** argv) {
  bool gate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--host-name=")) {
      fake_host_name = std::string(arg.substr(12));
      tarnwick::session::set_host_name_source_for_testing([] { return fake_host_name; });
    } else if (arg == "--host-name-fails") {
      tarnwick::session::set_host_name_source_for_testing([] { return std::optional<std::string>(); });
    } else if (arg == "--gate") {
      gate = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (gate) {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  const std::string& host = tarnwick::session::host_identity().host;
  std::fwrite(host.data(), 1, host.size(), stdout);
  return 0;
}
