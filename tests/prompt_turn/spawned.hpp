// A helper program of these tests run as a real child process, with its
// standard input and output on pipes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::prompt_turn::test {

class Spawned {
 public:
  // Starts `program` with `args`; throws when it cannot be started.
  Spawned(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~Spawned();  // kills and reaps a child still running
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  void write_line(const std::string& line);
  void close_input();
  // One line of output without its line feed; empty at end of output.
  std::string read_line();
  // Sends `signal` (0: none) and reaps; the wait status.
  int stop(int signal);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// The helper programs' place in the build tree.
std::filesystem::path helper_program(const char* name);

}  // namespace tarnwick::prompt_turn::test
