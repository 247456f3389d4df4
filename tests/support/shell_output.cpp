/*
 * Reads a shell command's standard output through a pipe until it ends, then turns the wait status
 * into a plain exit code.
 */
#include "support/shell_output.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace tarnwick::test {

int run_shell(const std::string& command, std::string& output) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[65536];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  const int status = ::pclose(pipe);
  // A command that ends with `exit 3` gives 3; one killed by a signal gives -1.
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarnwick::test
