// A benchmark's child process: started with its standard input and output
// piped, sent to /dev/null or inherited, and measured by wait4 when it ends
// (CPU time, peak memory), so that each side of a comparison is a process of
// its own whose whole cost is counted.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwick::bench {

enum class Stdio { inherit, pipe, null };

struct ChildUsage {
  double cpu_s = 0;    // user + system, every thread
  double peak_mb = 0;  // peak resident memory
  bool ok = false;     // started and exited with status 0
};

class MeasuredChild {
 public:
  // args[0] is looked up in PATH when it holds no slash; `env`, when given,
  // is the child's whole environment.
  MeasuredChild(std::vector<std::string> args, Stdio in, Stdio out,
                const std::vector<std::string>* env = nullptr);
  // Closes its input (a child serving until end of input ends) and waits.
  ~MeasuredChild();
  MeasuredChild(const MeasuredChild&) = delete;
  MeasuredChild& operator=(const MeasuredChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The pipes' ends on this side, or -1.
  int input() const { return input_; }
  int output() const { return output_; }

  // Writes all of `text` to the child's input; false once it stops reading.
  bool write(std::string_view text);
  // The child's output up to the next line break (without it), or to its end.
  std::string read_line();
  // The rest of the child's output.
  std::string read_all();
  void close_input();

  // Closes both pipes and waits for the child; once.
  ChildUsage wait();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool waited_ = false;
  ChildUsage usage_;
};

// This benchmark's own executable run as `<self> --serve <what>`: a loopback
// server in a process of its own, so that its buffers stay out of the measured
// children. It prints its first line (the address) when ready, and serves
// until its input closes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& what);
  // The line the server printed when ready; empty when it did not start.
  const std::string& ready_line() const { return ready_line_; }

 private:
  MeasuredChild child_;
  std::string ready_line_;
};

}  // namespace tarnwick::bench
